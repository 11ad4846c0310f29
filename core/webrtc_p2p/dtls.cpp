#include "webrtc_p2p/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>

namespace tervin::webrtc_p2p {

namespace {

std::string openssl_error(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

const EVP_MD* digest_of(std::string_view algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

SSL* S(void* p) { return static_cast<SSL*>(p); }

}  // namespace

DtlsCertificate::~DtlsCertificate() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> out(new DtlsCertificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  out->key_ = key;
  X509* cert = X509_new();
  out->cert_ = cert;
  if (!key || !cert) return CoreError::tls("DTLS certificate: " + openssl_error("key generation failed"));
  std::array<std::uint8_t, 8> serial{};
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 1);
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert);
  static constexpr unsigned char kCn[] = "tervin";
  // A day back for skewed clocks; the certificate lives for one peer only.
  if (!serial_ok || X509_set_version(cert, X509_VERSION_3) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert), -86400) || !X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kCn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key) != 1 ||
      X509_sign(cert, key, EVP_sha256()) <= 0) {
    return CoreError::tls("DTLS certificate: " + openssl_error("signing failed"));
  }
  out->fingerprint_.resize(32);
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), out->fingerprint_.data(), &len) != 1 || len != 32) {
    return CoreError::tls("DTLS certificate: " + openssl_error("digest failed"));
  }
  return std::shared_ptr<const DtlsCertificate>(std::move(out));
}

int dtls_verify_callback(int /*preverified*/, void* store_ctx) {
  auto* store = static_cast<X509_STORE_CTX*>(store_ctx);
  // The chain of a self-signed leaf never verifies; only the leaf's
  // fingerprint decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  const EVP_MD* md = digest_of(self->expected_.algorithm);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  const bool match = md && leaf && X509_digest(leaf, md, digest.data(), &len) == 1 &&
                     len == self->expected_.digest.size() &&
                     CRYPTO_memcmp(digest.data(), self->expected_.digest.data(), len) == 0;
  if (!match) self->fingerprint_mismatch_ = true;
  return match ? 1 : 0;
}

namespace {
int verify_trampoline(int ok, X509_STORE_CTX* ctx) { return dtls_verify_callback(ok, ctx); }
}  // namespace

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(DtlsRole role,
                                                             std::shared_ptr<const DtlsCertificate> cert,
                                                             ExpectedFingerprint expected) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->cert_ = std::move(cert);
  t->expected_ = std::move(expected);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  t->ctx_ = ctx;
  if (!ctx) return CoreError::tls("DTLS: " + openssl_error("context failed"));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_trampoline);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(t->cert_->cert_)) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(t->cert_->key_)) != 1) {
    return CoreError::tls("DTLS: " + openssl_error("certificate rejected"));
  }
  SSL* ssl = SSL_new(ctx);
  t->ssl_ = ssl;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!ssl || !rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return CoreError::tls("DTLS: " + openssl_error("allocation failed"));
  }
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  t->rbio_ = rbio;
  t->wbio_ = wbio;
  SSL_set_app_data(ssl, t.get());
  SSL_set_mtu(ssl, kDtlsMtu);
  DTLS_set_link_mtu(ssl, kDtlsMtu);
  if (role == DtlsRole::Client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  return t;
}

DtlsTransport::~DtlsTransport() {
  SSL_free(S(ssl_));  // frees both BIOs
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

CoreError DtlsTransport::fail(std::string_view what) {
  if (fingerprint_mismatch_) {
    ERR_clear_error();
    error_ = CoreError::tls(std::string(kDtlsFingerprintMismatch));
  } else {
    error_ = CoreError::tls("DTLS " + std::string(what) + ": " + openssl_error("failed"));
  }
  return error_->clone();
}

Result<void> DtlsTransport::drive() {
  if (error_) return error_->clone();
  if (!connected_) {
    const int r = SSL_do_handshake(S(ssl_));
    if (r == 1) {
      connected_ = true;
    } else {
      const int e = SSL_get_error(S(ssl_), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return fail("handshake failed");
      return ok();
    }
  }
  read_buf_.resize(16384);
  for (;;) {
    const int n = SSL_read(S(ssl_), read_buf_.data(), static_cast<int>(read_buf_.size()));
    if (n > 0) {
      received_.push_back({read_buf_.data(), static_cast<std::size_t>(n)});
      continue;
    }
    const int e = SSL_get_error(S(ssl_), n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ok();
    if (e == SSL_ERROR_ZERO_RETURN) {
      closed_ = true;
      return ok();
    }
    return fail("read failed");
  }
}

Result<void> DtlsTransport::start() { return drive(); }

Result<void> DtlsTransport::handle_datagram(std::span<const std::uint8_t> datagram) {
  if (error_) return error_->clone();
  if (datagram.empty()) return ok();
  if (received_head_ >= received_.size()) {
    received_.clear();
    received_head_ = 0;
  }
  BIO_write(static_cast<BIO*>(rbio_), datagram.data(), static_cast<int>(datagram.size()));
  auto r = drive();
  // Leftovers of a datagram that could not be used must not prefix the next.
  (void)BIO_reset(static_cast<BIO*>(rbio_));
  return r;
}

Result<void> DtlsTransport::write(std::span<const std::uint8_t> data) {
  if (error_) return error_->clone();
  if (!connected_) return CoreError::tls("DTLS write before the handshake");
  const int n = SSL_write(S(ssl_), data.data(), static_cast<int>(data.size()));
  if (n <= 0) return fail("write failed");
  return ok();
}

std::optional<std::span<const std::uint8_t>> DtlsTransport::read_view() {
  if (received_head_ >= received_.size()) return std::nullopt;
  return received_[received_head_++];
}

void DtlsTransport::take_transmits(DatagramList& out) {
  auto* wbio = static_cast<BIO*>(wbio_);
  char* data = nullptr;
  const long pending = BIO_get_mem_data(wbio, &data);
  if (pending <= 0 || !data) return;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(pending));
  // A memory BIO joins records; DTLS records carry their own length, so cut
  // them apart again. Handshake flights pack whole records into datagrams;
  // once connected each record travels alone: some stacks read one record
  // per datagram and fall behind, then lose records, on packed ones.
  const std::size_t first = out.size();
  std::size_t at = 0;
  while (at + 13 <= bytes.size()) {
    const std::size_t len = 13 + ((std::size_t{bytes[at + 11]} << 8) | bytes[at + 12]);
    if (at + len > bytes.size()) break;
    const auto record = bytes.subspan(at, len);
    if (out.size() == first || connected_ || out.last_size() + len > kDtlsMtu) out.push_back(record);
    else out.extend_last(record);
    at += len;
  }
  (void)BIO_reset(wbio);
}

std::size_t DtlsTransport::max_write() const {
  const std::size_t n = DTLS_get_data_mtu(S(ssl_));
  return n > 0 && n < kDtlsMtu ? n : kDtlsMtu - 64;  // 64: more than any DTLS 1.2 record adds
}

std::optional<std::chrono::microseconds> DtlsTransport::timeout() const {
  timeval tv{};
  if (DTLSv1_get_timeout(S(ssl_), &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Result<void> DtlsTransport::handle_timeout() {
  if (error_) return error_->clone();
  if (DTLSv1_handle_timeout(S(ssl_)) < 0) return fail("retransmission failed");
  return ok();
}

}  // namespace tervin::webrtc_p2p
