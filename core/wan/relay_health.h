// Relay health probes: when the peer-to-peer endpoint is built, every
// configured relay is asked over HTTPS ("/healthz", then "/ping", then
// "/generate_204") at the same time as the STUN pre-probe runs; the relays
// that answer become the endpoint's relay list, fastest first. Never fails:
// an unreachable relay is only missing from the answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "wan/http_client.h"
#include "wan/relay_entry.h"
#include "wan/stun_probe.h"

namespace tervin::wan {

inline constexpr std::array<std::string_view, 3> kRelayHealthPaths = {"/healthz", "/ping", "/generate_204"};
inline constexpr std::chrono::milliseconds kRelayProbeTotal{3500};
inline constexpr std::chrono::milliseconds kRelayProbeConnect{2500};

struct HealthProbeResult {
  std::uint64_t rtt_ms = 0;  // of the request that succeeded
  std::size_t index = 0;     // in the input list
  RelayEntry entry;
};

// The entries by round-trip time, ties by list index.
std::vector<RelayEntry> rank_health_results(std::vector<HealthProbeResult> results);

// The settings of the one client all probes of a round share: 3.5 s in
// total, 2.5 s to connect, the product user agent, no redirects,
// verification off only when allowed, the built-in origin CA trusted when
// every URL is a built-in IP server.
HttpClientSettings relay_probe_client_settings(std::span<const std::string> relay_urls, bool allow_insecure_tls);

// The first health path answering 2xx gives the result (the body is not
// read); nothing when all three fail.
asio::awaitable<std::optional<HealthProbeResult>> probe_endpoint_health(HttpClient client, std::string relay_url,
                                                                        std::size_t index, std::string relay_token);

// Every relay probed in parallel; the entries of those that answered,
// by round-trip time, ties by list order. When the probe client cannot be
// built, every relay unprobed in list order.
asio::awaitable<std::vector<RelayEntry>> endpoint_health_join(std::vector<std::string> relay_urls,
                                                              bool allow_insecure_tls, std::string relay_token);

// The STUN pre-probe and the health probes together; returns when both are done.
asio::awaitable<std::pair<StunObservation, std::vector<RelayEntry>>> endpoint_build_join(
    std::uint16_t stun_port, std::vector<std::string> relay_urls, bool allow_insecure_tls, std::string relay_token);

}  // namespace tervin::wan
