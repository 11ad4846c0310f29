// The trusted peer "Desk" (device dev-1, code 123456789) that the target
// resolution tests look up.
#pragma once

#include <string>
#include <utility>

#include "identity/config.h"

namespace tervin::connect::testing {

inline identity::TrustedPeer desk_peer(std::string endpoint_id, std::string last_ticket) {
  identity::TrustedPeer p;
  p.device_id = "dev-1";
  p.device_name = "Desk";
  p.device_code = "123456789";
  p.endpoint_id = std::move(endpoint_id);
  p.last_ticket = std::move(last_ticket);
  return p;
}

}  // namespace tervin::connect::testing
