#pragma once

// Reading the signed update archive: a gzip-compressed tar archive whose one top-level folder is the new
// bundle. Unpacking confines every entry to that folder.

#include "result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnok::update {

// Far above any release; what the privileged helper reads of an archive file at most.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t(1) << 30;

// Unpacks into `dest` (an empty folder) and returns the one top-level folder it made.
Result<std::filesystem::path> unpack_archive(std::string_view data, const std::filesystem::path& dest);

// The archive file the caller names, read as root: never through a link, only a regular file (a device
// such as /dev/zero would never end), and no more than kMaxArchiveBytes.
Result<std::string> read_archive_file(const std::filesystem::path& file);

} // namespace varnok::update
