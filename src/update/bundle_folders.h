#pragma once

// Whether a bundle's place is the user's alone. Plain POSIX: the launcher, the program's proof of a
// version on trial and the updater all ask it before they run, keep or swap anything there.

#include "result.h"

#include <filesystem>
#include <string_view>

namespace varnok::update {

// Whoever may rename entries in the bundle's folder or in any folder above it can move the bundle away
// and put a program of their own in its place, which the user's menu entry then runs. So the bundle
// (absolute) and every folder above it up to "/" must be owned by root or the bundle's owner and be
// writable by no other user and no group but the folder owner's private one, unless the sticky bit
// keeps them from renaming what is not theirs (as in /tmp). The failure names the first folder from the top that breaks this.
Status<> check_bundle_folders(const std::filesystem::path& bundle);

// Followed by the folder.
inline constexpr std::string_view kFolderOpenToOthers =
    "به\u200cروزرسانی انجام نمی\u200cشود، چون کاربران دیگر می\u200cتوانند این پوشه برنامه یا پوشه\u200cای "
    "بالاتر از آن را تغییر دهند: ";

} // namespace varnok::update
