#include "webrtc_p2p/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "text/encoding.h"

namespace tervin::webrtc_p2p {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto end = s.find(sep, start);
    const auto piece = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<asio::ip::address> ip(std::string_view s) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<std::vector<std::uint8_t>> parse_hex_colon(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (auto part : split(s, ':')) {
    if (part.size() != 2) return std::nullopt;
    std::uint8_t b = 0;
    const auto [p, ec] = std::from_chars(part.data(), part.data() + 2, b, 16);
    if (ec != std::errc{} || p != part.data() + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::size_t digest_size(std::string_view algorithm) {
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

const char* type_name(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

}  // namespace

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference) noexcept {
  std::uint32_t type_pref = 0;
  switch (type) {
    case CandidateType::Host: type_pref = 126; break;
    case CandidateType::PeerReflexive: type_pref = 110; break;
    case CandidateType::ServerReflexive: type_pref = 100; break;
    case CandidateType::Relay: type_pref = 0; break;
  }
  return (type_pref << 24) | (std::uint32_t{local_preference} << 8) | (256 - 1);
}

std::optional<IceCandidate> parse_candidate(std::string_view line) {
  while (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return std::nullopt;
  line.remove_prefix(10);
  const auto f = split(line, ' ');
  if (f.size() < 8 || f[6] != "typ") return std::nullopt;
  IceCandidate c;
  c.foundation = std::string(f[0]);
  const auto component = number<std::uint32_t>(f[1]);
  const auto priority = number<std::uint32_t>(f[3]);
  const auto addr = ip(f[4]);
  const auto port = number<std::uint16_t>(f[5]);
  if (!component || *component != 1 || lower(f[2]) != "udp" || !priority || !addr || !port || *port == 0) {
    return std::nullopt;
  }
  c.component = *component;
  c.priority = *priority;
  c.address = {*addr, *port};
  if (f[7] == "host") c.type = CandidateType::Host;
  else if (f[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (f[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (f[7] == "relay") c.type = CandidateType::Relay;
  else return std::nullopt;
  std::optional<asio::ip::address> raddr;
  std::optional<std::uint16_t> rport;
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") raddr = ip(f[i + 1]);
    if (f[i] == "rport") rport = number<std::uint16_t>(f[i + 1]);
  }
  if (raddr && rport) c.related = asio::ip::udp::endpoint{*raddr, *rport};
  return c;
}

std::string format_candidate(const IceCandidate& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " udp " +
                  std::to_string(c.priority) + " " + c.address.address().to_string() + " " +
                  std::to_string(c.address.port()) + " typ " + type_name(c.type);
  if (c.related) {
    s += " raddr " + c.related->address().to_string() + " rport " + std::to_string(c.related->port());
  }
  return s;
}

std::string format_fingerprint(const std::vector<std::uint8_t>& digest) {
  // Uppercase pairs joined by colons, as SDP writes fingerprints.
  const std::string hex = text::hex_encode(digest);
  std::string s;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) s += ':';
    s += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    s += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return s;
}

Result<SdpOffer> parse_sdp_offer(std::string_view text) {
  const auto fail = [](std::string_view why) {
    return CoreError::protocol("invalid WebRTC SDP offer: " + std::string(why));
  };
  SdpOffer offer;
  // Session-level values apply to a section that does not set its own.
  struct Level {
    std::optional<std::string> ufrag, pwd, fp_alg, setup;
    std::optional<std::vector<std::uint8_t>> fp;
  } session, media;
  enum class Where { Session, Application, Other, Done } where = Where::Session;
  bool saw_version = false;
  std::optional<std::uint16_t> sctpmap_port, sctp_port;
  for (auto raw : split(text, '\n')) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    if (raw.size() < 2 || raw[1] != '=') return fail("malformed line");
    const char key = raw[0];
    const std::string_view value = raw.substr(2);
    if (!saw_version) {
      if (key != 'v' || value != "0") return fail("missing v=0");
      saw_version = true;
      continue;
    }
    if (key == 'm') {
      if (where == Where::Application) {
        where = Where::Done;
        continue;
      }
      if (where == Where::Done) continue;
      const auto f = split(value, ' ');
      if (f.size() >= 4 && f[0] == "application" && (f[2] == "UDP/DTLS/SCTP" || f[2] == "DTLS/SCTP")) {
        where = Where::Application;
        if (f[2] == "DTLS/SCTP") {
          offer.legacy_sctpmap = true;
          sctpmap_port = number<std::uint16_t>(f[3]);
        } else if (f[3] != "webrtc-datachannel") {
          return fail("unsupported application format");
        }
      } else {
        where = Where::Other;
      }
      continue;
    }
    if (key != 'a' || where == Where::Other || where == Where::Done) continue;
    Level& level = where == Where::Session ? session : media;
    const auto colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (name == "ice-ufrag") level.ufrag = std::string(arg);
    else if (name == "ice-pwd") level.pwd = std::string(arg);
    else if (name == "setup") level.setup = std::string(arg);
    else if (name == "fingerprint") {
      const auto sp = arg.find(' ');
      if (sp == std::string_view::npos) return fail("malformed fingerprint");
      auto digest = parse_hex_colon(arg.substr(sp + 1));
      const auto alg = lower(arg.substr(0, sp));
      if (!digest) return fail("malformed fingerprint");
      // Keep the first fingerprint of a supported hash.
      if (digest_size(alg) == digest->size() && !level.fp) {
        level.fp_alg = alg;
        level.fp = std::move(*digest);
      }
    } else if (where == Where::Application) {
      if (name == "mid") offer.mid = std::string(arg);
      else if (name == "sctp-port") {
        sctp_port = number<std::uint16_t>(arg);
        if (!sctp_port) return fail("malformed sctp-port");
      } else if (name == "sctpmap") {
        const auto sp = arg.find(' ');
        sctpmap_port = number<std::uint16_t>(arg.substr(0, sp));
      } else if (name == "max-message-size") {
        const auto v = number<std::uint64_t>(arg);
        if (!v) return fail("malformed max-message-size");
        offer.max_message_size = *v;
      } else if (name == "candidate") {
        if (auto c = parse_candidate(value)) offer.candidates.push_back(std::move(*c));
      }
    }
  }
  if (!saw_version) return fail("empty");
  if (where != Where::Application && where != Where::Done) return fail("no data-channel media section");
  const auto pick = [](auto& a, auto& b) { return a ? std::move(a) : std::move(b); };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  auto fp = pick(media.fp, session.fp);
  auto fp_alg = media.fp ? media.fp_alg : session.fp_alg;
  auto setup = pick(media.setup, session.setup);
  // RFC 8445: ufrag 4..256 and pwd 22..256 ICE characters.
  if (!ufrag || ufrag->size() < 4 || ufrag->size() > 256) return fail("missing or malformed ice-ufrag");
  if (!pwd || pwd->size() < 22 || pwd->size() > 256) return fail("missing or malformed ice-pwd");
  if (!fp) return fail("missing DTLS fingerprint");
  offer.ice_ufrag = std::move(*ufrag);
  offer.ice_pwd = std::move(*pwd);
  offer.fingerprint_algorithm = *fp_alg;
  offer.fingerprint = std::move(*fp);
  if (!setup || *setup == "actpass") offer.setup = DtlsSetup::ActPass;
  else if (*setup == "active") offer.setup = DtlsSetup::Active;
  else if (*setup == "passive") offer.setup = DtlsSetup::Passive;
  else return fail("unsupported setup role");
  if (offer.legacy_sctpmap) {
    if (!sctpmap_port) return fail("malformed sctpmap");
    offer.sctp_port = *sctpmap_port;
  } else if (sctp_port) {
    offer.sctp_port = *sctp_port;
  }
  return offer;
}

DtlsSetup answer_setup(const SdpOffer& offer) noexcept {
  return offer.setup == DtlsSetup::Active ? DtlsSetup::Passive : DtlsSetup::Active;
}

std::string write_sdp_answer(const SdpOffer& offer, const SdpAnswerParams& p) {
  std::string s;
  const auto line = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(p.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  if (!offer.mid.empty()) line("a=group:BUNDLE " + offer.mid);
  const std::string port = std::to_string(offer.sctp_port);
  line(offer.legacy_sctpmap ? "m=application 9 DTLS/SCTP " + port : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + p.ice_ufrag);
  line("a=ice-pwd:" + p.ice_pwd);
  line("a=fingerprint:sha-256 " + format_fingerprint(p.fingerprint_sha256));
  line(answer_setup(offer) == DtlsSetup::Active ? "a=setup:active" : "a=setup:passive");
  if (!offer.mid.empty()) line("a=mid:" + offer.mid);
  if (offer.legacy_sctpmap) {
    line("a=sctpmap:" + port + " webrtc-datachannel 65535");
  } else {
    line("a=sctp-port:" + port);
  }
  line("a=max-message-size:" + std::to_string(p.max_message_size));
  for (const auto& c : p.candidates) line("a=" + format_candidate(c));
  line("a=end-of-candidates");
  return s;
}

}  // namespace tervin::webrtc_p2p
