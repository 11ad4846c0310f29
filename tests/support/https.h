// Shared set-up of the HTTP tests: the test PKI of this process (made once),
// proxy variables cleared, and a way to run a coroutine on the core runtime.
#pragma once

#include <cstdlib>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "servers/coord_server.h"
#include "servers/test_pki.h"
#include "wan/http_client.h"

namespace tervin::testing {

struct Pki {
  std::string dir;
  TestCa origin;      // stands in for the built-in origin CA
  TestCa roots;       // stands in for the system's default roots
  ServerCert origin_leaf;
  ServerCert roots_leaf;
  ServerCert untrusted_leaf;
};

inline const Pki& pki() {
  static const Pki* p = [] {
    auto* k = new Pki;
    k->dir = make_temp_dir("tervin-http");
    k->origin = make_test_ca("Test Origin CA 127.0.0.1", k->dir, "origin");
    k->roots = make_test_ca("Test Default Root", k->dir, "roots");
    k->origin_leaf = issue_server_cert(k->origin);
    k->roots_leaf = issue_server_cert(k->roots);
    k->untrusted_leaf = make_self_signed_server_cert();
    return k;
  }();
  return *p;
}

inline void clear_proxy_environment() {
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
                        "NO_PROXY", "no_proxy"}) {
    unsetenv(v);
  }
}

// Runs the coroutine on the core runtime and waits for its value (which need
// not be default-constructible, unlike with use_future).
template <typename T>
T run_on_runtime(asio::awaitable<T> aw) {
  std::promise<T> result;
  auto fut = result.get_future();
  asio::co_spawn(
      async::new_strand(),
      [](asio::awaitable<T> inner, std::promise<T> out) -> asio::awaitable<void> {
        out.set_value(co_await std::move(inner));
      }(std::move(aw), std::move(result)),
      asio::detached);
  return fut.get();
}

}  // namespace tervin::testing
