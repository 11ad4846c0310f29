// Fuzzes the mDNS message codec with received-packet bytes. Checks, beyond
// "no crash, no leak": every failure is an mDNS error of the decoder; an
// accepted message encodes, the encoding decodes, and encoding that again
// gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "discovery/dns_message.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "dns_message_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervin;
  using namespace tervin::discovery;

  auto m = decode_dns_message({data, size});
  if (!m) {
    if (m.error().kind() != ErrorKind::Mdns || m.error().display().rfind("mDNS discovery error: bad DNS message: ", 0) != 0)
      fault("unexpected error", m.error().display());
    return 0;
  }
  auto first = encode_dns_message(*m);
  if (!first) fault("a decoded message does not encode", first.error().display());
  auto again = decode_dns_message(*first);
  if (!again) fault("an encoded message does not decode", again.error().display());
  auto second = encode_dns_message(*again);
  if (!second) fault("re-encoding failed", second.error().display());
  if (*first != *second) fault("encoding is not stable", std::to_string(first->size()) + " vs " + std::to_string(second->size()));
  return 0;
}
