/*
 * Finds the program and the user's folders from /proc/self, the environment and the account
 * database. Paths from the environment count only when they start with '/'. The two folder lookups
 * end differently: user_folder gives up without a usable HOME, while home_folder goes on until it
 * has an answer. Nothing is cached, so each call sees the current environment.
 */
#include "support/platform_paths.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <unistd.h>

namespace varnok::support {

std::optional<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> user_folder(UserFolder folder) {
    const bool data = folder == UserFolder::Data;
    const char* base = std::getenv(data ? "XDG_DATA_HOME" : "XDG_CACHE_HOME");
    // An empty variable fails this test too, as its first character is the terminator, and the
    // HOME default applies.
    if (base && *base == '/')
        return std::filesystem::path(base);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/')
        return std::nullopt;
    return data ? std::filesystem::path(home) / ".local" / "share" : std::filesystem::path(home) / ".cache";
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::vector<std::string> own_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text.size()) {
        // Arguments end in a NUL byte, so "a\0\0b\0" gives "a", "" and "b": empty arguments are
        // kept, and the final NUL adds none.
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

} // namespace varnok::support
