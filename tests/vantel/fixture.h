// Test fixtures of the peer-to-peer layer, from the shared test support: a
// real relay process with a certificate of a test CA, endpoint settings that
// trust it, and a way to run coroutines on the shared runtime.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "servers/test_pki.h"
#include "support/netns_lab.h"
#include "support/relay.h"
#include "support/runtime.h"
#include "vantel/vantel.h"

namespace tervin::vantel::testing {

using tervin::testing::eventually;
using tervin::testing::Flooder;
using tervin::testing::local_settings;
using tervin::testing::LocalRelay;
using tervin::testing::make_relay_pki;
using tervin::testing::RelayPki;
using tervin::testing::run;
using tervin::testing::sleep_for;
using tervin::testing::spawn_local;

}  // namespace tervin::vantel::testing
