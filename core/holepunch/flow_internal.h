// Small helpers the hole-punch flows share. Not part of the module's interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "holepunch/punch.h"
#include "holepunch/signal.h"
#include "log/log.h"

namespace tervin::holepunch::detail {

std::shared_ptr<spdlog::logger> log();
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
// A UDP socket bound to `at`, or none.
std::optional<asio::ip::udp::socket> bind_udp(asio::io_context& io, const asio::ip::udp::endpoint& at);
// The stage-1 sockets of either side: an IPv6 one on the machine's global
// address when it has one (its address text in `own_v6`), and an IPv4 one
// on any address. A socket that cannot be bound is absent.
struct Stage1Sockets {
  std::optional<asio::ip::udp::socket> v6;
  std::vector<std::string> own_v6;
  std::optional<asio::ip::udp::socket> v4;
};
Stage1Sockets bind_stage1_sockets(asio::io_context& io);
// PunchAck or PunchAbort of `stage`: every field but kind, stage and nonce empty.
Signal ack_or_abort(tervin::v1::HolePunchKind kind, std::uint32_t stage, std::uint64_t nonce);

// Stage 2 as either side runs it. The sprayer announces its port count.
inline constexpr std::uint32_t kSprayPorts = 384;
// The spraying side: after its pause, sprays the peer's likely ports from
// `socket`; at most one hit.
asio::awaitable<std::vector<PunchHit>> stage2_spray(asio::ip::udp::socket socket,
                                                    std::vector<asio::ip::udp::endpoint> targets, PunchKey key,
                                                    std::uint64_t nonce);
// The many-sockets side: every socket the peer's spray reached within
// moments of the first.
asio::awaitable<std::vector<PunchHit>> stage2_many_sockets(std::vector<asio::ip::udp::endpoint> targets,
                                                           PunchKey key, std::uint64_t nonce);

}  // namespace tervin::holepunch::detail
