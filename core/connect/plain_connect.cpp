#include "connect/plain_connect.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connect/connect_result.h"
#include "identity/codes.h"
#include "identity/config.h"
#include "quic/plain.h"
#include "text/utf8.h"
#include "wan/address_rules.h"

namespace tervin::connect {

using namespace asio::experimental::awaitable_operators;

namespace {

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_target_addrs(std::string host_in, std::uint16_t port) {
  const std::string host(text::trim_unicode(host_in));
  if (auto ip = parse_ip(host)) co_return asio::ip::udp::endpoint(*ip, port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (auto ip = parse_ip(std::string_view(host).substr(1, host.size() - 2)))
      co_return asio::ip::udp::endpoint(*ip, port);
  }
  const std::string host_port = host + ":" + std::to_string(port);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  std::error_code ec;
  const std::string service = std::to_string(port);
  auto answer = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return CoreError::wan("DNS resolve failed for " + host_port + ": " + ec.message());
  std::vector<asio::ip::udp::endpoint> addrs;
  for (const auto& e : answer) addrs.push_back(e.endpoint());
  if (addrs.empty()) co_return CoreError::wan("no IP addresses resolved for " + host);
  std::stable_partition(addrs.begin(), addrs.end(), [](const auto& e) { return e.address().is_v6(); });
  co_return addrs.front();
}

asio::awaitable<Result<ConnectOutcome>> connect_direct_and_handshake(ConnectRequest request) {
  auto dial = quic::bind_quic_client(request.expected_fingerprint, request.target);
  auto client = co_await std::move(dial);
  if (!client) co_return std::move(client).error();
  std::optional<std::string> fingerprint = client->fingerprint;
  std::optional<transport::ConnectionBackend> pending = transport::ConnectionBackend::plain(client->connection);
  client->connection = quic::Connection();  // the handshake's guard is now the only owner
  transport::HandshakeIdentity hid = transport::handshake_identity(request.identity);
  auto handshake = transport::client_handshake(pending, std::move(hid), std::move(request.access_code),
                                               request.diagnostic_only, false, std::move(request.config));
  auto hs = co_await std::move(handshake);
  if (!hs) co_return std::move(hs).error();
  co_return ConnectOutcome{std::move(*hs), std::move(fingerprint)};
}

asio::awaitable<Result<ConnectOutcome>> connect_client_session(std::optional<std::string> expected_fingerprint,
                                                               asio::ip::udp::endpoint target,
                                                               identity::DeviceIdentity identity,
                                                               std::string access_code,
                                                               transport::SessionConfig config) {
  ConnectRequest request;
  request.expected_fingerprint = std::move(expected_fingerprint);
  request.target = target;
  request.identity = std::move(identity);
  request.access_code = std::move(access_code);
  request.diagnostic_only = false;
  request.config = std::move(config);
  auto op = connect_direct_and_handshake(std::move(request));
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<Result<ConnectOutcome>>> connect_direct_candidate(
    std::optional<std::string> expected_fingerprint, asio::ip::udp::endpoint target, identity::DeviceIdentity identity,
    std::string access_code, std::chrono::milliseconds limit, transport::SessionConfig config) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto op = connect_client_session(std::move(expected_fingerprint), target, std::move(identity),
                                   std::move(access_code), std::move(config));
  auto raced = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<Result<ConnectOutcome>>(std::move(std::get<0>(raced)));
}

bool is_ticket_or_device_code(std::string_view trimmed) {
  if (identity::is_ticket_link(trimmed)) return true;
  if (identity::digits_only(trimmed).size() != 9) return false;
  // An address is never a device code, whatever its digits.
  if (parse_ip(trimmed)) return false;
  if (auto colon = trimmed.rfind(':'); colon != std::string_view::npos && parse_ip(trimmed.substr(0, colon)))
    return false;
  return true;
}

std::optional<std::string> stored_fingerprint_for(const identity::DeviceIdentity& identity,
                                                  std::string_view last_ticket) {
  const identity::TrustedPeer* best = nullptr;
  for (const auto& [id, peer] : identity.trusted_peers) {
    if (peer.last_ticket != last_ticket || peer.cert_fingerprint.empty()) continue;
    if (!best || peer.last_connected_ms > best->last_connected_ms) best = &peer;
  }
  if (!best) return std::nullopt;
  return best->cert_fingerprint;
}

identity::TrustedPeer plain_address_peer_record(const identity::DeviceIdentity& identity,
                                                const tervin::v1::HelloAck& ack,
                                                const std::optional<std::string>& fingerprint,
                                                const std::optional<std::string>& host_key,
                                                std::string_view host, std::uint16_t port,
                                                const asio::ip::udp::endpoint& dialled, std::uint64_t now_ms,
                                                std::uint8_t mode, std::string_view options_device_code) {
  const identity::TrustedPeer* stored = nullptr;
  if (auto it = identity.trusted_peers.find(ack.device_id()); it != identity.trusted_peers.end()) stored = &it->second;
  HostFacts facts{ack.device_id(), ack.device_name(), fingerprint, host_key};
  return address_peer_record(stored, facts, mode, options_device_code, dialled, host, port, now_ms);
}

asio::awaitable<void> connect_address_task(AddressConnect in) {
  auto emit = [&](const std::string& text) {
    if (in.status && (!in.is_current || in.is_current())) in.status(text);
  };
  emit("正在解析目标地址 " + in.host + ":" + std::to_string(in.port) + "...");
  auto resolving = resolve_target_addrs(in.host, in.port);
  auto addr = co_await std::move(resolving);
  if (!addr) {
    emit("connect failed: " + addr.error().display());
    co_return;
  }
  emit("正在向 " + wan::socket_addr_text(*addr) + " 发起 QUIC 加密握手与身份验证...");

  std::optional<identity::DeviceIdentity> snapshot = in.identity.snapshot ? in.identity.snapshot() : std::nullopt;
  if (!snapshot) co_return;
  // A host we reached here before is held to the certificate it showed then.
  std::optional<std::string> pin = stored_fingerprint_for(*snapshot, in.host + ":" + std::to_string(in.port));

  auto connecting =
      connect_direct_candidate(std::move(pin), *addr, std::move(*snapshot), in.access_code, in.limit, in.config);
  auto result = co_await std::move(connecting);
  if (!result) {
    emit("connect failed: " + CoreError::wan("direct connection timed out").display());
    co_return;
  }
  if (!*result) {
    emit("connect failed: " + result->error().display());
    co_return;
  }
  ConnectOutcome out = std::move(**result);
  if (in.is_current && !in.is_current()) {
    transport::close_session(*out.handshake.started.session);
    co_return;
  }
  if (in.identity.with_lock) {
    in.identity.with_lock([&](identity::DeviceIdentity& d) {
      auto record = plain_address_peer_record(d, out.handshake.ack, out.fingerprint, out.handshake.host_key, in.host,
                                              in.port, *addr, identity::now_unix_ms(), in.mode,
                                              in.options_device_code);
      (void)identity::upsert_trusted_peer(d, std::move(record));
    });
  }
  std::string connected = "connected to host: " + out.handshake.ack.device_name();
  if (in.install) in.install(std::move(out.handshake.started), std::move(connected), "disconnected from host");
}

}  // namespace tervin::connect
