// Fuzzes the reader of NAT-PMP answers (what a router, or anyone on the LAN
// who can reach our port, sends back). Checks, beyond "no crash": every
// refusal is a protocol error with the reader's prefix; an accepted answer
// is version 0 with the answer bit set, carries the bytes' result and epoch,
// and a success answer is long enough for every field it reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vantel/natpmp.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "natpmp_answer_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervin::vantel::natpmp;
  auto a = parse_answer(std::span<const std::uint8_t>(data, size));
  if (!a) {
    if (a.error().kind() != tervin::ErrorKind::Protocol) fault("refusal is not a protocol error");
    if (a.error().cause().rfind("NAT-PMP answer: ", 0) != 0) fault("refusal without the reader's prefix");
    return 0;
  }
  if (size < 8 || data[0] != 0 || (data[1] & kAnswerBit) == 0) fault("accepted a non-answer");
  const std::uint16_t result = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  const std::uint32_t epoch = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                              std::uint32_t{data[6]} << 8 | data[7];
  if (auto* e = std::get_if<ExternalAddressAnswer>(&*a)) {
    if (data[1] != (kAnswerBit | kOpExternalAddress)) fault("external address answer from another opcode");
    if (e->result != result || e->epoch != epoch) fault("external address answer fields differ from the bytes");
    if (result == 0 && size < 12) fault("short success answer accepted");
  } else {
    auto& m = std::get<MapAnswer>(*a);
    if (data[1] != (kAnswerBit | kOpMapUdp)) fault("mapping answer from another opcode");
    if (m.result != result || m.epoch != epoch) fault("mapping answer fields differ from the bytes");
    if (result == 0 && size < 16) fault("short success answer accepted");
  }
  return 0;
}
