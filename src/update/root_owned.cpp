/*
 * Walks an absolute path from the root folder down to its last component and refuses at the first
 * part that someone besides root could change.
 */
#include "update/root_owned.h"

#include <sys/stat.h>

#include <string>

namespace varnok::update {

Status<> check_root_owned_path(const std::filesystem::path& path) {
    auto refuse = [](const std::filesystem::path& at) {
        return Status<>::failure(std::string(kHelperNotRootOwned) + at.string());
    };
    if (!path.is_absolute())
        return refuse(path);
    std::filesystem::path at;
    for (const auto& part : path) {
        if (part == "." || part == "..")
            return refuse(path);
        // For /opt/app this checks /, then /opt, then /opt/app; a part that does not exist is
        // refused too.
        at /= part;
        // lstat: a link is refused, as whoever placed it may turn it.
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return refuse(at);
    }
    return success();
}

} // namespace varnok::update
