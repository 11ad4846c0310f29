// Local HTTPS servers of the tests: the test PKI of this process (made once),
// proxy variables cleared, the test CA standing in for the system's roots,
// and a way to run a coroutine on the core runtime.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "servers/coord_server.h"
#include "servers/test_pki.h"
#include "support/runtime.h"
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

// While alive: no proxy variables, and the test CA `roots` as the HTTP
// client's default roots (restored to the system's after).
struct TestHttpsRoots {
  TestHttpsRoots() {
    clear_proxy_environment();
    wan::set_http_default_roots_for_testing(pki().roots.cert_path);
  }
  ~TestHttpsRoots() { wan::set_http_default_roots_for_testing(""); }
  TestHttpsRoots(const TestHttpsRoots&) = delete;
  TestHttpsRoots& operator=(const TestHttpsRoots&) = delete;
};

// Runs the coroutine on the core runtime and waits for its value, with the
// outer limit of run() (five minutes: HTTP tests wait on their own timeouts).
template <typename T>
T run_on_runtime(asio::awaitable<T> aw) {
  return run(std::move(aw), std::chrono::minutes(5));
}

}  // namespace tervin::testing
