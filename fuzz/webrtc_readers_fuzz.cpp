// Fuzzes the WebRTC path's readers of outside bytes: the SDP offer reader
// (and the answer built from what it accepts, which must read back in the
// same style), the DCEP reader (an accepted open re-encodes to the input),
// chunk reassembly over a run of messages (a completed message never
// exceeds its kind's cap, the partial ones never their bound) and the ICE agent's datagram handling (nothing
// unauthenticated is ever answered).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "webrtc_p2p/chunk.h"
#include "webrtc_p2p/dcep.h"
#include "webrtc_p2p/ice_agent.h"
#include "webrtc_p2p/sdp.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "webrtc_readers_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervin::webrtc_p2p;
  const std::span<const std::uint8_t> in(data, size);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto offer = parse_sdp_offer(text); offer.has_value()) {
    SdpAnswerParams p;
    p.ice_ufrag = "abcd";
    p.ice_pwd = "0123456789012345678901";
    p.fingerprint_sha256.assign(32, 1);
    const std::string answer = write_sdp_answer(offer.value(), p);
    auto back = parse_sdp_offer(answer);
    if (!back.has_value()) fault("answer does not read back");
    if (back.value().legacy_sctpmap != offer.value().legacy_sctpmap ||
        back.value().sctp_port != offer.value().sctp_port || back.value().mid != offer.value().mid) {
      fault("answer changed the offer's style");
    }
  } else if (offer.error().cause().rfind("invalid WebRTC SDP offer: ", 0) != 0) {
    fault("SDP refusal without its prefix");
  }
  for (std::size_t at = 0; at < size;) {
    const auto nl = text.find('\n', at);
    (void)parse_candidate(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }

  if (auto open = read_dcep_open(in)) {
    if (encode_dcep_open(*open) != std::vector<std::uint8_t>(in.begin(), in.end())) fault("DCEP re-encoding differs");
  }

  // Messages as 2-byte length + bytes; one second passes per message.
  ChunkReassembly table;
  Clock::time_point now{};
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t len = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    auto done = reassemble_data_channel_chunk(table, in.subspan(at + 2, len), now);
    if (done && done->payload.size() > reassembly_cap(done->kind)) fault("message beyond its cap");
    if (table.held > kReassemblyHeldMax) fault("partial messages beyond their bound");
    now += std::chrono::seconds(1);
    at += 2 + len;
  }

  IceAgent agent({"hOst", "hostpasswordhostpassword"}, {"pEer", "peerpasswordpeerpassword"}, 1);
  const Endpoint local{asio::ip::make_address("127.0.0.1"), 1}, from{asio::ip::make_address("127.0.0.1"), 2};
  agent.add_local_socket(0, local);
  const auto r = agent.handle_datagram(0, from, in, IceAgent::Clock::time_point{});
  if (r.verdict == IceVerdict::Answered) {
    // Only reachable with the right HMAC, which the fuzzer cannot forge.
    auto m = tervin::wan::stun::parse_message(in);
    if (!m.has_value() || !tervin::wan::stun::verify_message_integrity(
                              m.value(), tervin::wan::stun::short_term_key("hostpasswordhostpassword"))) {
      fault("unauthenticated check answered");
    }
  }
  return 0;
}
