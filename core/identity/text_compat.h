// Temporary: Unicode white-space trimming until the shared text module lands.
#pragma once

#include <string_view>

namespace tervin::identity {

std::string_view trim_unicode_ws(std::string_view text);

}  // namespace tervin::identity
