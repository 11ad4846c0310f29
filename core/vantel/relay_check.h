// The endpoint check's relay half on this layer: an endpoint whose relay map
// holds the one relay under test, answering once that relay connection is
// established and authenticated.
#pragma once

#include "vantel/vantel.h"
#include "wan/endpoint_check.h"

namespace tervin::vantel {

// Endpoints bound to 0.0.0.0:0 with a fresh endpoint key. Relay trust: the
// settings' roots when given (built-in relays), else `fallback`.
wan::RelayCheckEndpointFactory relay_check_factory(RelayTls fallback = {});

// Installs relay_check_factory() with the system's verification as the
// process-wide factory unless one is installed.
void install_relay_check_endpoint_factory();

}  // namespace tervin::vantel
