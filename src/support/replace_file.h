#pragma once

#include "result.h"

#include <filesystem>
#include <string_view>

namespace varnok {

// Writes the bytes to a fresh file beside `path` and renames it over `path`, so that a failed or
// interrupted write never leaves a cut-short file behind. The new file is created 0666 as reduced by
// the file-creation mask. The error is the system's description of the failure.
Status<> replace_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace varnok
