// The DNS message codec against hand-assembled packets: a DNS-SD answer with
// every record type and compressed names decodes to the expected records and
// encodes back to the same bytes; hostile packets fail with a clear error.
#include "discovery/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tervin::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a packet from a mix of byte values and literal label texts.
struct B {
  Bytes b;
  B& u(std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  B& s(std::string_view t) {
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  B& label(std::string_view t) { return u({static_cast<int>(t.size())}).s(t); }
};

// PTR, SRV, TXT and A answers and an AAAA additional, every later name
// compressed against earlier ones: the instance name at 42, the host at 72.
Bytes service_answer() {
  B p;
  p.u({0, 0, 0x84, 0, 0, 0, 0, 4, 0, 0, 0, 1});
  p.label("_tervin").label("_udp").label("local").u({0});  // 12..31
  p.u({0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 12}).label("tervin-ab").u({0xC0, 12});
  p.u({0xC0, 42, 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 18, 0, 0, 0, 0, 0x9a, 0x39}).label("tervin-ab").u({0xC0, 25});
  p.u({0xC0, 42, 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 11}).label("v=1").label("id=abc");
  p.u({0xC0, 72, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 20});
  p.u({0xC0, 72, 0, 28, 0x80, 1, 0, 0, 0, 120, 0, 16, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return p.b;
}

TEST(DnsMessage, ServiceAnswerDecodesAndEncodesToTheSameBytes) {
  const Bytes wire = service_answer();
  auto m = decode_dns_message(wire);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 4u);
  ASSERT_EQ(m->additionals.size(), 1u);

  const auto& ptr = m->answers[0];
  EXPECT_EQ(ptr.name, "_tervin._udp.local.");
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_FALSE(ptr.cache_flush);
  EXPECT_EQ(std::get<PtrData>(ptr.data).target, "tervin-ab._tervin._udp.local.");

  const auto& srv = m->answers[1];
  EXPECT_EQ(srv.name, "tervin-ab._tervin._udp.local.");
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.rclass, kClassIn);
  EXPECT_EQ(std::get<SrvData>(srv.data).port, 39481);
  EXPECT_EQ(std::get<SrvData>(srv.data).target, "tervin-ab.local.");

  EXPECT_EQ(std::get<TxtData>(m->answers[2].data).strings, (std::vector<std::string>{"v=1", "id=abc"}));
  EXPECT_EQ(m->answers[3].name, "tervin-ab.local.");
  EXPECT_EQ(std::get<AData>(m->answers[3].data).addr, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(std::get<AaaaData>(m->additionals[0].data).addr[0], 0xfe);

  auto again = encode_dns_message(*m);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, wire);
}

TEST(DnsMessage, NamesCompressWithoutRegardToCaseAndKeepEscapedDots) {
  DnsMessage m;
  m.questions.push_back({"My\\.Box._tervin._udp.LOCAL.", dns_type::SRV, kClassIn, true});
  m.answers.push_back({"other.local.", dns_type::TXT, kClassIn, false, 10, TxtData{}});
  m.answers.push_back({".", dns_type::ANY, kClassIn, false, 0, RawData{{1, 2}}});
  auto wire = encode_dns_message(m);
  ASSERT_TRUE(wire);
  // "local." of the answer is a pointer to the question's "LOCAL." label.
  const Bytes tail_of_answer_name = {5, 'o', 't', 'h', 'e', 'r', 0xC0, 12 + 1 + 6 + 8 + 5};
  EXPECT_NE(std::search(wire->begin(), wire->end(), tail_of_answer_name.begin(), tail_of_answer_name.end()),
            wire->end());
  auto back = decode_dns_message(*wire);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->questions[0].name, "My\\.Box._tervin._udp.LOCAL.");
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_EQ(first_label(back->questions[0].name), "My.Box");
  EXPECT_TRUE(name_equal(back->answers[0].name, "OTHER.local."));
  EXPECT_TRUE(std::get<TxtData>(back->answers[0].data).strings.empty());
  EXPECT_EQ(back->answers[1].name, ".");
  EXPECT_EQ(std::get<RawData>(back->answers[1].data).bytes, (Bytes{1, 2}));
}

Bytes header(int qd, int an) { return B().u({0, 0, 0x84, 0, 0, qd, an >> 8, an & 0xff, 0, 0, 0, 0}).b; }

Bytes with(Bytes head, const B& body) {
  head.insert(head.end(), body.b.begin(), body.b.end());
  return head;
}

TEST(DnsMessage, HostilePacketsFailWithAClearError) {
  B long_name;
  for (int i = 0; i < 5; ++i) long_name.label(std::string(60, 'x'));
  long_name.u({0, 0, 1, 0, 1});
  struct Case {
    const char* what;
    Bytes packet;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "shorter than a DNS header"},
      {"eleven bytes", Bytes(11, 0), "shorter than a DNS header"},
      {"pointer to itself", with(header(1, 0), B().u({0xC0, 12, 0, 1, 0, 1})), "does not point backwards"},
      {"pointer forwards", with(header(1, 0), B().u({0xC0, 20, 0, 1, 0, 1, 0, 0, 0})), "does not point backwards"},
      {"two-byte loop", with(header(1, 0), B().u({1, 'a', 0xC0, 12, 0, 1, 0, 1})), "does not point backwards"},
      {"pointer cut", with(header(1, 0), B().u({1, 'a', 1, 'b', 0xC0})), "pointer runs past the end"},
      {"label past end", with(header(1, 0), B().u({9, 'a', 'b', 0, 0, 0})), "label runs past the end"},
      {"name without end", with(header(1, 0), B().label("abc").u({0})), "question cut short"},
      {"unknown label type", with(header(1, 0), B().u({0x40, 0, 0, 1, 0, 1})), "unknown label type"},
      {"name over 255 bytes", with(header(1, 0), long_name), "longer than 255"},
      {"10000 answers claimed", with(header(0, 10000), B().u({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0})),
       "section counts exceed"},
      {"65535 answers claimed", with(header(0, 65535), B()), "section counts exceed"},
      {"rdata past end", with(header(0, 1), B().u({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3})),
       "record data runs past"},
      {"A of 5 bytes", with(header(0, 1), B().u({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})),
       "A record is not 4 bytes"},
      {"AAAA of 4 bytes", with(header(0, 1), B().u({0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})),
       "AAAA record is not 16 bytes"},
      {"TXT string past record", with(header(0, 1), B().u({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b', 0, 0})),
       "TXT string runs past"},
      {"PTR longer than its name",
       with(header(0, 1), B().u({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0})), "length does not match"},
      {"SRV cut short", with(header(0, 1), B().u({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0})), "SRV record cut short"},
      {"second answer missing", with(header(0, 2), B().u({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 0,
                                                           0, 0})),
       "record header cut short"},
  };
  for (const auto& c : cases) {
    auto m = decode_dns_message(c.packet);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().kind(), ErrorKind::Mdns) << c.what;
    EXPECT_NE(m.error().display().find(c.error), std::string::npos) << c.what << ": " << m.error().display();
  }

}

TEST(DnsMessage, PointerChainsAreBounded) {
  // Records whose names are pointers to the previous record's name: a chain
  // 100 deep is refused, one 10 deep reads.
  for (int depth : {10, 100}) {
    Bytes p = header(0, depth + 1);
    std::size_t prev = p.size();
    B first;
    first.label("a").u({0, 0, 99, 0, 1, 0, 0, 0, 1, 0, 0});
    p.insert(p.end(), first.b.begin(), first.b.end());
    for (int i = 0; i < depth; ++i) {
      const std::size_t here = p.size();
      p.insert(p.end(), {static_cast<std::uint8_t>(0xC0 | (prev >> 8)), static_cast<std::uint8_t>(prev & 0xff), 0, 99,
                         0, 1, 0, 0, 0, 1, 0, 0});
      prev = here;
    }
    // Each record's own name is one pointer; the chain only grows through
    // the names being pointers to pointers.
    auto m = decode_dns_message(p);
    if (depth <= 64) {
      ASSERT_TRUE(m) << m.error().display();
      EXPECT_EQ(m->answers.back().name, "a.");
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().display().find("too many compression pointers"), std::string::npos);
    }
  }
}

TEST(DnsMessage, UnwritableNamesAndTextsAreErrors) {
  struct Case {
    DnsMessage m;
    const char* error;
  };
  auto question = [](std::string name) {
    DnsMessage m;
    m.questions.push_back({std::move(name), dns_type::A, kClassIn, false});
    return m;
  };
  std::vector<Case> cases;
  cases.push_back({question(std::string(64, 'x') + ".local."), "label longer than 63"});
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'y') + ".";
  cases.push_back({question(long_name), "longer than 255"});
  cases.push_back({question("a..local."), "empty label"});
  DnsMessage txt;
  txt.answers.push_back({"a.local.", dns_type::TXT, kClassIn, false, 1, TxtData{{std::string(256, 'z')}}});
  cases.push_back({txt, "TXT string longer than 255"});
  for (const auto& c : cases) {
    auto w = encode_dns_message(c.m);
    ASSERT_FALSE(w) << c.error;
    EXPECT_NE(w.error().display().find(c.error), std::string::npos) << w.error().display();
  }
}

}  // namespace
}  // namespace tervin::discovery
