// Encodes a Hello, a MouseEvent and a ListAppsResponse as control frames, prints
// each frame in hex with its debug text, reads the frames back through the frame
// reader and exits 0 only when every decoded envelope equals the original.
#include <cstdio>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "wire/codec.h"
#include "wire/debug_text.h"

namespace {

using tervin::v1::ControlEnvelope;
namespace wire = tervin::wire;

ControlEnvelope hello() {
  ControlEnvelope env;
  env.set_seq(1);
  auto* h = env.mutable_hello();
  h->set_protocol_version(1);
  h->set_device_id("6f1c2a4e-5b7d-4e21-9a3c-0d8e7f6a5b41");
  h->set_device_name("书房的电脑");
  h->set_os("windows");
  h->set_pairing_pin("482913");
  h->set_public_key("proof:3q2+7w==");
  return env;
}

ControlEnvelope mouse() {
  ControlEnvelope env;
  env.set_seq(10);
  auto* m = env.mutable_mouse_event();
  m->set_window_id(132);
  m->set_x(0.25f);
  m->set_y(0.75f);
  m->set_type(tervin::v1::MOUSE_EVENT_TYPE_DOWN);
  m->set_button(1);
  m->set_click_count(2);
  return env;
}

ControlEnvelope app_list() {
  ControlEnvelope env;
  env.set_seq(11);
  auto* resp = env.mutable_list_apps_resp();
  auto* editor = resp->add_apps();
  editor->set_bundle_id("com.example.editor");
  editor->set_name("编辑器");
  editor->set_pid(4242);
  editor->set_window_count(2);
  editor->set_mru_rank(1);
  editor->set_english_name("Editor");
  editor->set_zoom_steps(-1);
  editor->set_is_zoomable(true);
  auto* w1 = editor->add_windows();
  w1->set_window_id(132);
  w1->set_title("notes.txt");
  auto* w2 = editor->add_windows();
  w2->set_window_id(133);
  w2->set_title("todo.txt");
  w2->set_is_minimized(true);
  auto* shell = resp->add_apps();
  shell->set_bundle_id("com.example.terminal");
  shell->set_name("Terminal");
  shell->set_is_installed_only(true);
  return env;
}

void print_hex(const wire::SharedBytes& frame) {
  for (std::size_t i = 0; i < frame.size(); ++i) {
    std::printf("%s%02X", i % 16 == 0 ? (i == 0 ? "  " : "\n  ") : " ", frame.data()[i]);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  const std::vector<ControlEnvelope> envelopes{hello(), mouse(), app_list()};
  std::vector<std::uint8_t> stream;
  for (const auto& env : envelopes) {
    auto frame = wire::encode_length_prefixed(env);
    if (!frame) {
      std::fprintf(stderr, "encode failed: %s\n", frame.error().display().c_str());
      return 1;
    }
    std::printf("seq %llu, %zu frame bytes:\n", static_cast<unsigned long long>(env.seq()), frame->size());
    print_hex(*frame);
    std::printf("  %s\n\n", wire::optional_payload_debug_text(env).c_str());
    stream.insert(stream.end(), frame->begin(), frame->end());
  }

  // Read the frames back from one byte stream, as a control stream delivers them.
  wire::SpanReader in(stream);
  bool all_match = true;
  for (const auto& original : envelopes) {
    auto decoded = wire::read_control_frame(in);
    if (!decoded) {
      std::fprintf(stderr, "decode failed: %s\n", decoded.error().display().c_str());
      return 1;
    }
    const bool same = google::protobuf::util::MessageDifferencer::Equals(original, *decoded);
    std::printf("decoded seq %llu: %s\n", static_cast<unsigned long long>(decoded->seq()),
                same ? "matches" : "DIFFERS");
    all_match = all_match && same;
  }
  if (in.consumed() != stream.size()) all_match = false;
  std::printf(all_match ? "all envelopes round-tripped\n" : "round trip FAILED\n");
  return all_match ? 0 : 1;
}
