// Plain file reads of the identity layer (writes go through
// text::write_file_atomically).
#pragma once

#include <filesystem>
#include <string>

#include "wire/core_error.h"

namespace tervin::identity {

// All bytes of the file; Io with the OS error otherwise.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// True when the file's metadata can be read (it exists and stat works).
bool file_metadata_readable(const std::filesystem::path& path);

}  // namespace tervin::identity
