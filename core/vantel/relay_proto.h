// The relay protocol, as pure code shared by the relay client of the layer
// and the relay server program.
//
// A client opens TLS over TCP to the relay URL's host and port and sends an
// HTTP/1.1 upgrade request (`GET /relay`, `Upgrade: tervin-relay/1`, the
// access token as `Authorization: Bearer ...` when it has one). The relay
// answers 101 or a refusal with a plain-text body naming the reason. After
// 101 both sides speak frames: one type byte, a 4-byte big-endian payload
// length, the payload.
//
// The relay first sends a Challenge (32 random bytes); the client answers
// with Proof: its endpoint id and the Ed25519 signature of
// kAuthContext || challenge || relay host. Only after the relay verified the
// proof (Accepted) does it forward anything to or from that id. A refusal is
// a Refused frame with its text, then the relay closes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::vantel::relay {

using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kUpgradeProtocol = "tervin-relay/1";
inline constexpr std::string_view kUpgradePath = "/relay";
inline constexpr std::string_view kAuthContext = "tervin relay endpoint proof v1";
inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::size_t kChallengeLen = 32;
// Frames larger than this are refused by default (packets are at most a
// UDP datagram; room for the 32-byte id).
inline constexpr std::size_t kDefaultMaxFrame = 64 * 1024;
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

enum class FrameType : std::uint8_t {
  Challenge = 1,   // relay -> client: 32 bytes
  Proof = 2,       // client -> relay: id (32) + signature (64)
  Accepted = 3,    // relay -> client: empty
  Refused = 4,     // relay -> client: UTF-8 reason; the relay closes
  SendPacket = 5,  // client -> relay: destination id (32) + datagram
  RecvPacket = 6,  // relay -> client: source id (32) + datagram
  PeerGone = 7,    // relay -> client: id (32) of a peer that is not connected
  Ping = 8,        // either way: 8 bytes, answered with Pong
  Pong = 9,        // 8 bytes
  Closing = 10,    // relay -> client: UTF-8 reason; the relay drains and closes
};

// Refusal texts of the relay (the Refused frame or the HTTP body).
namespace refusal {
inline constexpr std::string_view kBadToken = "relay access token rejected";
inline constexpr std::string_view kFull = "relay is full";
inline constexpr std::string_view kBadRequest = "malformed relay request";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kBadProof = "endpoint key proof rejected";
inline constexpr std::string_view kAuthTimeout = "endpoint key proof not sent in time";
inline constexpr std::string_view kFrameTooLarge = "frame too large";
inline constexpr std::string_view kMalformed = "malformed frame";
inline constexpr std::string_view kUnexpected = "unexpected frame";
inline constexpr std::string_view kIdle = "idle time-out";
inline constexpr std::string_view kReplaced = "replaced by a newer connection of the same endpoint";
inline constexpr std::string_view kShutdown = "relay shutting down";
}  // namespace refusal

struct Frame {
  FrameType type{};
  std::vector<std::uint8_t> payload;
};

// A frame inside the reader's buffer: valid until the next feed().
struct FrameView {
  FrameType type{};
  std::span<const std::uint8_t> payload;
};

// Appends one frame.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload);
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> prefix,
                  std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload);

// Incremental frame parser: feed bytes as they arrive, take frames while
// next() gives them. After an error (error() non-empty) it gives nothing.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame = kDefaultMaxFrame) : max_frame_(max_frame) {}
  void feed(std::span<const std::uint8_t> bytes);
  // A frame, nullopt when more bytes are needed or after an error.
  std::optional<Frame> next();
  // The same without a copy of the payload.
  std::optional<FrameView> next_view();
  // One of the refusal texts (kFrameTooLarge, kMalformed) once the stream is bad.
  std::string_view error() const { return error_; }
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::size_t max_frame_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

// Checks a frame's payload length for its type; kMalformed text when wrong.
std::string_view check_frame(const Frame& f);
std::string_view check_frame(FrameType type, std::size_t payload_len);

// The bytes a client signs for `challenge` on the relay `host` (as in its URL).
std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t> challenge, std::string_view host);

struct Proof {
  Key id{};
  Signature signature{};
};
std::vector<std::uint8_t> encode_proof(const Proof& p);
std::optional<Proof> decode_proof(std::span<const std::uint8_t> payload);

// A SendPacket or RecvPacket payload: the peer id, then the datagram.
struct PacketView {
  Key peer{};
  std::span<const std::uint8_t> data;
};
std::optional<PacketView> decode_packet(std::span<const std::uint8_t> payload);

// The client's upgrade request.
std::string upgrade_request(std::string_view host, std::string_view token);

struct RequestHead {
  std::string method;
  std::string path;
  std::string upgrade;        // the Upgrade header, empty when absent
  std::string authorization;  // the Authorization header, empty when absent
};
// Parses a request head (up to and including the blank line); nullopt when malformed.
std::optional<RequestHead> parse_request_head(std::string_view head);
// The token of "Bearer <token>", empty otherwise.
std::string bearer_token(std::string_view authorization);

// The status code of a response head, and its body is read by the caller
// from Content-Length; nullopt when the head is malformed.
struct ResponseHead {
  int status = 0;
  std::size_t content_length = 0;
};
std::optional<ResponseHead> parse_response_head(std::string_view head);

// A complete HTTP response with a text/plain body.
std::string http_response(int status, std::string_view reason, std::string_view body);

// Constant-time comparison of two token texts.
bool token_equal(std::string_view a, std::string_view b);

}  // namespace tervin::vantel::relay
