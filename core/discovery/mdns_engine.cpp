#include "discovery/mdns_engine.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>
#include <unordered_map>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "discovery/dns_message.h"
#include "log/log.h"
#include "wan/local_network.h"

namespace tervin::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

constexpr const char* kServicesName = "_services._dns-sd._udp.local.";
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
constexpr std::size_t kMaxBucketRecords = 256;
constexpr std::size_t kMaxPacket = 9000;
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kRescanEvery = std::chrono::seconds(3);
constexpr auto kMaxQueryInterval = std::chrono::seconds(60);
constexpr int kAnnouncements = 3;
// Unicast answers a second: questions with spoofed sources must not turn the
// responder into a reflector.
constexpr int kUnicastRepliesPerSecond = 64;

const asio::ip::address_v4 kGroup4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroup6 = asio::ip::make_address_v6("ff02::fb");

auto logger() { return log::get("tervin_core::discovery"); }

struct Iface {
  unsigned index = 0;
  std::string name;
  std::vector<asio::ip::address_v4> v4;
  std::vector<asio::ip::address_v6> v6;
  bool joined4 = false;
  bool joined6 = false;
};

struct CacheEntry {
  DnsRecord rec;
  Clock::time_point received;
  Clock::time_point expires;
};

struct Resolution {
  std::string host;
  std::uint16_t port = 0;
  std::vector<asio::ip::address> addresses;
  std::vector<std::string> txt;
  bool operator==(const Resolution&) const = default;
};

struct KnownInstance {
  std::string full_name;
  std::optional<Resolution> reported;
  Clock::time_point last_ask{};
};

struct Browse {
  std::string type;
  std::shared_ptr<MdnsEventQueue> queue;
  Clock::time_point next_query{};
  Clock::duration interval = std::chrono::seconds(1);
  std::map<std::string, KnownInstance> known;  // by name_key(full name)
};

struct OwnService {
  MdnsService svc;
  int announcements_left = kAnnouncements;
  Clock::time_point next_announce{};
};

std::string bucket_key(std::string_view name, std::uint16_t type) {
  return name_key(name) + '/' + std::to_string(type);
}

bool ends_with_name(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() + 1 && name[name.size() - suffix.size() - 1] == '.' &&
         name_equal(name.substr(name.size() - suffix.size()), suffix);
}

void set_reuse_port(udp::socket& s) {
  int one = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

}  // namespace

std::string MdnsService::full_name() const { return escape_label(instance) + "." + service_type; }

// ---------------------------------------------------------------- queue

void MdnsEventQueue::push(MdnsEvent e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (events_.size() >= kEventQueueCapacity) {
      ++dropped_;
      return;
    }
    events_.push_back(std::move(e));
  }
  cv_.notify_one();
}

std::optional<MdnsEvent> MdnsEventQueue::pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  MdnsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<MdnsEvent> MdnsEventQueue::pop_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  MdnsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void MdnsEventQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool MdnsEventQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::uint64_t MdnsEventQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// ---------------------------------------------------------------- engine

struct MdnsEngine::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<udp::socket> sock4;
  std::optional<udp::socket> sock6;
  asio::steady_timer timer{io};
  std::thread thread;

  std::array<std::uint8_t, kMaxPacket> buf4{};
  std::array<std::uint8_t, kMaxPacket> buf6{};
  udp::endpoint from4, from6;

  // Everything below is guarded by mu.
  std::mutex mu;
  bool stopped = false;
  std::vector<Iface> ifaces;
  Clock::time_point next_rescan{};
  std::map<std::string, OwnService> services;  // by name_key(full name)
  std::map<std::string, Browse> browses;       // by name_key(type)
  std::unordered_map<std::string, std::vector<CacheEntry>> cache;
  std::size_t cache_count = 0;
  std::map<std::string, Clock::time_point> last_multicast;  // own records, by bucket key
  std::uint64_t dropped_packets = 0;
  int unicast_budget = kUnicastRepliesPerSecond;
  Clock::time_point unicast_window{};

  // ---- interfaces

  void rescan_locked(Clock::time_point now) {
    next_rescan = now + kRescanEvery;
    std::vector<Iface> fresh;
    for (const auto& n : wan::enumerate_interface_nets()) {
      if (!n.up || !n.multicast || n.loopback || n.index == 0) continue;
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const Iface& f) { return f.index == n.index; });
      if (it == fresh.end()) {
        fresh.push_back(Iface{n.index, n.name, {}, {}, false, false});
        it = fresh.end() - 1;
      }
      if (n.addr.is_v4()) it->v4.push_back(n.addr.to_v4());
      if (n.addr.is_v6()) it->v6.push_back(n.addr.to_v6());
    }
    bool changed = fresh.size() != ifaces.size();
    for (auto& f : fresh) {
      auto old = std::find_if(ifaces.begin(), ifaces.end(), [&](const Iface& o) { return o.index == f.index; });
      if (old != ifaces.end()) {
        f.joined4 = old->joined4 && !f.v4.empty();
        f.joined6 = old->joined6;
        if (old->v4 != f.v4 || old->v6 != f.v6) changed = true;
      } else {
        changed = true;
      }
      asio::error_code ec;
      if (sock4 && !f.joined4 && !f.v4.empty()) {
        sock4->set_option(asio::ip::multicast::join_group(kGroup4, f.v4.front()), ec);
        f.joined4 = !ec || ec == asio::error::address_in_use;
        if (!f.joined4) logger()->debug("mDNS: joining 224.0.0.251 on {} failed: {}", f.name, ec.message());
      }
      if (sock6 && !f.joined6 && !f.v6.empty()) {
        sock6->set_option(asio::ip::multicast::join_group(kGroup6, f.index), ec);
        f.joined6 = !ec || ec == asio::error::address_in_use;
        if (!f.joined6) logger()->debug("mDNS: joining ff02::fb on {} failed: {}", f.name, ec.message());
      }
    }
    ifaces = std::move(fresh);
    if (changed) {
      // New or changed addresses are worth telling the network about.
      for (auto& [_, s] : services) {
        s.announcements_left = std::max(s.announcements_left, 2);
        s.next_announce = std::min(s.next_announce, now);
      }
    }
  }

  bool any_joined_locked() const {
    return std::any_of(ifaces.begin(), ifaces.end(), [](const Iface& f) { return f.joined4 || f.joined6; });
  }

  // ---- sending

  void send_multicast_locked(const DnsMessage& m) {
    auto wire = encode_dns_message(m);
    if (!wire) {
      logger()->debug("mDNS: message not sent: {}", wire.error().display());
      return;
    }
    for (const auto& f : ifaces) {
      asio::error_code ec;
      if (sock4 && f.joined4) {
        sock4->set_option(asio::ip::multicast::outbound_interface(f.v4.front()), ec);
        if (!ec) sock4->send_to(asio::buffer(*wire), udp::endpoint(kGroup4, kMdnsPort), 0, ec);
      }
      if (sock6 && f.joined6) {
        sock6->set_option(asio::ip::multicast::outbound_interface(f.index), ec);
        asio::ip::address_v6 group = kGroup6;
        group.scope_id(f.index);
        if (!ec) sock6->send_to(asio::buffer(*wire), udp::endpoint(group, kMdnsPort), 0, ec);
      }
    }
  }

  void send_unicast(const DnsMessage& m, const udp::endpoint& to) {
    const auto now = Clock::now();
    if (now - unicast_window >= std::chrono::seconds(1)) {
      unicast_window = now;
      unicast_budget = kUnicastRepliesPerSecond;
    }
    if (unicast_budget <= 0) return;
    --unicast_budget;
    auto wire = encode_dns_message(m);
    if (!wire) return;
    asio::error_code ec;
    if (to.address().is_v4() && sock4) sock4->send_to(asio::buffer(*wire), to, 0, ec);
    if (to.address().is_v6() && sock6) sock6->send_to(asio::buffer(*wire), to, 0, ec);
  }

  // ---- own records

  std::vector<DnsRecord> address_records_locked(const std::string& host, std::uint32_t ttl, bool v4, bool v6) const {
    std::vector<DnsRecord> out;
    for (const auto& f : ifaces) {
      if (v4)
        for (const auto& a : f.v4) out.push_back({host, dns_type::A, kClassIn, true, ttl, AData{a.to_bytes()}});
      if (v6)
        for (const auto& a : f.v6) out.push_back({host, dns_type::AAAA, kClassIn, true, ttl, AaaaData{a.to_bytes()}});
    }
    return out;
  }

  static DnsRecord ptr_record(const MdnsService& s, std::uint32_t ttl) {
    return {s.service_type, dns_type::PTR, kClassIn, false, ttl, PtrData{s.full_name()}};
  }
  static DnsRecord srv_record(const MdnsService& s, std::uint32_t ttl) {
    return {s.full_name(), dns_type::SRV, kClassIn, true, ttl, SrvData{0, 0, s.port, s.host}};
  }
  static DnsRecord txt_record(const MdnsService& s, std::uint32_t ttl) {
    return {s.full_name(), dns_type::TXT, kClassIn, true, ttl, TxtData{s.txt}};
  }

  DnsMessage announcement_locked(const MdnsService& s, bool goodbye) const {
    DnsMessage m;
    m.flags = kFlagResponse;
    m.answers.push_back(ptr_record(s, goodbye ? 0 : kOtherTtl));
    m.answers.push_back(srv_record(s, goodbye ? 0 : kHostTtl));
    m.answers.push_back(txt_record(s, goodbye ? 0 : kOtherTtl));
    for (auto& r : address_records_locked(s.host, goodbye ? 0 : kHostTtl, true, true))
      m.answers.push_back(std::move(r));
    return m;
  }

  // ---- responder

  void answer_query_locked(const DnsMessage& q, const udp::endpoint& from, Clock::time_point now) {
    std::vector<DnsRecord> answers, additionals;
    bool all_unicast = !q.questions.empty();
    auto add = [](std::vector<DnsRecord>& to, DnsRecord r) {
      for (const auto& x : to)
        if (x.type == r.type && name_equal(x.name, r.name) && same_data(x.data, r.data)) return;
      to.push_back(std::move(r));
    };
    for (const auto& question : q.questions) {
      bool matched = false;
      const bool any = question.type == dns_type::ANY;
      for (const auto& [_, own] : services) {
        const MdnsService& s = own.svc;
        if (name_equal(question.name, kServicesName) && (any || question.type == dns_type::PTR)) {
          add(answers, {kServicesName, dns_type::PTR, kClassIn, false, kOtherTtl, PtrData{s.service_type}});
          matched = true;
        }
        if (name_equal(question.name, s.service_type) && (any || question.type == dns_type::PTR)) {
          add(answers, ptr_record(s, kOtherTtl));
          add(additionals, srv_record(s, kHostTtl));
          add(additionals, txt_record(s, kOtherTtl));
          for (auto& r : address_records_locked(s.host, kHostTtl, true, true)) add(additionals, std::move(r));
          matched = true;
        }
        if (name_equal(question.name, s.full_name())) {
          if (any || question.type == dns_type::SRV) {
            add(answers, srv_record(s, kHostTtl));
            for (auto& r : address_records_locked(s.host, kHostTtl, true, true)) add(additionals, std::move(r));
            matched = true;
          }
          if (any || question.type == dns_type::TXT) {
            add(answers, txt_record(s, kOtherTtl));
            matched = true;
          }
        }
        if (name_equal(question.name, s.host)) {
          const bool a = any || question.type == dns_type::A, aaaa = any || question.type == dns_type::AAAA;
          if (a || aaaa) {
            for (auto& r : address_records_locked(s.host, kHostTtl, a, aaaa)) add(answers, std::move(r));
            matched = true;
          }
        }
      }
      if (matched && !question.unicast_response) all_unicast = false;
    }
    // Known-answer suppression: the asker already holds these for long enough.
    std::erase_if(answers, [&](const DnsRecord& r) {
      return std::any_of(q.answers.begin(), q.answers.end(), [&](const DnsRecord& k) {
        return k.type == r.type && name_equal(k.name, r.name) && same_data(k.data, r.data) && k.ttl >= r.ttl / 2;
      });
    });
    if (answers.empty()) return;
    std::erase_if(additionals, [&](const DnsRecord& r) {
      return std::any_of(answers.begin(), answers.end(), [&](const DnsRecord& a) {
        return a.type == r.type && name_equal(a.name, r.name) && same_data(a.data, r.data);
      });
    });

    DnsMessage reply;
    reply.flags = kFlagResponse;
    if (from.port() != kMdnsPort) {
      // A legacy querier: a plain DNS answer back to its port.
      reply.id = q.id;
      reply.questions = q.questions;
      for (auto& qq : reply.questions) qq.unicast_response = false;
      for (auto* sec : {&answers, &additionals})
        for (auto& r : *sec) {
          r.ttl = std::min<std::uint32_t>(r.ttl, 10);
          r.cache_flush = false;
        }
      reply.answers = std::move(answers);
      reply.additionals = std::move(additionals);
      send_unicast(reply, from);
      return;
    }
    if (all_unicast) {
      reply.answers = std::move(answers);
      reply.additionals = std::move(additionals);
      send_unicast(reply, from);
      return;
    }
    // A record goes out by multicast at most once a second.
    std::erase_if(answers, [&](const DnsRecord& r) {
      auto it = last_multicast.find(bucket_key(r.name, r.type));
      return it != last_multicast.end() && now - it->second < std::chrono::seconds(1);
    });
    if (answers.empty()) return;
    for (const auto& r : answers) last_multicast[bucket_key(r.name, r.type)] = now;
    reply.answers = std::move(answers);
    reply.additionals = std::move(additionals);
    send_multicast_locked(reply);
  }

  // ---- querier cache

  bool wanted_locked(const DnsRecord& r) const {
    for (const auto& [_, b] : browses) {
      if (r.type == dns_type::PTR && name_equal(r.name, b.type)) return true;
      if ((r.type == dns_type::SRV || r.type == dns_type::TXT) && ends_with_name(r.name, b.type)) return true;
    }
    if (r.type == dns_type::A || r.type == dns_type::AAAA) {
      // Addresses of hosts that a cached service points at.
      for (const auto& [_, entries] : cache)
        for (const auto& e : entries)
          if (auto* srv = std::get_if<SrvData>(&e.rec.data); srv && name_equal(srv->target, r.name)) return true;
    }
    return false;
  }

  void erase_soonest_expiring(std::vector<CacheEntry>& v) {
    auto it = std::min_element(v.begin(), v.end(),
                               [](const CacheEntry& a, const CacheEntry& b) { return a.expires < b.expires; });
    if (it != v.end()) {
      v.erase(it);
      --cache_count;
    }
  }

  void evict_one_locked() {
    std::vector<CacheEntry>* victim_bucket = nullptr;
    Clock::time_point soonest = Clock::time_point::max();
    for (auto& [_, v] : cache)
      for (const auto& e : v)
        if (e.expires < soonest) {
          soonest = e.expires;
          victim_bucket = &v;
        }
    if (victim_bucket) erase_soonest_expiring(*victim_bucket);
  }

  void cache_record_locked(const DnsRecord& r, Clock::time_point now) {
    const std::string key = bucket_key(r.name, r.type);
    auto& bucket = cache[key];
    auto same = std::find_if(bucket.begin(), bucket.end(),
                             [&](const CacheEntry& e) { return same_data(e.rec.data, r.data); });
    if (r.ttl == 0) {  // goodbye
      if (same != bucket.end()) {
        bucket.erase(same);
        --cache_count;
      }
      if (bucket.empty()) cache.erase(key);
      return;
    }
    if (r.cache_flush) {
      const auto before = bucket.size();
      std::erase_if(bucket, [&](const CacheEntry& e) {
        return !same_data(e.rec.data, r.data) && now - e.received > std::chrono::seconds(1);
      });
      cache_count -= before - bucket.size();
      same = std::find_if(bucket.begin(), bucket.end(),
                          [&](const CacheEntry& e) { return same_data(e.rec.data, r.data); });
    }
    const auto expires = now + std::chrono::seconds(r.ttl);
    if (same != bucket.end()) {
      same->rec.ttl = r.ttl;
      same->received = now;
      same->expires = expires;
      return;
    }
    if (bucket.size() >= kMaxBucketRecords) erase_soonest_expiring(bucket);
    if (cache_count >= kMaxCacheRecords) evict_one_locked();
    cache[key].push_back(CacheEntry{r, now, expires});
    ++cache_count;
  }

  void expire_locked(Clock::time_point now) {
    for (auto it = cache.begin(); it != cache.end();) {
      const auto before = it->second.size();
      std::erase_if(it->second, [&](const CacheEntry& e) { return e.expires <= now; });
      cache_count -= before - it->second.size();
      it = it->second.empty() ? cache.erase(it) : std::next(it);
    }
  }

  const std::vector<CacheEntry>* bucket_locked(std::string_view name, std::uint16_t type) const {
    auto it = cache.find(bucket_key(name, type));
    return it == cache.end() ? nullptr : &it->second;
  }

  void evaluate_locked(Browse& b, Clock::time_point now) {
    std::map<std::string, std::string> present;  // key -> full name
    if (const auto* ptrs = bucket_locked(b.type, dns_type::PTR))
      for (const auto& e : *ptrs) {
        const auto& target = std::get<PtrData>(e.rec.data).target;
        if (ends_with_name(target, b.type)) present.emplace(name_key(target), target);
      }
    for (auto it = b.known.begin(); it != b.known.end();) {
      if (present.count(it->first)) {
        ++it;
        continue;
      }
      MdnsEvent e;
      e.kind = MdnsEvent::Kind::ServiceRemoved;
      e.service_type = b.type;
      e.full_name = it->second.full_name;
      b.queue->push(std::move(e));
      it = b.known.erase(it);
    }
    for (const auto& [key, full] : present) {
      auto [it, inserted] = b.known.try_emplace(key, KnownInstance{full, std::nullopt, {}});
      if (inserted) {
        MdnsEvent e;
        e.kind = MdnsEvent::Kind::ServiceFound;
        e.service_type = b.type;
        e.full_name = full;
        b.queue->push(std::move(e));
      }
      KnownInstance& k = it->second;
      Resolution r;
      bool have_srv = false, have_txt = false;
      if (const auto* srvs = bucket_locked(full, dns_type::SRV); srvs && !srvs->empty()) {
        const auto& srv = std::get<SrvData>(srvs->back().rec.data);
        r.host = srv.target;
        r.port = srv.port;
        have_srv = true;
      }
      if (const auto* txts = bucket_locked(full, dns_type::TXT); txts && !txts->empty()) {
        r.txt = std::get<TxtData>(txts->back().rec.data).strings;
        have_txt = true;
      }
      if (have_srv) {
        if (const auto* as = bucket_locked(r.host, dns_type::A))
          for (const auto& e : *as) r.addresses.emplace_back(asio::ip::address_v4(std::get<AData>(e.rec.data).addr));
        if (const auto* as = bucket_locked(r.host, dns_type::AAAA))
          for (const auto& e : *as)
            r.addresses.emplace_back(asio::ip::address_v6(std::get<AaaaData>(e.rec.data).addr));
      }
      const bool complete = have_srv && have_txt && !r.addresses.empty();
      if (complete) {
        std::sort(r.addresses.begin(), r.addresses.end());
        if (k.reported != r) {
          k.reported = r;
          MdnsEvent e;
          e.kind = MdnsEvent::Kind::ServiceResolved;
          e.service_type = b.type;
          e.full_name = full;
          e.host = r.host;
          e.port = r.port;
          e.addresses = r.addresses;
          e.txt = r.txt;
          b.queue->push(std::move(e));
        }
      } else if (now - k.last_ask >= std::chrono::seconds(1)) {
        k.last_ask = now;
        DnsMessage q;
        if (!have_srv) q.questions.push_back({full, dns_type::SRV, kClassIn, false});
        if (!have_txt) q.questions.push_back({full, dns_type::TXT, kClassIn, false});
        if (have_srv) {
          q.questions.push_back({r.host, dns_type::A, kClassIn, false});
          q.questions.push_back({r.host, dns_type::AAAA, kClassIn, false});
        }
        send_multicast_locked(q);
      }
    }
  }

  void send_browse_query_locked(Browse& b, Clock::time_point now) {
    DnsMessage q;
    q.questions.push_back({b.type, dns_type::PTR, kClassIn, false});
    if (const auto* ptrs = bucket_locked(b.type, dns_type::PTR))
      for (const auto& e : *ptrs) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count();
        if (left > static_cast<long long>(e.rec.ttl / 2) && q.answers.size() < 32) {
          DnsRecord known = e.rec;
          known.ttl = static_cast<std::uint32_t>(left);
          known.cache_flush = false;
          q.answers.push_back(std::move(known));
        }
      }
    send_multicast_locked(q);
    b.next_query = now + b.interval;
    b.interval = std::min<Clock::duration>(b.interval * 2, kMaxQueryInterval);
  }

  // ---- the engine's thread

  void on_packet(std::span<const std::uint8_t> bytes, const udp::endpoint& from) {
    auto m = decode_dns_message(bytes);
    std::lock_guard lk(mu);
    if (stopped) return;
    if (!m) {
      ++dropped_packets;
      logger()->debug("mDNS: dropped a packet from {}: {}", from.address().to_string(), m.error().display());
      return;
    }
    const auto now = Clock::now();
    if (!m->is_response()) {
      if (!services.empty()) answer_query_locked(*m, from, now);
      return;
    }
    if (from.port() != kMdnsPort) return;  // responses come from the mDNS port only
    if (browses.empty()) return;
    for (const auto* sec : {&m->answers, &m->additionals})
      for (const auto& r : *sec)
        if ((r.type == dns_type::PTR || r.type == dns_type::SRV || r.type == dns_type::TXT ||
             r.type == dns_type::A || r.type == dns_type::AAAA) &&
            wanted_locked(r))
          cache_record_locked(r, now);
    for (auto& [_, b] : browses) evaluate_locked(b, now);
  }

  void receive4() {
    sock4->async_receive_from(asio::buffer(buf4), from4, [this](asio::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) on_packet(std::span<const std::uint8_t>(buf4.data(), n), from4);
      receive4();
    });
  }
  void receive6() {
    sock6->async_receive_from(asio::buffer(buf6), from6, [this](asio::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) on_packet(std::span<const std::uint8_t>(buf6.data(), n), from6);
      receive6();
    });
  }

  void run_due_locked(Clock::time_point now) {
    if (now >= next_rescan) rescan_locked(now);
    expire_locked(now);
    for (auto& [_, s] : services)
      if (s.announcements_left > 0 && now >= s.next_announce) {
        send_multicast_locked(announcement_locked(s.svc, false));
        --s.announcements_left;
        s.next_announce = now + std::chrono::seconds(1);
      }
    for (auto& [_, b] : browses) {
      if (now >= b.next_query) send_browse_query_locked(b, now);
      evaluate_locked(b, now);
    }
  }

  void tick() {
    timer.expires_after(kTick);
    timer.async_wait([this](asio::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lk(mu);
        if (stopped) return;
        run_due_locked(Clock::now());
      }
      tick();
    });
  }

  void wake() {
    asio::post(io, [this] {
      std::lock_guard lk(mu);
      if (!stopped) run_due_locked(Clock::now());
    });
  }
};

MdnsEngine::MdnsEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsEngine::~MdnsEngine() { shutdown(); }

Result<std::shared_ptr<MdnsEngine>> MdnsEngine::start() {
  auto impl = std::make_unique<Impl>();
  std::string failures;
  auto open = [&](std::optional<udp::socket>& slot, bool v6) {
    asio::error_code ec;
    udp::socket s(impl->io);
    s.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec && v6) s.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) set_reuse_port(s);
    if (!ec) s.bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v4::any()),
                                  kMdnsPort),
                    ec);
    if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) {
      if (!failures.empty()) failures += "; ";
      failures += std::string(v6 ? "IPv6" : "IPv4") + " port 5353: " + ec.message();
      return;
    }
    slot.emplace(std::move(s));
  };
  open(impl->sock4, false);
  open(impl->sock6, true);
  if (!impl->sock4 && !impl->sock6) return CoreError::mdns(failures);
  {
    std::lock_guard lk(impl->mu);
    impl->rescan_locked(Clock::now());
  }
  if (impl->sock4) impl->receive4();
  if (impl->sock6) impl->receive6();
  impl->tick();
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->io.run(); });
  } catch (const std::exception& e) {
    return CoreError::mdns(std::string("engine thread: ") + e.what());
  }
  return std::shared_ptr<MdnsEngine>(new MdnsEngine(std::move(impl)));
}

Result<void> MdnsEngine::register_service(MdnsService service) {
  if (service.instance.empty() || service.instance.size() > 63) return CoreError::mdns("invalid instance name");
  DnsMessage probe;
  probe.answers.push_back(Impl::ptr_record(service, 1));
  probe.answers.push_back(Impl::srv_record(service, 1));
  probe.answers.push_back(Impl::txt_record(service, 1));
  if (auto w = encode_dns_message(probe); !w) return std::move(w).error();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return CoreError::mdns("the mDNS engine has stopped");
    const std::string key = name_key(service.full_name());
    impl_->services[key] = OwnService{std::move(service), kAnnouncements, Clock::now()};
  }
  impl_->wake();
  return ok();
}

Result<std::shared_ptr<MdnsEventQueue>> MdnsEngine::browse(const std::string& service_type) {
  auto queue = std::make_shared<MdnsEventQueue>();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return CoreError::mdns("the mDNS engine has stopped");
    const auto now = Clock::now();
    // Interfaces are rescanned on the engine's thread only: the calling
    // thread may sit in another network namespace than the sockets.
    if (!impl_->any_joined_locked()) return CoreError::mdns("no interface has joined the mDNS group");
    const std::string key = name_key(service_type);
    if (auto old = impl_->browses.find(key); old != impl_->browses.end()) {
      MdnsEvent e;
      e.kind = MdnsEvent::Kind::SearchStopped;
      e.service_type = service_type;
      old->second.queue->push(std::move(e));
      old->second.queue->close();
      impl_->browses.erase(old);
    }
    MdnsEvent started;
    started.kind = MdnsEvent::Kind::SearchStarted;
    started.service_type = service_type;
    queue->push(std::move(started));
    Browse b;
    b.type = service_type;
    b.queue = queue;
    b.next_query = now;
    impl_->browses.emplace(key, std::move(b));
  }
  impl_->wake();
  return queue;
}

Result<void> MdnsEngine::stop_browse(const std::string& service_type) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->browses.find(name_key(service_type));
  if (it == impl_->browses.end()) return ok();
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::SearchStopped;
  e.service_type = service_type;
  it->second.queue->push(std::move(e));
  it->second.queue->close();
  impl_->browses.erase(it);
  // Records of types nobody browses any more are not kept.
  if (impl_->browses.empty()) {
    impl_->cache.clear();
    impl_->cache_count = 0;
  }
  return ok();
}

void MdnsEngine::shutdown() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.stopped) return;
    im.stopped = true;
  }
  im.work.reset();
  im.io.stop();
  if (im.thread.joinable()) {
    if (im.thread.get_id() == std::this_thread::get_id())
      im.thread.detach();
    else
      im.thread.join();
  }
  std::lock_guard lk(im.mu);
  for (const auto& [_, s] : im.services) im.send_multicast_locked(im.announcement_locked(s.svc, true));
  im.services.clear();
  for (auto& [_, b] : im.browses) {
    MdnsEvent e;
    e.kind = MdnsEvent::Kind::SearchStopped;
    e.service_type = b.type;
    b.queue->push(std::move(e));
    b.queue->close();
  }
  im.browses.clear();
  asio::error_code ec;
  if (im.sock4) im.sock4->close(ec);
  if (im.sock6) im.sock6->close(ec);
}

std::size_t MdnsEngine::cache_size_for_testing() {
  std::lock_guard lk(impl_->mu);
  return impl_->cache_count;
}

std::uint64_t MdnsEngine::dropped_packets_for_testing() {
  std::lock_guard lk(impl_->mu);
  return impl_->dropped_packets;
}

}  // namespace tervin::discovery
