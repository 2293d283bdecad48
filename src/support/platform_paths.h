#pragma once

// Where the running program and this user's folders are, by the platform's rules. Written once here
// for the program, its backends, the entry executable and the update helpers, so that they all agree.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnok::support {

// The running executable's real path (links resolved); nothing when the system does not say.
std::optional<std::filesystem::path> running_executable();

enum class UserFolder {
    Data,  // $XDG_DATA_HOME, else ~/.local/share
    Cache, // $XDG_CACHE_HOME, else ~/.cache
};

// The user's base folder of that kind. A relative XDG variable is invalid and ignored, and so is a
// relative HOME: a folder found from the working directory could be anybody's. Nothing when neither
// is known.
std::optional<std::filesystem::path> user_folder(UserFolder folder);

// The user's home folder: $HOME when it is absolute, else the account's entry, else "/".
std::filesystem::path home_folder();

// This process's command line as the kernel keeps it, the program first.
std::vector<std::string> own_command_line();

} // namespace varnok::support
