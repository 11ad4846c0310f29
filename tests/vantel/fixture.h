// Test fixtures of the peer-to-peer layer: a real relay process with a
// certificate of a test CA, endpoint settings that trust it, and a way to run
// coroutines on the shared runtime.
#pragma once

#include <chrono>
#include <thread>
#include <type_traits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "servers/test_pki.h"
#include "support/netns_lab.h"
#include "vantel/vantel.h"

namespace tervin::vantel::testing {

// Runs `a` on the shared runtime; throws if it has not finished in `limit`.
template <typename T>
  requires(!std::is_void_v<T>)
T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(
      async::new_strand(),
      [a = std::move(a), limit]() mutable -> asio::awaitable<std::optional<T>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, limit);
        auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
        co_return std::nullopt;
      },
      asio::use_future);
  auto r = fut.get();
  if (!r) throw std::runtime_error("test coroutine timed out");
  return std::move(*r);
}

inline void run(asio::awaitable<void> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
  run([](asio::awaitable<void> x) -> asio::awaitable<bool> {
    co_await std::move(x);
    co_return true;
  }(std::move(a)), limit);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` every 20 ms for up to `limit`.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Certificates for a relay: a CA and a leaf for the given IP addresses.
struct RelayPki {
  std::string dir;
  std::string ca_pem;
  std::vector<std::uint8_t> ca_der;
  std::string cert_path, key_path;
};
// Made with the openssl command-line tool (IP SANs of `ips`, DNS localhost).
RelayPki make_relay_pki(const std::vector<std::string>& ips);

// Starts `argv` here (not in a namespace), output captured.
std::unique_ptr<tervin::testing::LabProcess> spawn_local(std::vector<std::string> argv);

// tervin-relay listening on 127.0.0.1 with a port it picked.
struct LocalRelay {
  RelayPki pki;
  std::unique_ptr<tervin::testing::LabProcess> proc;
  std::uint16_t port = 0;
  std::string url;
  std::string token_path;
  // extra: more flags; token: access token the relay requires (none when empty).
  void start(std::vector<std::string> extra = {}, const std::string& token = "", std::uint16_t fixed_port = 0);
  void stop();
};

// A relay client with a key of its own that sends 1200-byte junk packets to
// `target` (none: to itself) as fast as the relay takes them, until stop().
class Flooder {
 public:
  Flooder(const std::string& relay_url, const std::vector<std::uint8_t>& ca_der, std::optional<EndpointId> target);
  ~Flooder();
  bool connected() const;
  void stop();
  std::uint64_t packets_sent() const;
  // Packets its own client queue refused (the relay was not taking them).
  std::uint64_t packets_dropped() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Settings of an endpoint with a fresh key using `relay_url` (none: relays
// disabled), trusting `ca_der`, bound to 127.0.0.1:0.
EndpointSettings local_settings(const std::string& relay_url, const std::vector<std::uint8_t>& ca_der,
                                const std::string& token = "");

}  // namespace tervin::vantel::testing
