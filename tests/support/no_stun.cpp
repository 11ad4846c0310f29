// Compiled into every test program and benchmark: no STUN request (nor the
// name lookup before it) leaves this machine unless a test names its own
// servers. The one entry names no port, so it is dropped without a lookup.
#include "wan/stun_probe.h"

namespace {
[[maybe_unused]] const bool kNoStunServers = [] {
  tervin::wan::set_stun_servers_for_testing({"no-stun-servers-in-tests"});
  return true;
}();
}  // namespace
