// Address validation with Retry: while many attempts are in the handshake, a
// new client must first show that it receives datagrams at its address. The
// endpoint answers its Initial with a Retry carrying a token bound to that
// address and the Initial's connection id; only an Initial that brings the
// token back, from the same address and within a few seconds, takes a slot.
// A spoofed source never sees the token, so it can hold no slot, and the
// Retry is smaller than the Initial that caused it.
//
// Pure decisions on a header, an address and `now`: no socket, no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <ngtcp2/ngtcp2.h>

namespace tervin::quic::detail {

struct SockAddr;

// How long a Retry token is good for: a round trip and a little more.
inline constexpr std::chrono::seconds kRetryTokenLife{5};

class RetryGate {
 public:
  // A fresh random key: tokens never outlive the endpoint that issued them.
  RetryGate();

  enum class Verdict {
    Admit,      // no token needed, or a good one: take a slot
    SendRetry,  // answer with the Retry written to the caller's buffer
    Refuse,     // a Retry token that is not ours, for another address or expired
  };
  struct Decision {
    Verdict verdict = Verdict::Admit;
    // Admit after a Retry: the connection id of the client's first Initial,
    // which the server's transport parameters must name.
    std::optional<ngtcp2_cid> original_dcid;
    std::size_t retry_len = 0;  // SendRetry: bytes written to `out`
  };

  // Decides on the Initial `hd` from `from`; `validate` is whether the
  // handshake slots are full (a token is required). `out` takes the Retry.
  Decision decide(const ngtcp2_pkt_hd& hd, const SockAddr& from, bool validate, std::uint64_t now_ns,
                  std::span<std::uint8_t> out) const;

 private:
  std::uint8_t key_[32];
};

}  // namespace tervin::quic::detail
