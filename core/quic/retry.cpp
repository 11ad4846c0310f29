/*
 * Decides whether a client's Initial is admitted, answered with a Retry or refused. A token marked
 * as a Retry token is verified even when validation is not demanded, and a bad one is refused
 * rather than ignored. Issuing and verifying use the key drawn in the constructor, so a token
 * works only with the gate that made it.
 */
#include "quic/retry.h"

#include <gnutls/crypto.h>

#include "quic/engine.h"

namespace tervin::quic::detail {

RetryGate::RetryGate() { gnutls_rnd(GNUTLS_RND_RANDOM, key_, sizeof key_); }

RetryGate::Decision RetryGate::decide(const ngtcp2_pkt_hd& hd, const SockAddr& from, bool validate,
                                      std::uint64_t now_ns, std::span<std::uint8_t> out) const {
  Decision d;
  // Only our Retry tokens count; any other token (there are no others we
  // issue) is as good as none.
  const bool retried = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (retried) {
    ngtcp2_cid odcid;
    const auto life = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLife).count());
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, key_, sizeof key_, hd.version,
                                         from.sa(), from.len, &hd.dcid, life, now_ns) != 0) {
      d.verdict = Verdict::Refuse;
      return d;
    }
    // The first Initial's connection id comes out of the token itself, so the gate stores nothing
    // between the two Initials.
    d.original_dcid = odcid;
    return d;
  }
  if (!validate) return d;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  // The client addresses its next Initial to this id, which is why the check above is given
  // hd.dcid.
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, key_, sizeof key_, hd.version, from.sa(), from.len,
                                                     &scid, &hd.dcid, now_ns);
  if (tokenlen < 0) {
    d.verdict = Verdict::Refuse;
    return d;
  }
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n <= 0) {
    d.verdict = Verdict::Refuse;
    return d;
  }
  d.verdict = Verdict::SendRetry;
  d.retry_len = static_cast<std::size_t>(n);
  return d;
}

}  // namespace tervin::quic::detail
