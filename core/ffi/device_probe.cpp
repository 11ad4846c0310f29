#include "ffi/device_probe.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/task.h"
#include "connect/plain_connect.h"
#include "ffi/c_text.h"
#include "ffi/json_out.h"
#include "ffi/runtime_handle.h"
#include "identity/codes.h"
#include "identity/ticket.h"
#include "log/log.h"
#include "text/json.h"
#include "text/utf8.h"
#include "transport/auth_proof.h"
#include "wan/address_rules.h"
#include "wan/local_network.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::ffi {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kBatchLimit = 6500ms;
constexpr auto kOverlayLimit = 3000ms;
constexpr std::size_t kOverlayPermits = 8;

// The wire form: texts that read null as empty, peer_hint and the required
// fingerprint that refuse null.
struct QueryJson {
  std::optional<std::string> id;
  std::optional<std::string> target;
  std::optional<std::string> pin;
  std::optional<std::string> endpoint_id;
  text::LinkMode mode = text::LinkMode::Automatic;
  std::uint16_t port = 0;
  std::string peer_hint;
  std::string cert_fingerprint;
};

inline auto json_record(text::RecordTag<QueryJson>) {
  using Q = QueryJson;
  return text::record<Q>("DeviceProbeQuery", text::field("id", &Q::id), text::field("target", &Q::target),
                         text::field("pin", &Q::pin), text::field("endpoint_id", &Q::endpoint_id),
                         text::field("mode", &Q::mode), text::field("port", &Q::port),
                         text::field("peer_hint", &Q::peer_hint),
                         text::required_field("cert_fingerprint", &Q::cert_fingerprint));
}

DeviceProbeResult offline(const std::string& id) { return {id, false, "offline", ""}; }

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

bool is_port_text(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v <= 65535;
}

bool target_names_address(std::string_view target, const asio::ip::address& addr) {
  const std::string text = addr.to_string();
  if (target == text) return true;
  return target.size() > text.size() + 1 && target.substr(0, text.size()) == text && target[text.size()] == ':' &&
         is_port_text(target.substr(text.size() + 1));
}

const discovery::DiscoveredPeer* lan_match(const std::vector<discovery::DiscoveredPeer>& lan,
                                           const std::string& target, const std::string& code, text::LinkMode mode) {
  const bool native_only = mode == text::LinkMode::Quenlor;
  for (const auto& p : lan) {
    if (p.addresses.empty()) continue;
    auto usable = [&](const asio::ip::address& a) { return !native_only || !wan::is_tailscale_addr(a); };
    if (native_only && std::none_of(p.addresses.begin(), p.addresses.end(), usable)) continue;
    if (target == p.device_id) return &p;
    if (!code.empty() && code == p.device_code) return &p;
    for (const auto& a : p.addresses)
      if (usable(a) && target_names_address(target, a)) return &p;
  }
  return nullptr;
}

bool is_endpoint_id(std::string_view text) {
  if (text.size() == 64) {
    std::string lower(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return transport::parse_public_key_text(lower).has_value();
  }
  return text.size() == 52 && transport::parse_public_key_text(text).has_value();
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<identity::TrustedPeer> trusted(const identity::DeviceIdentity& id, std::string_view text) {
  if (text.empty()) return std::nullopt;
  return identity::find_trusted_peer(id, text);
}

// The overlay-mode probe of one query.
asio::awaitable<DeviceProbeResult> device_probe(identity::DeviceIdentity snapshot, DeviceProbeQuery q) {
  DeviceProbeResult result = offline(q.id);
  auto target = overlay_probe_target(trimmed(q.target), q.port == 0 ? kDefaultOverlayPort : q.port);
  if (!target) co_return result;
  connect::ConnectRequest req;
  req.expected_fingerprint = overlay_expected_fingerprint(snapshot, q, target->address());
  req.target = *target;
  req.identity = std::move(snapshot);
  req.access_code = q.pin;
  req.diagnostic_only = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, kOverlayLimit);
  auto raced = co_await (connect::connect_direct_and_handshake(std::move(req)) ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() != 0) co_return result;
  auto& outcome = std::get<0>(raced);
  if (!outcome) co_return result;
  if (outcome->handshake.started.session) transport::close_session(*outcome->handshake.started.session);
  co_return DeviceProbeResult{q.id, true, "tailscale", outcome->handshake.ack.device_name()};
}

// Overlay probes share a list; each of at most eight workers takes the next.
struct OverlayWork {
  std::mutex mu;
  std::vector<DeviceProbeQuery> queries;
  std::size_t next = 0;
  std::optional<DeviceProbeQuery> take() {
    std::lock_guard lk(mu);
    if (next >= queries.size()) return std::nullopt;
    return queries[next++];
  }
};

asio::awaitable<void> overlay_worker(identity::DeviceIdentity snapshot, std::shared_ptr<OverlayWork> work,
                                     async::Sender<DeviceProbeResult> out) {
  while (auto q = work->take()) {
    auto r = co_await device_probe(snapshot, std::move(*q));
    out.try_send(std::move(r));
  }
}

void deliver(TextCallback cb, void* user_data, const std::vector<DeviceProbeResult>& results) {
  auto text = probe_results_json(results);
  if (!text || !cb) return;
  if (text->find('\0') != std::string::npos) return;
  cb(user_data, text->c_str());
}

}  // namespace

std::optional<std::vector<DeviceProbeQuery>> read_probe_queries(std::string_view json) {
  auto parsed = text::read_json<std::vector<QueryJson>>(json);
  if (!parsed) return std::nullopt;
  std::vector<DeviceProbeQuery> out;
  out.reserve(parsed->size());
  for (const auto& q : *parsed)
    out.push_back(DeviceProbeQuery{q.id.value_or(""), q.target.value_or(""), q.pin.value_or(""),
                                   q.endpoint_id.value_or(""), q.mode, q.port, q.peer_hint, q.cert_fingerprint});
  return out;
}

std::optional<std::string> probe_results_json(const std::vector<DeviceProbeResult>& results) {
  JsonOut out;
  out.begin_array();
  for (const auto& r : results) {
    out.begin_object();
    out.key("id").str(r.id);
    out.key("online").boolean(r.online);
    out.key("via").str(r.via);
    out.key("remote_name").str(r.remote_name);
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

ProbePlan plan_device_probes(const std::vector<DeviceProbeQuery>& queries,
                             const std::vector<discovery::DiscoveredPeer>& lan,
                             const identity::DeviceIdentity& identity, std::string_view coord_url) {
  ProbePlan plan;
  for (const auto& q : queries) {
    const std::string target = trimmed(q.target);
    if (q.mode == text::LinkMode::Tailscale) {
      plan.overlay.push_back(q);
      continue;
    }
    std::string code;
    if (identity::is_ticket_link(target)) {
      if (auto t = identity::parse_ticket(target)) code = identity::digits_only(t->device_code);
    } else {
      code = identity::digits_only(target);
    }
    if (const auto* p = lan_match(lan, target, code, q.mode)) {
      plan.immediate.push_back({q.id, true, "lan", p->device_name});
      continue;
    }
    std::string endpoint = trimmed(q.endpoint_id);
    if (!is_endpoint_id(endpoint)) {
      auto peer = trusted(identity, code.size() == 9 ? std::string_view(code) : std::string_view(target));
      if (!peer) peer = trusted(identity, q.peer_hint);
      endpoint = peer ? peer->endpoint_id : std::string();
    }
    if (!endpoint.empty()) {
      if (!coord_url.empty())
        plan.batch.push_back({q.id, endpoint, code, ""});
      else
        plan.immediate.push_back(offline(q.id));
      continue;
    }
    if (code.size() == 9 && !text::trim_unicode(q.pin).empty()) {
      const std::string proof = wan::make_pin_proof(code, q.pin);
      if (!coord_url.empty() && !proof.empty()) {
        plan.batch.push_back({q.id, "", code, proof});
        continue;
      }
    }
    plan.immediate.push_back(offline(q.id));
  }
  return plan;
}

Result<asio::ip::udp::endpoint> overlay_probe_target(std::string_view text_in, std::uint16_t default_port) {
  const std::string text = trimmed(text_in);
  const auto invalid = [] { return CoreError::wan("invalid tailscale address"); };
  asio::error_code ec;
  asio::ip::address addr = asio::ip::make_address(text, ec);
  std::uint16_t port = default_port;
  if (ec) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || !is_port_text(std::string_view(text).substr(colon + 1))) return invalid();
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      addr = asio::ip::make_address_v6(host, ec);
    } else {
      addr = asio::ip::make_address_v4(host, ec);
    }
    if (ec) return invalid();
    port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)));
  }
  if (port == 0) return invalid();
  addr = wan::unmapped(addr);
  if (!wan::is_tailscale_addr(addr)) return invalid();
  const auto own = wan::tailscale_addresses();
  if (own.empty()) return CoreError::wan("tailscale unavailable");
  const asio::ip::udp::endpoint target(addr, port);
  const auto source = wan::routed_source_addr(target);
  if (!source || std::find(own.begin(), own.end(), *source) == own.end())
    return CoreError::wan("tailscale unavailable");
  return target;
}

std::optional<std::string> overlay_expected_fingerprint(const identity::DeviceIdentity& identity,
                                                        const DeviceProbeQuery& query,
                                                        const asio::ip::address& remote) {
  std::optional<identity::TrustedPeer> peer = trusted(identity, query.peer_hint);
  if (!peer) {
    const std::string ip = remote.to_string();
    for (const auto& [_, p] : identity.trusted_peers)
      if (!p.last_tailscale_ip.empty() && p.last_tailscale_ip == ip) {
        peer = p;
        break;
      }
  }
  if (peer && !peer->cert_fingerprint.empty()) return peer->cert_fingerprint;
  std::string fp = trimmed(query.cert_fingerprint);
  if (!is_hex64(fp)) return std::nullopt;
  for (char& c : fp)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return fp;
}

asio::awaitable<void> probe_devices_online_task(identity::DeviceIdentity snapshot,
                                                std::vector<DeviceProbeQuery> queries,
                                                std::vector<discovery::DiscoveredPeer> lan, TextCallback callback,
                                                void* user_data) {
  const std::string url = trimmed(snapshot.wan_config.coord_url);
  const bool insecure = snapshot.wan_config.allow_insecure_tls;
  ProbePlan plan = plan_device_probes(queries, lan, snapshot, url);
  std::vector<DeviceProbeResult> results = std::move(plan.immediate);
  results.reserve(queries.size());

  // Overlay probes start now and run while the batch lookup is in flight.
  std::optional<async::Receiver<DeviceProbeResult>> overlay_results;
  if (!plan.overlay.empty()) {
    auto [tx, rx] = async::make_channel<DeviceProbeResult>(plan.overlay.size());
    overlay_results.emplace(std::move(rx));
    auto work = std::make_shared<OverlayWork>();
    work->queries = std::move(plan.overlay);
    const std::size_t workers = std::min(kOverlayPermits, work->queries.size());
    for (std::size_t i = 0; i < workers; ++i) async::spawn(overlay_worker(snapshot, work, tx)).detach();
  }

  if (!plan.batch.empty()) {
    std::map<std::string, wan::BatchProbeResultItem> found;
    asio::steady_timer timer(co_await asio::this_coro::executor, kBatchLimit);
    auto raced = co_await (wan::coord_resolve_batch(url, plan.batch, insecure) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0 && std::get<0>(raced)) found = std::move(*std::get<0>(raced));
    for (const auto& item : plan.batch) {
      auto it = found.find(item.id);
      if (it != found.end() && it->second.found && it->second.online)
        results.push_back({item.id, true, "wan", it->second.device_name});
      else
        results.push_back(offline(item.id));
    }
  }

  if (overlay_results)
    while (auto r = co_await overlay_results->recv()) results.push_back(std::move(*r));
  deliver(callback, user_data, results);
}

}  // namespace tervin::ffi

extern "C" {

TERVIN_API int32_t tervin_probe_devices_online(RuntimeHandle* runtime, const char* queries_json,
                                               TextCallback callback, void* user_data) {
  using namespace tervin;
  if (!runtime || !queries_json) return -1;
  try {
    auto text = ffi::utf8_arg(queries_json);
    if (!text) return -2;
    auto queries = ffi::read_probe_queries(*text);
    if (!queries) return -3;
    identity::DeviceIdentity snapshot = ffi::settings_snapshot(*runtime);
    std::vector<discovery::DiscoveredPeer> lan;
    {
      auto g = runtime->lan_discovery->lock();
      if (!g.poisoned() && *g) lan = discovery::list_discovered_peers(**g);
    }
    async::spawn(ffi::probe_devices_online_task(std::move(snapshot), std::move(*queries), std::move(lan), callback,
                                                user_data))
        .detach();
    return 0;
  } catch (...) {
    return -99;
  }
}

}  // extern "C"
