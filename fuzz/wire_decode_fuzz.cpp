// Fuzzes decode_control_envelope and the frame reader. Checks, beyond "no
// crash, no leak": every failure is ProtobufDecode with one of the decoder's
// text forms; an accepted envelope re-encodes to at most twice its input size
// (a 5-byte varint read into an int32 may come back as a 10-byte negative one),
// and the re-encoded bytes decode and re-encode to themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../tests/wire/decode_error_forms.h"
#include "wire/codec.h"
#include "wire/debug_text.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "wire_decode_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervin;
  using namespace tervin::wire;

  auto env = decode_control_envelope({data, size});
  if (!env) {
    if (env.error().kind() != ErrorKind::ProtobufDecode) fault("wrong error kind", env.error().display());
    if (!testing::is_decode_error_form(env.error().cause())) fault("text outside the table", env.error().cause());
  } else {
    auto encoded = encode_control_envelope(*env);
    if (!encoded) fault("re-encoding failed", encoded.error().display());
    if (encoded->size() > 2 * size) fault("re-encoding grew", std::to_string(encoded->size()));
    auto again = decode_control_envelope(encoded->span());
    if (!again) fault("re-encoded bytes do not decode", again.error().display());
    auto twice = encode_control_envelope(*again);
    if (!twice || twice->size() != encoded->size() ||
        std::memcmp(twice->data(), encoded->data(), encoded->size()) != 0)
      fault("encoding is not stable", "");
    const std::string text = optional_payload_debug_text(*env);
    if (text.find('\n') != std::string::npos) fault("debug text spans lines", text);
  }

  // The same bytes as a stream of frames.
  SpanReader in({data, size});
  for (int i = 0; i < 4 && in.consumed() < size; ++i) {
    auto frame = read_control_frame(in);
    if (!frame) {
      const auto kind = frame.error().kind();
      if (kind != ErrorKind::ProtobufDecode && kind != ErrorKind::Protocol && kind != ErrorKind::Io)
        fault("frame reader error kind", frame.error().display());
      break;
    }
  }
  return 0;
}
