// The peer-to-peer endpoint's settings as the device configures them: the
// relay mode, how relay certificates are trusted, the endpoint key, ALPN and
// the transport settings. The caller binds the endpoint afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "identity/device_identity.h"
#include "quic/profile.h"
#include "vantel/vantel.h"
#include "wan/relay_entry.h"

namespace tervin::vantel {

// `relay_mode`: the relay map, or nullopt for relays disabled. Relay trust,
// first rule that applies: the identity's `allow_insecure_tls` gives
// InsecureAny; relays enabled with a non-empty URL list of built-in IP
// servers only gives the built-in origin CA as the only root; otherwise the
// system's default verification.
EndpointSettings relay_tls_client_config(std::optional<std::vector<wan::RelayEntry>> relay_mode,
                                         const identity::DeviceIdentity& identity, bool relays_disabled,
                                         const std::vector<std::string>& relay_urls,
                                         quic::TransportProfilePtr transport);

}  // namespace tervin::vantel
