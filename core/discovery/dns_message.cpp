#include "discovery/dns_message.h"

#include <map>
#include <optional>

#include "text/ascii.h"

namespace tervin::discovery {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 255;  // wire form, including length bytes and the root
constexpr int kMaxPointerJumps = 64;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return p_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (remaining() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) | (std::uint32_t{p_[pos_ + 2]} << 8) |
        p_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return false;
    out = p_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // A possibly compressed name starting at the current position; the
  // position moves past the name's bytes in place (not past pointer targets).
  std::optional<std::string> name(std::string& err) {
    std::string out;
    std::size_t at = pos_;
    std::size_t wire_len = 1;
    bool jumped = false;
    int jumps = 0;
    // Every pointer must lead before the run of labels it ends: positions
    // then strictly fall from jump to jump, so no chain can loop.
    std::size_t limit = pos_;
    for (;;) {
      if (at >= p_.size()) {
        err = "name runs past the end of the packet";
        return std::nullopt;
      }
      const std::uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) {
          err = "compression pointer runs past the end of the packet";
          return std::nullopt;
        }
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[at + 1];
        if (target >= limit) {
          err = "compression pointer does not point backwards";
          return std::nullopt;
        }
        if (++jumps > kMaxPointerJumps) {
          err = "too many compression pointers in a name";
          return std::nullopt;
        }
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = limit = target;
        continue;
      }
      if ((len & 0xC0) != 0) {
        err = "unknown label type";
        return std::nullopt;
      }
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        if (out.empty()) out = ".";
        return out;
      }
      if (at + 1 + len > p_.size()) {
        err = "label runs past the end of the packet";
        return std::nullopt;
      }
      wire_len += 1 + len;
      if (wire_len > kMaxNameLength) {
        err = "name longer than 255 bytes";
        return std::nullopt;
      }
      out += escape_label(std::string_view(reinterpret_cast<const char*>(&p_[at + 1]), len));
      out += '.';
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

CoreError bad(std::string_view what) { return CoreError::mdns("bad DNS message: " + std::string(what)); }

Result<RecordData> read_rdata(Reader& r, std::uint16_t type, std::size_t rdlen) {
  const std::size_t end = r.pos() + rdlen;
  std::string err;
  auto must_end_here = [&](RecordData d) -> Result<RecordData> {
    if (r.pos() != end) return bad("record data length does not match its contents");
    return d;
  };
  switch (type) {
    case dns_type::PTR: {
      auto n = r.name(err);
      if (!n) return bad(err);
      return must_end_here(PtrData{std::move(*n)});
    }
    case dns_type::SRV: {
      SrvData s;
      if (!r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port)) return bad("SRV record cut short");
      auto n = r.name(err);
      if (!n) return bad(err);
      s.target = std::move(*n);
      return must_end_here(std::move(s));
    }
    case dns_type::TXT: {
      TxtData t;
      while (r.pos() < end) {
        std::uint8_t len = 0;
        std::span<const std::uint8_t> s;
        if (!r.u8(len) || r.pos() + len > end || !r.bytes(len, s)) return bad("TXT string runs past its record");
        if (len > 0) t.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      return RecordData(std::move(t));
    }
    case dns_type::A: {
      std::span<const std::uint8_t> s;
      if (rdlen != 4 || !r.bytes(4, s)) return bad("A record is not 4 bytes");
      AData a;
      std::copy(s.begin(), s.end(), a.addr.begin());
      return RecordData(a);
    }
    case dns_type::AAAA: {
      std::span<const std::uint8_t> s;
      if (rdlen != 16 || !r.bytes(16, s)) return bad("AAAA record is not 16 bytes");
      AaaaData a;
      std::copy(s.begin(), s.end(), a.addr.begin());
      return RecordData(a);
    }
    default: {
      std::span<const std::uint8_t> s;
      if (!r.bytes(rdlen, s)) return bad("record data runs past the end of the packet");
      return RecordData(RawData{std::vector<std::uint8_t>(s.begin(), s.end())});
    }
  }
}

Result<DnsRecord> read_record(Reader& r) {
  std::string err;
  auto n = r.name(err);
  if (!n) return bad(err);
  DnsRecord rec;
  rec.name = std::move(*n);
  std::uint16_t cls = 0, rdlen = 0;
  if (!r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) return bad("record header cut short");
  rec.cache_flush = (cls & kClassTopBit) != 0;
  rec.rclass = cls & ~kClassTopBit;
  if (rdlen > r.remaining()) return bad("record data runs past the end of the packet");
  auto d = read_rdata(r, rec.type, rdlen);
  if (!d) return std::move(d).error();
  rec.data = std::move(*d);
  return rec;
}

// Writes names with compression against the suffixes written so far.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }

  Result<void> name(std::string_view text) {
    std::vector<std::string> labels;
    std::string cur;
    bool esc = false;
    for (char c : text) {
      if (esc) {
        cur += c;
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '.') {
        if (cur.empty() && !(labels.empty() && text == ".")) return bad("empty label in name");
        if (!cur.empty()) labels.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) labels.push_back(std::move(cur));
    std::size_t wire = 1;
    for (const auto& l : labels) {
      if (l.size() > 63) return bad("label longer than 63 bytes");
      wire += 1 + l.size();
    }
    if (wire > kMaxNameLength) return bad("name longer than 255 bytes");
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::string key;
      for (std::size_t j = i; j < labels.size(); ++j) key += name_key(escape_label(labels[j])) + '.';
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return ok();
      }
      if (out.size() < 0x3FFF) suffixes_.emplace(std::move(key), static_cast<std::uint16_t>(out.size()));
      u8(static_cast<std::uint8_t>(labels[i].size()));
      out.insert(out.end(), labels[i].begin(), labels[i].end());
    }
    u8(0);
    return ok();
  }

  Result<void> record(const DnsRecord& rec) {
    if (auto r = name(rec.name); !r) return r;
    u16(rec.type);
    u16(static_cast<std::uint16_t>(rec.rclass | (rec.cache_flush ? kClassTopBit : 0)));
    u32(rec.ttl);
    const std::size_t len_at = out.size();
    u16(0);
    Result<void> res = std::visit(
        [&](const auto& d) -> Result<void> {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, PtrData>) {
            return name(d.target);
          } else if constexpr (std::is_same_v<T, SrvData>) {
            u16(d.priority);
            u16(d.weight);
            u16(d.port);
            return name(d.target);
          } else if constexpr (std::is_same_v<T, TxtData>) {
            if (d.strings.empty()) u8(0);  // an empty TXT record holds one empty string
            for (const auto& s : d.strings) {
              if (s.size() > 255) return bad("TXT string longer than 255 bytes");
              u8(static_cast<std::uint8_t>(s.size()));
              out.insert(out.end(), s.begin(), s.end());
            }
            return ok();
          } else if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
            out.insert(out.end(), d.addr.begin(), d.addr.end());
            return ok();
          } else {
            out.insert(out.end(), d.bytes.begin(), d.bytes.end());
            return ok();
          }
        },
        rec.data);
    if (!res) return res;
    const std::size_t len = out.size() - len_at - 2;
    if (len > 0xFFFF) return bad("record data longer than 65535 bytes");
    out[len_at] = static_cast<std::uint8_t>(len >> 8);
    out[len_at + 1] = static_cast<std::uint8_t>(len);
    return ok();
  }

 private:
  std::map<std::string, std::uint16_t> suffixes_;
};

}  // namespace

Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  DnsMessage m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return bad("shorter than a DNS header");
  // A question takes at least 5 bytes and a record 11: counts that cannot fit
  // are refused before anything is allocated for them.
  const std::size_t need = std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11;
  if (need > packet.size() - kHeaderSize) return bad("section counts exceed the packet");
  std::string err;
  m.questions.reserve(qd);
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto n = r.name(err);
    if (!n) return bad(err);
    DnsQuestion q;
    q.name = std::move(*n);
    std::uint16_t cls = 0;
    if (!r.u16(q.type) || !r.u16(cls)) return bad("question cut short");
    q.unicast_response = (cls & kClassTopBit) != 0;
    q.qclass = cls & ~kClassTopBit;
    m.questions.push_back(std::move(q));
  }
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    section->reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r);
      if (!rec) return std::move(rec).error();
      section->push_back(std::move(*rec));
    }
  }
  return m;
}

Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& msg) {
  if (msg.questions.size() > 0xFFFF || msg.answers.size() > 0xFFFF || msg.authorities.size() > 0xFFFF ||
      msg.additionals.size() > 0xFFFF)
    return bad("too many entries in a section");
  Writer w;
  w.out.reserve(512);
  w.u16(msg.id);
  w.u16(msg.flags);
  w.u16(static_cast<std::uint16_t>(msg.questions.size()));
  w.u16(static_cast<std::uint16_t>(msg.answers.size()));
  w.u16(static_cast<std::uint16_t>(msg.authorities.size()));
  w.u16(static_cast<std::uint16_t>(msg.additionals.size()));
  for (const auto& q : msg.questions) {
    if (auto r = w.name(q.name); !r) return std::move(r).error();
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.qclass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals})
    for (const auto& rec : *section)
      if (auto r = w.record(rec); !r) return std::move(r).error();
  return std::move(w.out);
}

bool name_equal(std::string_view a, std::string_view b) noexcept { return text::ascii_iequals(a, b); }

std::string name_key(std::string_view name) { return text::ascii_lower(name); }

std::string first_label(std::string_view name) {
  std::string out;
  bool esc = false;
  for (char c : name) {
    if (esc) {
      out += c;
      esc = false;
    } else if (c == '\\') {
      esc = true;
    } else if (c == '.') {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool same_data(const RecordData& a, const RecordData& b) noexcept {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, PtrData>) {
          return name_equal(x.target, y.target);
        } else if constexpr (std::is_same_v<T, SrvData>) {
          return x.priority == y.priority && x.weight == y.weight && x.port == y.port && name_equal(x.target, y.target);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          return x.strings == y.strings;
        } else if constexpr (std::is_same_v<T, RawData>) {
          return x.bytes == y.bytes;
        } else {
          return x.addr == y.addr;
        }
      },
      a);
}

}  // namespace tervin::discovery
