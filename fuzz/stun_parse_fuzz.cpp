// Fuzzes the STUN codec's parser and the pre-probe's lenient response
// reader. Checks, beyond "no crash, no leak": every refusal is a protocol
// error; an accepted message's attributes lie inside it in order; the
// builder's re-encoding of a message's attributes parses back to the same
// attribute list; the probe's reader only answers for the transaction id the
// datagram carries, and agrees with the strict parser on well-formed success
// responses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wan/stun.h"
#include "wan/stun_observation.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "stun_parse_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervin;
  using namespace tervin::wan;
  const std::span<const std::uint8_t> in(data, size);

  auto m = stun::parse_message(in);
  if (!m) {
    if (m.error().kind() != ErrorKind::Protocol || m.error().cause().rfind("STUN: ", 0) != 0) fault("error form");
  } else {
    std::size_t end = stun::kHeaderSize;
    for (const auto& a : m->attributes()) {
      if (a.offset < end || a.offset + 4 + a.value.size() > size) fault("attribute outside the message");
      if (a.value.data() != data + a.offset + 4) fault("attribute value misplaced");
      end = a.offset + 4;
    }
    // Getters and checks must hold for any accepted message.
    (void)m->xor_mapped_address();
    (void)m->mapped_address();
    (void)m->username();
    (void)m->priority();
    (void)m->ice_controlled();
    (void)m->ice_controlling();
    (void)m->error_code();
    (void)stun::verify_message_integrity(*m, stun::short_term_key("key"));
    (void)stun::verify_fingerprint(*m);

    // Re-encode the attributes before any MESSAGE-INTEGRITY: same list back.
    stun::MessageBuilder b(m->type(), m->transaction_id());
    std::size_t copied = 0;
    for (const auto& a : m->attributes()) {
      if (a.type == stun::attr::kMessageIntegrity || a.type == stun::attr::kFingerprint) break;
      b.add(a.type, a.value);
      ++copied;
    }
    auto again = stun::parse_message(b.bytes());
    if (!again) fault("re-encoded message refused");
    if (again->attributes().size() != copied) fault("re-encoded attribute count");
    for (std::size_t i = 0; i < copied; ++i) {
      const auto& x = m->attributes()[i];
      const auto& y = again->attributes()[i];
      if (x.type != y.type || x.value.size() != y.value.size() ||
          !std::equal(x.value.begin(), x.value.end(), y.value.begin())) {
        fault("re-encoded attribute differs");
      }
    }
  }

  if (auto h = stun::read_header(in)) {
    auto mapped = parse_stun_binding_response(in, h->transaction_id);
    stun::TransactionId other = h->transaction_id;
    other[0] ^= 0xFF;
    if (parse_stun_binding_response(in, other)) fault("answer for a foreign transaction");
    if (m && m->type() == stun::kBindingSuccess && h->length >= 4 && !mapped &&
        (m->xor_mapped_address() || m->mapped_address())) {
      fault("lenient reader missed an address the strict parser found");
    }
  }
  return 0;
}
