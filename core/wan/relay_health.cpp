#include "wan/relay_health.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "async/task.h"
#include "wan/https_url.h"
#include "wan/origin_ca.h"
#include "wan/server_trust.h"

namespace tervin::wan {

using namespace asio::experimental::awaitable_operators;

namespace {

std::string health_base(const std::string& relay_url) {
  auto parsed = parse_https_url(relay_url);
  std::string base = parsed ? parsed->serialize() : relay_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::vector<RelayEntry> rank_health_results(std::vector<HealthProbeResult> results) {
  std::sort(results.begin(), results.end(), [](const HealthProbeResult& a, const HealthProbeResult& b) {
    return a.rtt_ms != b.rtt_ms ? a.rtt_ms < b.rtt_ms : a.index < b.index;
  });
  std::vector<RelayEntry> out;
  for (auto& r : results) out.push_back(std::move(r.entry));
  return out;
}

HttpClientSettings relay_probe_client_settings(std::span<const std::string> relay_urls, bool allow_insecure_tls) {
  HttpClientSettings s;
  s.total_timeout = kRelayProbeTotal;
  s.connect_timeout = kRelayProbeConnect;
  s.user_agent = std::string(kHttpUserAgent);
  s.accept_invalid_certs = allow_insecure_tls;
  const bool all_builtin =
      std::all_of(relay_urls.begin(), relay_urls.end(), [](const std::string& u) { return is_builtin_ip_server(u); });
  return add_builtin_origin_ca(std::move(s), all_builtin);
}

asio::awaitable<std::optional<HealthProbeResult>> probe_endpoint_health(HttpClient client, std::string relay_url,
                                                                        std::size_t index, std::string relay_token) {
  const std::string base = health_base(relay_url);
  for (std::string_view path : kRelayHealthPaths) {
    HttpRequest req;
    req.url = base + std::string(path);
    const auto start = std::chrono::steady_clock::now();
    HttpOutcome out = co_await client.send(std::move(req));
    const auto* r = std::get_if<HttpResponse>(&out);
    if (!r || r->status < 200 || r->status > 299) continue;
    HealthProbeResult res;
    res.rtt_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    res.index = index;
    res.entry = detect_cloudflare_front(relay_url, &r->headers, relay_token);
    co_return res;
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<RelayEntry>> endpoint_health_join(std::vector<std::string> relay_urls,
                                                              bool allow_insecure_tls, std::string relay_token) {
  std::vector<RelayEntry> out;
  if (relay_urls.empty()) co_return out;
  HttpClientSettings settings = relay_probe_client_settings(relay_urls, allow_insecure_tls);
  if (settings.trust_origin_ca && !builtin_origin_ca_roots()) {
    // No usable client: hand every relay on unprobed.
    for (const auto& url : relay_urls) out.push_back(detect_cloudflare_front(url, nullptr, relay_token));
    co_return out;
  }
  const HttpClient client(std::move(settings));

  // One task per relay, all at once, awaited in list order. Leaving early
  // (the caller gave up) drops the tasks, which aborts their requests.
  std::vector<async::Task<std::optional<HealthProbeResult>>> tasks;
  tasks.reserve(relay_urls.size());
  for (std::size_t i = 0; i < relay_urls.size(); ++i) {
    tasks.push_back(async::spawn(probe_endpoint_health(client, relay_urls[i], i, relay_token)));
  }
  std::vector<std::optional<HealthProbeResult>> answers;
  for (auto& t : tasks) answers.push_back(co_await t.join());
  std::vector<HealthProbeResult> kept;
  for (auto& a : answers) {
    if (a) kept.push_back(std::move(*a));
  }
  co_return rank_health_results(std::move(kept));
}

asio::awaitable<std::pair<StunObservation, std::vector<RelayEntry>>> endpoint_build_join(
    std::uint16_t stun_port, std::vector<std::string> relay_urls, bool allow_insecure_tls, std::string relay_token) {
  auto [obs, relays] = co_await (stun_pre_probe(stun_port) &&
                                 endpoint_health_join(std::move(relay_urls), allow_insecure_tls, std::move(relay_token)));
  co_return std::pair{std::move(obs), std::move(relays)};
}

}  // namespace tervin::wan
