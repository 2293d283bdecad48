#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace varnok::dev {

// Maps a decoded request sub-path onto a regular file inside `base`. Refuses "..", backslashes and NUL
// so a request can never leave the folder; a folder maps to its index.html.
std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& base,
                                                   std::string_view sub_path);

std::string mime_type(const std::filesystem::path& file);

// Streams the file as the response body with its length announced. With `rate_kib` > 0 the body is paced
// to that many KiB per second, so that a download's progress can be watched.
bool serve_file(httplib::Response& res, const std::filesystem::path& file, std::uint64_t rate_kib = 0);

} // namespace varnok::dev
