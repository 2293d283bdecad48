#include "update/bundle_folders.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace varnok::update {
namespace {

// A group of the owner's own: the owner's primary group, named after them, with no other member (a
// user's private group, the usual one under umask 002). The user install script judges it the same way.
bool private_group_of(uid_t owner, gid_t group) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd user {};
    struct passwd* found_user = nullptr;
    if (getpwuid_r(owner, &user, buffer.data(), buffer.size(), &found_user) != 0 || !found_user ||
        user.pw_gid != group)
        return false;
    const std::string name = user.pw_name;
    long group_size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> group_buffer(group_size > 0 ? static_cast<std::size_t>(group_size) : 16384);
    struct group entry {};
    struct group* found_group = nullptr;
    if (getgrgid_r(group, &entry, group_buffer.data(), group_buffer.size(), &found_group) != 0 || !found_group)
        return false;
    return name == entry.gr_name && (!entry.gr_mem || !entry.gr_mem[0]);
}

// An access list may name other users or groups: a folder with one is not excused by its group.
bool has_access_list(const std::filesystem::path& at) {
    return lgetxattr(at.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

} // namespace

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
        if ((st.st_mode & S_ISVTX) != 0)
            continue;
        if ((st.st_mode & S_IWOTH) != 0)
            return refuse(at);
        if ((st.st_mode & S_IWGRP) != 0 &&
            (has_access_list(at) || !private_group_of(st.st_uid, st.st_gid)))
            return refuse(at);
    }
    return success();
}

} // namespace varnok::update
