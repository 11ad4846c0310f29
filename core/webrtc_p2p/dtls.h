// DTLS 1.2 for the WebRTC path, OpenSSL through memory BIOs: no socket, the
// caller feeds received records and sends what take_transmits returns.
// Each side has a fresh self-signed P-256 certificate whose SHA-256
// fingerprint travels in the SDP; the handshake fails unless the peer's
// certificate matches the fingerprint its SDP announced, which is what ties
// the encrypted path to the authenticated signalling.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/core_error.h"

namespace tervin::webrtc_p2p {

// The outgoing datagram size: records are packed up to this many bytes.
inline constexpr std::size_t kDtlsMtu = 1200;

class DtlsCertificate {
 public:
  static Result<std::shared_ptr<const DtlsCertificate>> generate();
  ~DtlsCertificate();
  const std::vector<std::uint8_t>& fingerprint_sha256() const noexcept { return fingerprint_; }

 private:
  friend class DtlsTransport;
  DtlsCertificate() = default;
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::vector<std::uint8_t> fingerprint_;
};

struct ExpectedFingerprint {
  std::string algorithm;  // "sha-256", "sha-384" or "sha-512"
  std::vector<std::uint8_t> digest;
};

// Datagrams end to end in one buffer that its owner keeps and reuses, so a
// poll allocates nothing once the buffer has grown.
class DatagramList {
 public:
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  void clear() noexcept {
    bytes_.clear();
    ends_.clear();
  }
  void push_back(std::span<const std::uint8_t> d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    ends_.push_back(bytes_.size());
  }
  // Appends to the last datagram (a new one when there is none).
  void extend_last(std::span<const std::uint8_t> d) {
    if (ends_.empty()) ends_.push_back(0);
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    ends_.back() = bytes_.size();
  }
  std::size_t last_size() const noexcept { return ends_.empty() ? 0 : (*this)[ends_.size() - 1].size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

enum class DtlsRole : std::uint8_t { Client, Server };

inline constexpr std::string_view kDtlsFingerprintMismatch =
    "remote DTLS certificate does not match the offer's fingerprint";

class DtlsTransport {
 public:
  static Result<std::unique_ptr<DtlsTransport>> create(DtlsRole role, std::shared_ptr<const DtlsCertificate> cert,
                                                       ExpectedFingerprint expected);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The client sends its first flight.
  Result<void> start();
  // One received datagram (it may hold several records). Decrypted
  // application data is queued for read(). An error is final.
  Result<void> handle_datagram(std::span<const std::uint8_t> datagram);
  Result<void> write(std::span<const std::uint8_t> data);
  // The next decrypted record; the view is valid until the next handle_datagram.
  std::optional<std::span<const std::uint8_t>> read_view();
  // Appends the datagrams to send to `out`.
  void take_transmits(DatagramList& out);

  // Retransmission timer of the handshake.
  std::optional<std::chrono::microseconds> timeout() const;
  Result<void> handle_timeout();

  bool connected() const noexcept { return connected_; }
  // The largest write that still leaves in one datagram of kDtlsMtu bytes
  // with the negotiated cipher's overhead; once connected.
  std::size_t max_write() const;
  bool closed() const noexcept { return closed_; }

 private:
  DtlsTransport() = default;
  Result<void> drive();
  CoreError fail(std::string_view what);

  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  void* rbio_ = nullptr;
  void* wbio_ = nullptr;
  std::shared_ptr<const DtlsCertificate> cert_;
  ExpectedFingerprint expected_;
  bool fingerprint_mismatch_ = false;
  bool connected_ = false;
  bool closed_ = false;
  std::optional<CoreError> error_;
  DatagramList received_;
  std::size_t received_head_ = 0;
  std::vector<std::uint8_t> read_buf_;

  friend int dtls_verify_callback(int, void*);
};

}  // namespace tervin::webrtc_p2p
