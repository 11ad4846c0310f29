/*
 * Encodes and checks what a client and a relay exchange: an HTTP/1.1 upgrade first, then binary
 * frames of one type byte, a four-byte length and a payload. Bytes go into FrameReader through
 * feed() and come out frame by frame from next_view(), already checked for type and size, so the
 * decoders can rely on the lengths. The first error stays in the reader and ends its output. The
 * head parsers expect one complete head including its blank line.
 */
#include "vantel/relay_proto.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace tervin::vantel::relay {
namespace {

// Highest byte first: 300 is written as 00 00 01 2C, the order next_view() reads.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a head into lines at CRLF; false when a line holds a bare CR or LF
// or a control character other than tab.
bool split_lines(std::string_view head, std::vector<std::string_view>& lines) {
  while (!head.empty()) {
    auto end = head.find("\r\n");
    // Text after the last CRLF is an error, so each line must be terminated.
    if (end == std::string_view::npos) return false;
    auto line = head.substr(0, end);
    for (char c : line) {
      // Without the cast, bytes from 0x80 up could be negative as plain char and be taken for
      // control characters.
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    // A view into the caller's text, valid only as long as that text is.
    lines.push_back(line);
    head.remove_prefix(end + 2);
  }
  return true;
}

}  // namespace

// `prefix` and `payload` form one frame body, which lets a sender put an id before its data
// without joining them first. A 32-byte id and 100 bytes of data give the length 132 and 137 bytes
// in all.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> prefix,
                  std::span<const std::uint8_t> payload) {
  out.push_back(static_cast<std::uint8_t>(type));
  put_u32(out, static_cast<std::uint32_t>(prefix.size() + payload.size()));
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload) {
  append_frame(out, type, {}, payload);
}

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + payload.size());
  append_frame(out, type, payload);
  return out;
}

// Invalidates the views given out by next_view(), since the buffer may move. Bytes already read
// are dropped when nothing else is left, or once they exceed 64 KiB and half the buffer. At 70,000
// read of 100,000 the remaining 30,000 move to the front; at 70,000 of 200,000 nothing moves, so a
// move always costs less than it frees.
void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (!error_.empty()) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Nothing returned means either that more bytes are needed or that the stream is bad; error()
// tells which. The payload is a view into the buffer, valid until the next feed().
std::optional<FrameView> FrameReader::next_view() {
  if (!error_.empty()) return std::nullopt;
  std::size_t avail = buf_.size() - pos_;
  if (avail < kHeaderLen) return std::nullopt;
  const std::uint8_t* p = buf_.data() + pos_;
  std::uint8_t t = p[0];
  std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
  // Relies on Challenge being the lowest and Closing the highest type value. Type and length are
  // judged from the header alone, so a bad frame is refused before its body is awaited.
  if (t < static_cast<std::uint8_t>(FrameType::Challenge) || t > static_cast<std::uint8_t>(FrameType::Closing)) {
    error_ = refusal::kMalformed;
    return std::nullopt;
  }
  if (len > max_frame_) {
    error_ = refusal::kFrameTooLarge;
    return std::nullopt;
  }
  if (avail < kHeaderLen + len) return std::nullopt;
  FrameView f{static_cast<FrameType>(t), std::span<const std::uint8_t>(p + kHeaderLen, len)};
  pos_ += kHeaderLen + len;
  if (auto bad = check_frame(f.type, f.payload.size()); !bad.empty()) {
    error_ = bad;
    return std::nullopt;
  }
  return f;
}

// Copies the payload, so unlike a view this frame outlives the next feed().
std::optional<Frame> FrameReader::next() {
  auto v = next_view();
  if (!v) return std::nullopt;
  return Frame{v->type, std::vector<std::uint8_t>(v->payload.begin(), v->payload.end())};
}

// An empty result means the size fits the type. A value matching no case leaves `good` false and
// is refused.
std::string_view check_frame(FrameType type, std::size_t n) {
  bool good = false;
  switch (type) {
    case FrameType::Challenge: good = n == kChallengeLen; break;
    case FrameType::Proof: good = n == 32 + 64; break;
    case FrameType::Accepted: good = n == 0; break;
    case FrameType::Refused:
    case FrameType::Closing: good = n <= 1024; break;
    case FrameType::SendPacket:
    case FrameType::RecvPacket: good = n >= 32; break;
    case FrameType::PeerGone: good = n == 32; break;
    case FrameType::Ping:
    case FrameType::Pong: good = n == 8; break;
  }
  return good ? std::string_view{} : refusal::kMalformed;
}

std::string_view check_frame(const Frame& f) { return check_frame(f.type, f.payload.size()); }

// Signer and verifier must build these bytes alike: context, a zero byte, challenge, host. With a
// challenge of fixed length, the place where the host begins is unambiguous.
std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t> challenge, std::string_view host) {
  std::vector<std::uint8_t> m(kAuthContext.begin(), kAuthContext.end());
  m.push_back(0);
  m.insert(m.end(), challenge.begin(), challenge.end());
  m.insert(m.end(), host.begin(), host.end());
  return m;
}

std::vector<std::uint8_t> encode_proof(const Proof& p) {
  std::vector<std::uint8_t> out(p.id.begin(), p.id.end());
  out.insert(out.end(), p.signature.begin(), p.signature.end());
  return out;
}

// The reverse of encode_proof(): bytes 0 to 31 are the id, 32 to 95 the signature.
std::optional<Proof> decode_proof(std::span<const std::uint8_t> payload) {
  if (payload.size() != 96) return std::nullopt;
  Proof p;
  std::memcpy(p.id.data(), payload.data(), 32);
  std::memcpy(p.signature.data(), payload.data() + 32, 64);
  return p;
}

std::optional<PacketView> decode_packet(std::span<const std::uint8_t> payload) {
  if (payload.size() < 32) return std::nullopt;
  PacketView v;
  std::memcpy(v.peer.data(), payload.data(), 32);
  // Not copied: it lives as long as `payload`. A payload of exactly 32 bytes gives an empty
  // packet.
  v.data = payload.subspan(32);
  return v;
}

std::string upgrade_request(std::string_view host, std::string_view token) {
  std::string r = "GET ";
  r += kUpgradePath;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: Upgrade\r\nUpgrade: ";
  r += kUpgradeProtocol;
  r += "\r\n";
  // An empty token leaves the header out altogether.
  if (!token.empty()) {
    r += "Authorization: Bearer ";
    r += token;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  if (head.size() > kMaxRequestHead || head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    return std::nullopt;
  }
  std::vector<std::string_view> lines;
  // Only the final CRLF is cut, so the last header keeps its own and no empty line appears: a
  // request line and one header give two lines.
  if (!split_lines(head.substr(0, head.size() - 2), lines) || lines.empty()) return std::nullopt;
  RequestHead r;
  auto first = lines[0];
  auto sp1 = first.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  // Takes everything after the second space, so a further space in the request line fails the
  // comparison below.
  auto version = first.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  r.method = std::string(first.substr(0, sp1));
  r.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  if (r.path.empty() || r.path[0] != '/') return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto name = lines[i].substr(0, colon);
    auto value = trim(lines[i].substr(colon + 1));
    // Names match in either case; when a header is repeated, the last value stays.
    if (text::ascii_iequals(name, "upgrade")) r.upgrade = std::string(value);
    if (text::ascii_iequals(name, "authorization")) r.authorization = std::string(value);
  }
  return r;
}

std::string bearer_token(std::string_view authorization) {
  // Another scheme gives an empty string, the same as an empty token.
  if (authorization.size() < 7 || !text::ascii_iequals(authorization.substr(0, 7), "bearer ")) return {};
  return std::string(trim(authorization.substr(7)));
}

std::optional<ResponseHead> parse_response_head(std::string_view head) {
  if (head.size() > kMaxRequestHead || head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    return std::nullopt;
  }
  std::vector<std::string_view> lines;
  if (!split_lines(head.substr(0, head.size() - 2), lines) || lines.empty()) return std::nullopt;
  auto first = lines[0];
  // Fixes the positions: in "HTTP/1.1 101" the space is at index 8 and the digits at 9 to 11,
  // which add up as 1, 10, 101. The reason text is not looked at.
  if (first.size() < 12 || first.substr(0, 5) != "HTTP/" || first[8] != ' ') return std::nullopt;
  ResponseHead r;
  for (std::size_t i = 9; i < 12; ++i) {
    if (first[i] < '0' || first[i] > '9') return std::nullopt;
    r.status = r.status * 10 + (first[i] - '0');
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (text::ascii_iequals(lines[i].substr(0, colon), "content-length")) {
      auto v = trim(lines[i].substr(colon + 1));
      // Seven digits at most, so the value stays below 10,000,000 and cannot overflow.
      if (v.empty() || v.size() > 7) return std::nullopt;
      std::size_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      r.content_length = n;
    }
  }
  return r;
}

std::string http_response(int status, std::string_view reason, std::string_view body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

// Goes through the longer length without stopping at a difference, so the time taken does not show
// how many leading characters match. Two empty strings are equal.
bool token_equal(std::string_view a, std::string_view b) {
  std::size_t n = std::max(a.size(), b.size());
  // Needed because the shorter string is padded with zeros below: without it, a string and the
  // same string plus a zero byte would compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace tervin::vantel::relay
