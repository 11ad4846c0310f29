#include "wire/codec.h"

#include <cmath>
#include <limits>
#include <random>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "decode_error_forms.h"
#include "wire/field_tables.h"
#include "wire/payload.h"
#include "wire_test_util.h"

namespace tervin::wire {
namespace {

namespace pb = google::protobuf;
using testing::fill_all_fields;
using testing::from_hex;
using testing::to_hex;
using tervin::v1::ControlEnvelope;

std::vector<std::uint8_t> body_of(const ControlEnvelope& env) {
  auto frame = encode_control_envelope(env);
  EXPECT_TRUE(frame) << frame.error().display();
  return frame ? std::vector<std::uint8_t>(frame->begin(), frame->end()) : std::vector<std::uint8_t>{};
}

std::string frame_hex(const ControlEnvelope& env) {
  auto frame = encode_length_prefixed(env);
  EXPECT_TRUE(frame) << frame.error().display();
  return frame ? to_hex(frame->span()) : "";
}

std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  auto r = decode_control_envelope(bytes);
  if (r) return "(decoded)";
  EXPECT_EQ(r.error().kind(), ErrorKind::ProtobufDecode);
  return r.error().display();
}

ControlEnvelope decode_ok(const std::vector<std::uint8_t>& bytes) {
  auto r = decode_control_envelope(bytes);
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(r).value() : ControlEnvelope{};
}

TEST(Frame, ByteExactFixtures) {
  ControlEnvelope ping;
  ping.set_seq(10);
  ping.mutable_ping();
  EXPECT_EQ(frame_hex(ping), "00 00 00 05 08 0A E2 03 00");
  EXPECT_EQ(frame_hex(ControlEnvelope{}), "00 00 00 00");

  ControlEnvelope seq_only;
  seq_only.set_seq(1);
  EXPECT_EQ(frame_hex(seq_only), "00 00 00 02 08 01");

  // A MouseEvent of type Move at 0, 0 in window 0 is an empty message, still sent.
  ControlEnvelope mouse;
  mouse.mutable_mouse_event();
  EXPECT_EQ(frame_hex(mouse), "00 00 00 03 F2 01 00");
  // The envelope bytes alone, as the data channel carries them.
  EXPECT_EQ(to_hex(body_of(ping)), "08 0A E2 03 00");
}

TEST(Frame, ReaderFollowsTheLengthRule) {
  {
    auto bytes = from_hex("00 00 00 05 08 0A E2 03 00");
    SpanReader in(bytes);
    auto env = read_control_frame(in);
    ASSERT_TRUE(env) << env.error().display();
    EXPECT_EQ(env->seq(), 10u);
    EXPECT_TRUE(env->has_ping());
    EXPECT_EQ(in.consumed(), bytes.size());
  }
  {
    auto bytes = from_hex("00 00 00 00 FF");
    SpanReader in(bytes);
    auto env = read_control_frame(in);
    ASSERT_TRUE(env) << env.error().display();
    EXPECT_EQ(env->seq(), 0u);
    EXPECT_EQ(env->payload_case(), ControlEnvelope::PAYLOAD_NOT_SET);
    EXPECT_EQ(in.consumed(), 4u);
  }
  {
    // Over the limit: fails before any body byte is read.
    auto bytes = from_hex("01 00 00 01 08 0A");
    SpanReader in(bytes);
    auto env = read_control_frame(in);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(env.error().display(), "protocol error: incoming control frame exceeds limit: 16777217");
    EXPECT_EQ(in.consumed(), 4u);
  }
  {
    auto bytes = from_hex("FF FF FF FF");
    SpanReader in(bytes);
    EXPECT_EQ(read_control_frame(in).error().display(),
              "protocol error: incoming control frame exceeds limit: 4294967295");
  }
  for (const char* cut : {"00 00", "00 00 00 05 08 0A"}) {
    // A stream ending inside either read gives the reader's own I/O error.
    auto bytes = from_hex(cut);
    SpanReader in(bytes);
    auto env = read_control_frame(in);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().kind(), ErrorKind::Io) << cut;
  }
  {
    // A decoding failure of the body is the decoder's error.
    auto bytes = from_hex("00 00 00 01 80");
    SpanReader in(bytes);
    EXPECT_EQ(read_control_frame(in).error().display(),
              "protobuf decode error: failed to decode Protobuf message: invalid varint");
  }
}

// An envelope whose encoded size is exactly `len`: a ClipboardSync image sized to fit.
ControlEnvelope envelope_of_size(std::size_t len) {
  ControlEnvelope env;
  auto* clip = env.mutable_clipboard_sync();
  std::size_t image = len - 10;
  for (;;) {
    clip->mutable_image_data()->assign(image, '\x5a');
    const std::size_t size = env.ByteSizeLong();
    if (size == len) return env;
    image += len > size ? len - size : 0;
    image -= size > len ? size - len : 0;
  }
}

TEST(Frame, SixteenMebibyteLimitBothWays) {
  ControlEnvelope at_limit = envelope_of_size(kMaxControlFrameLen);
  auto frame = encode_length_prefixed(at_limit);
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_EQ(frame->size(), 16777220u);
  EXPECT_EQ(to_hex(frame->span().first(4)), "01 00 00 00");

  SpanReader in(frame->span());
  auto back = read_control_frame(in);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->clipboard_sync().image_data().size(), at_limit.clipboard_sync().image_data().size());
  EXPECT_EQ(back->clipboard_sync().image_data(), at_limit.clipboard_sync().image_data());

  ControlEnvelope over = envelope_of_size(kMaxControlFrameLen + 1);
  for (auto* encode : {&encode_length_prefixed, &encode_control_envelope}) {
    auto too_large = encode(over);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(too_large.error().display(), "protocol error: control frame too large: 16777217");
  }
}

// Every row of the decoder's failure table, with the full display text.
TEST(Decode, ErrorTable) {
  const std::string p = "protobuf decode error: failed to decode Protobuf message: ";
  struct Case {
    const char* hex;
    std::string text;
  };
  const Case cases[] = {
      // invalid varint: cut off, longer than 10 bytes, 10th byte above 1
      {"80", "invalid varint"},
      {"08", "ControlEnvelope.seq: invalid varint"},
      {"08 FF FF FF FF FF FF FF FF FF 02", "ControlEnvelope.seq: invalid varint"},
      {"08 80 80 80 80 80 80 80 80 80 80 00", "ControlEnvelope.seq: invalid varint"},
      {"52 01 80", "ControlEnvelope.payload: invalid varint"},
      {"52 02 08 80", "Hello.protocol_version: ControlEnvelope.payload: invalid varint"},
      // key value, wire type value, tag value
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"0E", "invalid wire type value: 6"},
      {"07", "invalid wire type value: 7"},
      {"00", "invalid tag value: 0"},
      {"02 00", "invalid tag value: 0"},
      {"52 01 00", "ControlEnvelope.payload: invalid tag value: 0"},
      // a known field with another wire type, every wire type name
      {"0A 00", "ControlEnvelope.seq: invalid wire type: LengthDelimited (expected Varint)"},
      {"09 00 00 00 00 00 00 00 00", "ControlEnvelope.seq: invalid wire type: SixtyFourBit (expected Varint)"},
      {"0B 0C", "ControlEnvelope.seq: invalid wire type: StartGroup (expected Varint)"},
      {"0C", "ControlEnvelope.seq: invalid wire type: EndGroup (expected Varint)"},
      {"0D 00 00 00 00", "ControlEnvelope.seq: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"50 00", "ControlEnvelope.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"F2 01 02 10 00", "MouseEvent.x: ControlEnvelope.payload: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"52 02 10 00", "Hello.device_id: ControlEnvelope.payload: invalid wire type: Varint (expected LengthDelimited)"},
      // buffer underflow: length-delimited and fixed fields longer than what remains
      {"52 05 12", "ControlEnvelope.payload: buffer underflow"},
      {"F2 01 02 15 00", "MouseEvent.x: ControlEnvelope.payload: buffer underflow"},
      {"52 03 12 05 61", "Hello.device_id: ControlEnvelope.payload: buffer underflow"},
      {"12 05 00", "buffer underflow"},
      {"11 00 00 00", "buffer underflow"},
      {"15 00", "buffer underflow"},
      // fields running past the embedded message's declared length
      {"52 02 12 05 61 62 63 64 65", "ControlEnvelope.payload: delimited length exceeded"},
      {"6A 03 0A 01 18 00", "ListAppsResponse.apps: ControlEnvelope.payload: delimited length exceeded"},
      // strings must be UTF-8
      {"52 03 12 01 FF",
       "Hello.device_id: ControlEnvelope.payload: invalid string value: data is not UTF-8 encoded"},
      {"6A 09 0A 07 42 05 12 03 ED A0 80",
       "AppWindowBrief.title: AppInfo.windows: ListAppsResponse.apps: ControlEnvelope.payload: "
       "invalid string value: data is not UTF-8 encoded"},
      {"9A 04 04 32 02 C0 80",
       "HolePunchSignal.ipv6_addrs: ControlEnvelope.payload: invalid string value: data is not UTF-8 encoded"},
      // end groups
      {"14", "unexpected end group tag"},
      {"13 1C", "unexpected end group tag"},
      {"13", "invalid varint"},
      {"52 01 4C", "ControlEnvelope.payload: unexpected end group tag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(from_hex(c.hex)), p + c.text) << c.hex;
    EXPECT_TRUE(testing::is_decode_error_form(decode_error(from_hex(c.hex)).substr(23))) << c.hex;
  }
}

// Groups of an unknown field number (3 in the envelope, 9 in Hello), nested `depth` deep.
std::vector<std::uint8_t> nested_groups(int depth, bool with_inner_field, std::uint8_t field = 3) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(depth), static_cast<std::uint8_t>(field << 3 | 3));
  if (with_inner_field) out.insert(out.end(), {0x08, 0x00});
  out.insert(out.end(), static_cast<std::size_t>(depth), static_cast<std::uint8_t>(field << 3 | 4));
  return out;
}

TEST(Decode, RecursionBudgetOfOneHundred) {
  const std::string p = "protobuf decode error: failed to decode Protobuf message: ";
  EXPECT_EQ(decode_error(nested_groups(100, false)), "(decoded)");
  EXPECT_EQ(decode_error(nested_groups(101, false)), p + "recursion limit reached");
  // Only messages and groups spend the budget, not the fields inside them.
  EXPECT_EQ(decode_error(nested_groups(100, true)), "(decoded)");
  EXPECT_EQ(decode_error(nested_groups(101, true)), p + "recursion limit reached");

  // Inside the payload one level of the budget is already spent.
  auto in_hello = [](int depth, bool with_inner_field = false) {
    auto groups = nested_groups(depth, with_inner_field, 9);
    std::vector<std::uint8_t> out(groups.size() + 3);
    out[0] = 0x52;
    out[1] = static_cast<std::uint8_t>(groups.size() | 0x80);
    out[2] = static_cast<std::uint8_t>(groups.size() >> 7);
    std::copy(groups.begin(), groups.end(), out.begin() + 3);
    return out;
  };
  EXPECT_EQ(decode_error(in_hello(99)), "(decoded)");
  EXPECT_EQ(decode_error(in_hello(100)), p + "ControlEnvelope.payload: recursion limit reached");
  EXPECT_EQ(decode_error(in_hello(99, true)), "(decoded)");
}

TEST(Decode, AcceptsWhatTheRulesAllow) {
  // Overlong keys and lengths (up to 10 bytes) are valid.
  EXPECT_EQ(decode_ok(from_hex("88 80 80 80 80 00 0A")).seq(), 10u);
  EXPECT_TRUE(decode_ok(from_hex("E2 83 80 80 80 80 80 80 80 00 80 80 80 00")).has_ping());
  // A 10th varint byte of 1 sets bit 63.
  EXPECT_EQ(decode_ok(from_hex("08 FF FF FF FF FF FF FF FF FF 01")).seq(), std::numeric_limits<std::uint64_t>::max());
  // A uint32 field keeps the low 32 bits of a 64-bit varint; a bool is "not 0".
  EXPECT_EQ(decode_ok(from_hex("82 01 06 08 85 80 80 80 10")).stop_session().window_id(), 5u);
  EXPECT_TRUE(decode_ok(from_hex("C2 01 02 08 02")).audio_control().enabled());
  // Enumerations keep any number, named or not.
  EXPECT_EQ(decode_ok(from_hex("F2 01 02 20 07")).mouse_event().type(), 7);
  EXPECT_EQ(decode_ok(from_hex("F2 01 0B 20 FF FF FF FF FF FF FF FF FF 01")).mouse_event().type(), -1);
  // 100 empty groups and empty messages everywhere.
  EXPECT_EQ(decode_ok(from_hex("13 14")).payload_case(), ControlEnvelope::PAYLOAD_NOT_SET);
  EXPECT_EQ(decode_ok({}).payload_case(), ControlEnvelope::PAYLOAD_NOT_SET);
}

TEST(Decode, MergeReplaceAndUnknownFields) {
  // A later seq replaces the earlier one.
  EXPECT_EQ(decode_ok(from_hex("08 01 08 07")).seq(), 7u);
  // A later variant replaces the payload.
  {
    auto env = decode_ok(from_hex("52 03 12 01 61  E2 03 02 08 05"));
    ASSERT_TRUE(env.has_ping());
    EXPECT_EQ(env.ping().timestamp_us(), 5u);
    // Back to Hello: a fresh message, nothing of the first Hello left.
    auto again = decode_ok(from_hex("52 03 12 01 61  E2 03 00  52 02 08 01"));
    ASSERT_TRUE(again.has_hello());
    EXPECT_EQ(again.hello().device_id(), "");
    EXPECT_EQ(again.hello().protocol_version(), 1u);
  }
  // The same variant twice merges field by field; scalars and texts replace,
  // repeated fields append.
  {
    auto env = decode_ok(from_hex("52 06 12 01 61 22 01 77  52 05 12 01 62 08 01"));
    ASSERT_TRUE(env.has_hello());
    EXPECT_EQ(env.hello().device_id(), "b");
    EXPECT_EQ(env.hello().os(), "w");
    EXPECT_EQ(env.hello().protocol_version(), 1u);
  }
  {
    auto env = decode_ok(from_hex("6A 05 0A 03 0A 01 41  6A 05 0A 03 0A 01 42  6A 02 0A 00"));
    ASSERT_EQ(env.list_apps_resp().apps_size(), 3);
    EXPECT_EQ(env.list_apps_resp().apps(0).bundle_id(), "A");
    EXPECT_EQ(env.list_apps_resp().apps(1).bundle_id(), "B");
    EXPECT_EQ(env.list_apps_resp().apps(2).bundle_id(), "");
  }
  {
    auto env = decode_ok(from_hex("9A 04 03 3A 01 61  9A 04 03 3A 01 62"));
    ASSERT_EQ(env.hole_punch_signal().ipv4_addrs_size(), 2);
    EXPECT_EQ(env.hole_punch_signal().ipv4_addrs(1), "b");
  }
  // Unknown numbers in the envelope (2, 17, 71, a group) and in a message are
  // skipped and not kept: re-encoding shows no trace of them.
  {
    auto env = decode_ok(from_hex("10 05  8A 01 02 00 00  B9 04 01 02 03 04 05 06 07 08  1B 08 01 1C  08 0A  "
                                  "E2 03 09 10 09 1D 00 00 80 3F 08 05"));
    EXPECT_EQ(env.seq(), 10u);
    EXPECT_EQ(env.ping().timestamp_us(), 5u);
    EXPECT_EQ(to_hex(body_of(env)), "08 0A E2 03 02 08 05");
  }
}

TEST(Encode, FloatZeroNegativeIntAndNaN) {
  // -0.0 compares equal to 0 and is omitted like +0.0; it decodes as +0.0.
  ControlEnvelope env;
  env.mutable_mouse_event()->set_x(-0.0f);
  EXPECT_EQ(to_hex(body_of(env)), "F2 01 00");
  EXPECT_FALSE(std::signbit(decode_ok(body_of(env)).mouse_event().x()));
  EXPECT_TRUE(std::signbit(env.mouse_event().x())) << "the caller's envelope is left as it was";

  // NaN is written and decodes as NaN.
  ControlEnvelope nan;
  nan.mutable_resize_window()->set_width(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(to_hex(body_of(nan)), "AA 01 05 15 00 00 C0 7F");
  EXPECT_TRUE(std::isnan(decode_ok(body_of(nan)).resize_window().width()));

  // Negative int32 travels as the 10-byte varint of the sign-extended value.
  ControlEnvelope neg;
  neg.mutable_list_apps_resp()->add_apps()->set_zoom_steps(-1);
  EXPECT_EQ(to_hex(body_of(neg)), "6A 0D 0A 0B 58 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(decode_ok(body_of(neg)).list_apps_resp().apps(0).zoom_steps(), -1);

  // Enumerations likewise.
  ControlEnvelope kind;
  kind.mutable_window_topology()->add_windows()->set_kind(static_cast<tervin::v1::WindowKind>(-2));
  EXPECT_EQ(to_hex(body_of(kind)), "A2 01 0D 0A 0B 18 FE FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(decode_ok(body_of(kind)).window_topology().windows(0).kind(), -2);
}

// -0.0 in any float field of any message, nested ones included, is omitted.
TEST(Encode, NegativeZeroOmittedInEveryFloatField) {
  const pb::Descriptor* env_desc = ControlEnvelope::descriptor();
  int floats = 0;
  for (int i = 0; i < env_desc->field_count(); ++i) {
    const pb::FieldDescriptor* variant = env_desc->field(i);
    if (variant->message_type() == nullptr) continue;
    ControlEnvelope env;
    pb::Message* msg = env.GetReflection()->MutableMessage(&env, variant);
    // WindowInfo floats live one level down, in the elements of `windows`.
    if (variant->message_type()->name() == "WindowTopologyUpdate") {
      msg = msg->GetReflection()->AddMessage(msg, msg->GetDescriptor()->FindFieldByName("windows"));
    }
    const std::vector<std::uint8_t> plain = body_of(env);
    for (int k = 0; k < msg->GetDescriptor()->field_count(); ++k) {
      const pb::FieldDescriptor* f = msg->GetDescriptor()->field(k);
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_FLOAT) continue;
      ++floats;
      msg->GetReflection()->SetFloat(msg, f, -0.0f);
      EXPECT_EQ(to_hex(body_of(env)), to_hex(plain)) << f->full_name();
      msg->GetReflection()->SetFloat(msg, f, 0.0f);
    }
  }
  EXPECT_EQ(floats, 20);
}

// Every payload kind with every field (nested ones included) at a non-default value.
TEST(RoundTrip, EveryMessageKindWithEveryField) {
  const pb::Descriptor* d = ControlEnvelope::descriptor();
  int kinds = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* variant = d->field(i);
    if (variant->message_type() == nullptr) continue;
    ++kinds;
    ControlEnvelope env;
    env.set_seq(0xFFFFFFFFFFull + i);
    fill_all_fields(*env.GetReflection()->MutableMessage(&env, variant));

    auto frame = encode_length_prefixed(env);
    ASSERT_TRUE(frame) << frame.error().display();
    SpanReader in(frame->span());
    auto back = read_control_frame(in);
    ASSERT_TRUE(back) << variant->name() << ": " << back.error().display();
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(env, *back)) << variant->name();
    EXPECT_EQ(payload_kind(*back), payload_kind_of_field(static_cast<std::uint32_t>(variant->number())));

    // Same bytes as the stock serializer, and the stock parser agrees on valid input.
    const std::string stock = env.SerializeAsString();
    EXPECT_EQ(std::string(frame->begin() + 4, frame->end()), stock) << variant->name();
    ControlEnvelope parsed;
    ASSERT_TRUE(parsed.ParseFromString(stock));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(parsed, *back)) << variant->name();

    // The same variant at its defaults is still sent, as an empty message.
    ControlEnvelope empty;
    empty.GetReflection()->MutableMessage(&empty, variant);
    auto empty_back = decode_ok(body_of(empty));
    EXPECT_EQ(empty_back.payload_case(), empty.payload_case()) << variant->name();
  }
  EXPECT_EQ(kinds, kPayloadKindCount);
}

// The decoder's field tables say exactly what the schema says.
TEST(Schema, FieldTablesMatchDescriptors) {
  using detail::FieldKind;
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::FileDescriptor* file = ControlEnvelope::descriptor()->file();
  auto tables = detail::all_tables();
  EXPECT_EQ(static_cast<int>(tables.size()), file->message_type_count());
  for (const auto* table : tables) {
    const pb::Descriptor* d = pool->FindMessageTypeByName("tervin.v1." + std::string(table->name));
    ASSERT_NE(d, nullptr) << table->name;
    EXPECT_EQ(static_cast<int>(table->fields.size()), d->field_count()) << table->name;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      const detail::FieldEntry* e = table->find(static_cast<std::uint32_t>(f->number()));
      ASSERT_NE(e, nullptr) << f->full_name();
      EXPECT_EQ(e->name, f->real_containing_oneof() ? std::string("payload") : f->name()) << f->full_name();
      FieldKind want{};
      using T = pb::FieldDescriptor;
      switch (f->type()) {
        case T::TYPE_UINT32: want = FieldKind::UInt32; break;
        case T::TYPE_INT32: want = FieldKind::Int32; break;
        case T::TYPE_UINT64: want = FieldKind::UInt64; break;
        case T::TYPE_BOOL: want = FieldKind::Bool; break;
        case T::TYPE_ENUM: want = FieldKind::Enum; break;
        case T::TYPE_FLOAT: want = FieldKind::Float; break;
        case T::TYPE_STRING: want = f->is_repeated() ? FieldKind::RepeatedString : FieldKind::String; break;
        case T::TYPE_BYTES: want = FieldKind::Bytes; break;
        case T::TYPE_MESSAGE:
          want = f->real_containing_oneof() ? FieldKind::Payload : FieldKind::RepeatedMessage;
          ASSERT_TRUE(e->child);
          EXPECT_EQ(e->child().name, f->message_type()->name());
          break;
        default: ADD_FAILURE() << "unexpected field type " << f->full_name();
      }
      EXPECT_EQ(e->kind, want) << f->full_name();
      if (want != FieldKind::RepeatedMessage && want != FieldKind::RepeatedString) {
        EXPECT_FALSE(f->is_repeated()) << f->full_name();
      }
    }
  }
}

TEST(Payload, KindNumbersFollowFieldNumbers) {
  const std::pair<std::uint32_t, const char*> some[] = {
      {10, "Hello"}, {16, "StopSession"}, {20, "WindowTopology"}, {33, "TextCommit"},
      {62, "WebrtcSignal"}, {67, "HolePunchSignal"}, {70, "QuenlorExt"}};
  for (auto [field, name] : some) {
    auto kind = payload_kind_of_field(field);
    ASSERT_TRUE(kind) << field;
    EXPECT_EQ(payload_variant_name(*kind), name);
    EXPECT_EQ(payload_field_number(*kind), field);
  }
  EXPECT_EQ(static_cast<int>(*payload_kind_of_field(70)), 30);
  EXPECT_EQ(static_cast<int>(*payload_kind_of_field(41)), 18);
  EXPECT_FALSE(payload_kind_of_field(17));
  EXPECT_FALSE(payload_kind(ControlEnvelope{}));
}

// Mangled frames never crash and fail only with the texts of the table.
TEST(Decode, MangledInputGivesOnlyTableErrors) {
  std::vector<std::vector<std::uint8_t>> seeds;
  const pb::Descriptor* d = ControlEnvelope::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->message_type() == nullptr) continue;
    ControlEnvelope env;
    env.set_seq(3);
    fill_all_fields(*env.GetReflection()->MutableMessage(&env, d->field(i)));
    seeds.push_back(body_of(env));
  }
  std::mt19937 rng(20261221);
  int failures = 0;
  for (int round = 0; round < 20000; ++round) {
    auto bytes = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: bytes.resize(at); break;
        case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        case 3: bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      }
    }
    auto r = decode_control_envelope(bytes);
    if (!r) {
      ++failures;
      ASSERT_EQ(r.error().kind(), ErrorKind::ProtobufDecode);
      ASSERT_TRUE(testing::is_decode_error_form(r.error().cause())) << r.error().cause();
    }
  }
  EXPECT_GT(failures, 1000);
}

}  // namespace
}  // namespace tervin::wire
