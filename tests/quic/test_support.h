// Helpers for the QUIC tests: a throw-away Ed25519 certificate and a way to
// run a coroutine on the shared runtime with a generous outer time limit.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "quic/tls.h"

namespace tervin::quic::testing {

inline ServerIdentity make_identity(const char* cn = "tervin-test") {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  std::time_t now = std::time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600 * 24 * 365);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, static_cast<unsigned>(std::strlen(cn)));
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "tervin.local", 12, GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0);
  ServerIdentity id;
  gnutls_datum_t d{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
  id.cert_der.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
  id.key_der.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return id;
}

// Runs `a` on the shared runtime; throws if it has not finished in `limit`.
template <typename T>
T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(
      tervin::async::new_strand(),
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

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tervin::quic::testing
