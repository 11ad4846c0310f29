#include "wire/core_error.h"

#include <cstring>

namespace tervin {

std::string_view error_kind_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "I/O error: ";
    case ErrorKind::ProtobufDecode: return "protobuf decode error: ";
    case ErrorKind::ProtobufEncode: return "protobuf encode error: ";
    case ErrorKind::QuicConnection: return "QUIC connection error: ";
    case ErrorKind::QuicConnect: return "QUIC connect error: ";
    case ErrorKind::QuicWrite: return "QUIC write error: ";
    case ErrorKind::QuicRead: return "QUIC read error: ";
    case ErrorKind::Tls: return "TLS / crypto error: ";
    case ErrorKind::Mdns: return "mDNS discovery error: ";
    case ErrorKind::Protocol: return "protocol error: ";
    case ErrorKind::Message: return "";
    case ErrorKind::StaticMessage: return "";
    case ErrorKind::Wan: return "WAN / P2P error: ";
    case ErrorKind::PeerClosed: return "peer closed before handshake: ";
  }
  return "";
}

CoreError CoreError::io_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf); XSI returns 0 on success.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(err, buf, sizeof buf);
#else
  const char* text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
  return io(std::string(text) + " (os error " + std::to_string(err) + ")");
}

std::string CoreError::display() const {
  std::string out(error_kind_prefix(kind_));
  out += cause_;
  return out;
}

}  // namespace tervin
