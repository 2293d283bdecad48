#pragma once

#include "result.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace varnok {

// Reads a whole regular file of at most `limit` bytes without ever holding more than `limit` + 1 of
// them, so a huge or endless file at the path costs no memory. Anything else fails: a larger file, a
// folder, a device or a named pipe (opened without waiting for a writer). The error describes why.
Result<std::string> read_small_file(const std::filesystem::path& path, size_t limit);

} // namespace varnok
