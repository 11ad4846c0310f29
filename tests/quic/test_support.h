// Helpers for the QUIC tests, from the shared test support: a throw-away
// Ed25519 certificate and a way to run a coroutine on the shared runtime with
// a generous outer time limit.
#pragma once

// What this header brought in before the helpers moved; tests rely on it.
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
#include "support/certs.h"
#include "support/runtime.h"

namespace tervin::quic::testing {

inline ServerIdentity make_identity(const char* cn = "tervin-test") { return tervin::testing::self_signed_identity(cn); }

using tervin::testing::run;
using tervin::testing::sleep_for;

}  // namespace tervin::quic::testing
