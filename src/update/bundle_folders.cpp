#include "update/bundle_folders.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace varnok::update {

Status<> check_bundle_folders(const std::filesystem::path& bundle) {
    auto refuse = [](const std::filesystem::path& at) {
        return Status<>::failure(std::string(kFolderOpenToOthers) + at.string());
    };
    if (!bundle.is_absolute())
        return refuse(bundle);
    struct stat own {};
    if (lstat(bundle.c_str(), &own) != 0)
        return refuse(bundle);
    // From "/" down, so that the text names the outermost folder at fault.
    std::filesystem::path at;
    for (const auto& part : bundle.lexically_normal()) {
        if (part.empty())
            continue;
        at /= part;
        // lstat: the path is the bundle's real one; a link on it is someone's to turn.
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return refuse(at);
        if (st.st_uid != 0 && st.st_uid != own.st_uid)
            return refuse(at);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return refuse(at);
    }
    return success();
}

} // namespace varnok::update
