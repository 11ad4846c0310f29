// Describes why a text is not valid base64, for the error texts that quote
// the decoder's reason ("invalid PEM base64: ...", "invalid ticket base64:
// ..."). Decoding itself is the text module's; this only explains a failure.
#pragma once

#include <string>
#include <string_view>

namespace tervin::identity {

enum class Base64Alphabet {
  Standard,       // "+/" with canonical "=" padding
  UrlSafeNoPad,   // "-_" and no padding at all
};

// The first fault of the text: "Invalid symbol 58, offset 6.", "Invalid
// padding", "Invalid input length." or "Invalid last symbol 66, offset 3.".
std::string describe_base64_error(std::string_view text, Base64Alphabet alphabet);

}  // namespace tervin::identity
