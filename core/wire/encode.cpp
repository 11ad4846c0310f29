// Encoding through the generated serializer. It already writes fields in
// ascending number, omits proto3 defaults, writes a default payload message
// with length 0 and negative int32 as 10-byte varints; the one thing it does
// differently is float zero: it tests raw bits and would write -0.0, which the
// protocol omits like +0.0. Envelopes holding a -0.0 are normalised on a copy.
#include <bit>
#include <cmath>
#include <string>

#include "wire/codec.h"

namespace tervin::wire {
namespace {

namespace pb = google::protobuf;

bool neg_zero(float f) { return f == 0.0f && std::signbit(f); }

bool has_negative_zero(const ControlEnvelope& env) {
  using C = ControlEnvelope;
  switch (env.payload_case()) {
    case C::kWindowTopology:
      for (const auto& w : env.window_topology().windows()) {
        if (neg_zero(w.rel_x()) || neg_zero(w.rel_y()) || neg_zero(w.width()) || neg_zero(w.height()) ||
            neg_zero(w.scale_factor()))
          return true;
      }
      return false;
    case C::kResizeWindow:
      return neg_zero(env.resize_window().width()) || neg_zero(env.resize_window().height());
    case C::kMobileViewport: {
      const auto& m = env.mobile_viewport();
      return neg_zero(m.canvas_width_pt()) || neg_zero(m.canvas_height_pt()) || neg_zero(m.device_pixel_ratio());
    }
    case C::kMouseEvent:
      return neg_zero(env.mouse_event().x()) || neg_zero(env.mouse_event().y());
    case C::kScrollEvent: {
      const auto& s = env.scroll_event();
      return neg_zero(s.x()) || neg_zero(s.y()) || neg_zero(s.delta_x()) || neg_zero(s.delta_y());
    }
    case C::kCursorUpdate:
      return neg_zero(env.cursor_update().hotspot_x()) || neg_zero(env.cursor_update().hotspot_y());
    case C::kFileDrop:
      return neg_zero(env.file_drop().x()) || neg_zero(env.file_drop().y());
    default:
      return false;
  }
}

// Sets every float field equal to zero to +0.0, recursively.
void normalise_zeros(pb::Message& msg) {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT && !f->is_repeated()) {
      if (r->GetFloat(msg, f) == 0.0f) r->SetFloat(&msg, f, 0.0f);
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(msg, f); ++k) normalise_zeros(*r->MutableRepeatedMessage(&msg, f, k));
      } else if (r->HasField(msg, f)) {
        normalise_zeros(*r->MutableMessage(&msg, f));
      }
    }
  }
}

Result<SharedBytes> encode(const ControlEnvelope& env, std::size_t prefix_len) {
  if (has_negative_zero(env)) [[unlikely]] {
    ControlEnvelope copy(env);
    normalise_zeros(copy);
    return encode(copy, prefix_len);
  }
  // ByteSizeLong computes (and caches) every nested length before anything is written.
  const std::size_t len = env.ByteSizeLong();
  if (len > kMaxControlFrameLen) return CoreError::protocol("control frame too large: " + std::to_string(len));
  auto [bytes, out] = SharedBytes::allocate(len + prefix_len);
  if (prefix_len == kFramePrefixLen) {
    out[0] = static_cast<std::uint8_t>(len >> 24);
    out[1] = static_cast<std::uint8_t>(len >> 16);
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
  }
  std::uint8_t* body = out + prefix_len;
  std::uint8_t* written_end = env.SerializeWithCachedSizesToArray(body);
  const auto written = static_cast<std::size_t>(written_end - body);
  if (written != len) {
    return CoreError::encode("failed to encode Protobuf message; insufficient buffer capacity (required: " +
                             std::to_string(written) + ", remaining: " + std::to_string(len) + ")");
  }
  return std::move(bytes);
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "float fields are copied in wire byte order");

bool fits_control_frame(const ControlEnvelope& env) {
  if (has_negative_zero(env)) [[unlikely]] {
    ControlEnvelope copy(env);
    normalise_zeros(copy);
    return copy.ByteSizeLong() <= kMaxControlFrameLen;
  }
  return env.ByteSizeLong() <= kMaxControlFrameLen;
}

Result<SharedBytes> encode_length_prefixed(const ControlEnvelope& env) { return encode(env, kFramePrefixLen); }

Result<SharedBytes> encode_control_envelope(const ControlEnvelope& env) { return encode(env, 0); }

Result<std::uint32_t> frame_body_length(std::span<const std::uint8_t, kFramePrefixLen> prefix,
                                        std::uint32_t limit) {
  const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (len > limit) {
    return CoreError::protocol("incoming control frame exceeds limit: " + std::to_string(len));
  }
  return len;
}

Result<void> SpanReader::read_exact(std::span<std::uint8_t> out) {
  const std::size_t left = bytes_.size() - pos_;
  if (out.size() > left) {
    pos_ = bytes_.size();
    return CoreError::io("early eof: stream finished after " + std::to_string(left) + " of " +
                         std::to_string(out.size()) + " bytes");
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  return ok();
}

}  // namespace tervin::wire
