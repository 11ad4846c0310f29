// The debug-bridge readers on device-supplied bytes: the input is read as a
// stream of messages (24-byte header, then a payload bounded by the header
// check) and, from the same bytes, as a stream of pairing packets whose
// payloads go through the cipher and the peer-info decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "local_adb/adb_message.h"
#include "local_adb/pairing_codec.h"

using namespace tervin::local_adb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  for (std::size_t off = 0; off + kAdbHeaderSize <= in.size();) {
    auto h = parse_adb_header(in.subspan(off, kAdbHeaderSize), 4096);
    if (!h) break;
    off += kAdbHeaderSize;
    if (h->data_length > in.size() - off) break;
    (void)adb_command_name(h->command);
    off += h->data_length;
  }

  static const Spake2Key key = [] {
    Spake2Key k;
    k.fill(0x5a);
    return k;
  }();
  auto cipher = PairingCipher::create(key);
  for (std::size_t off = 0; off + kPairingHeaderSize <= in.size();) {
    auto h = parse_pairing_header(in.subspan(off, kPairingHeaderSize));
    if (!h) break;
    off += kPairingHeaderSize;
    if (h->payload_size > in.size() - off) break;
    const auto payload = in.subspan(off, h->payload_size);
    off += h->payload_size;
    (void)decode_peer_info(payload);
    if (cipher) {
      if (auto opened = cipher->open(payload)) (void)decode_peer_info(*opened);
    }
  }
  return 0;
}
