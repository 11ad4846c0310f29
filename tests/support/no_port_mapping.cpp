// Compiled into every test program and benchmark: their endpoints do not ask
// this machine's router for port mappings unless a test's settings say so.
#include "vantel/vantel.h"

namespace {
[[maybe_unused]] const bool kPortMappingOff = [] {
  tervin::vantel::set_port_mapping_default(false);
  return true;
}();
}  // namespace
