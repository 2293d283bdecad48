#pragma once

// What may run with the administrator's rights. Plain POSIX: the launcher's rollback asks for the
// password too, and links no update library.

#include "result.h"

#include <filesystem>
#include <string_view>

namespace varnok::update {

// A program run with administrator rights is only as safe as the folders it lies in: whoever may change
// one of them, or the file itself, can swap in what the password then runs. `path` (absolute, without
// links, "." or "..") and every folder above it must belong to root and be writable by no group and no
// other user; the failure names the first that is not.
Status<> check_root_owned_path(const std::filesystem::path& path);

// Followed by the folder (or the helper itself) that someone other than root could change.
inline constexpr std::string_view kHelperNotRootOwned =
    "به\u200cروزرسانی با دسترسی مدیر سیستم انجام نمی\u200cشود، چون این پوشه یا فایل از آن مدیر سیستم نیست "
    "یا دیگران می\u200cتوانند آن را تغییر دهند: ";

} // namespace varnok::update
