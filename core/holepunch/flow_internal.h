// Small helpers the hole-punch flows share. Not part of the module's interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "holepunch/signal.h"
#include "log/log.h"

namespace tervin::holepunch::detail {

std::shared_ptr<spdlog::logger> log();
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
// A UDP socket bound to `at`, or none.
std::optional<asio::ip::udp::socket> bind_udp(asio::io_context& io, const asio::ip::udp::endpoint& at);
// PunchAck or PunchAbort of `stage`: every field but kind, stage and nonce empty.
Signal ack_or_abort(tervin::v1::HolePunchKind kind, std::uint32_t stage, std::uint64_t nonce);

}  // namespace tervin::holepunch::detail
