/*
 * Decides whether a folder may be replaced as a whole, and finds that folder from a program's
 * path. find_bundle_root and helper_bundle_root each derive a candidate from the path's shape and
 * return it once check_bundle_root accepts it. That check goes from the path to the marker and
 * then to the folder listings, and a doubt at one step refuses the folder. The file tests use
 * lstat, so a link does not pass for what it points to. carry_install_record stands apart and
 * copies one file from the old bundle to the new.
 */
#include "update/bundle.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varnok::update {
namespace fs = std::filesystem;
namespace {

// A folder that other programs or the user's own files share: replacing it would destroy them, whatever
// it holds.
bool is_shared_prefix(const fs::path& root) {
    // The path is compared as text, so it is normalised first. "/opt/x/../local/" becomes
    // "/opt/local/", and dropping the empty last part gives "/opt/local", which matches the list
    // below. The count that follows sees "/opt" as two parts ("/" and "opt") and "/opt/local" as
    // three.
    fs::path folder = root.lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();
    // "/" and every top-level folder (/usr, /opt, /home, /var, ...).
    if (std::distance(folder.begin(), folder.end()) <= 2)
        return true;
    std::vector<fs::path> shared = {"/usr/local", "/usr/share", "/usr/lib", "/usr/libexec", "/opt/local"};
    std::vector<fs::path> homes;
    // HOME may be unset or differ from the account's entry in the password database, so both homes
    // count.
    if (const char* home = std::getenv("HOME"); home && *home)
        homes.emplace_back(home);
    if (const passwd* user = getpwuid(geteuid()); user && user->pw_dir)
        homes.emplace_back(user->pw_dir);
    // Each home is taken as written and with its links resolved, since the bundle's path may use
    // either form. For /home/u this adds /home/u/.local, /home/u and /home. A folder below them,
    // such as /home/u/.local/varnok, stays allowed because the match is for equality.
    for (const auto& home : homes) {
        std::error_code ec;
        fs::path real = fs::weakly_canonical(home, ec);
        for (const fs::path& h : {home.lexically_normal(), ec ? home : real}) {
            shared.push_back(h / ".local");
            // The home folder and every folder above it.
            for (fs::path up = h; !up.empty() && up != up.root_path(); up = up.parent_path())
                shared.push_back(up);
        }
    }
    // The list gets the same normal form as `folder`. A HOME with a trailing slash would otherwise
    // never match.
    for (auto& s : shared) {
        fs::path normal = s.lexically_normal();
        if (!normal.has_filename())
            normal = normal.parent_path();
        if (normal == folder)
            return true;
    }
    return false;
}

// False for a link to a folder and for a path that cannot be examined.
bool is_real_folder(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every entry of `folder` is a name `allowed` accepts.
template <class Allowed> bool only_entries(const fs::path& folder, Allowed allowed) {
    // A folder that cannot be opened gives an empty loop and sets `ec`. The last line turns that
    // into a refusal, so a missing folder is not taken for an empty one, which passes.
    std::error_code ec;
    for (const auto& child : fs::directory_iterator(folder, ec))
        if (!allowed(child.path().filename().string()))
            return false;
    return !ec;
}

bool our_program_name(const std::string& name) {
    return name.starts_with("varnok-");
}

} // namespace

// Each refusal gives the same text with the folder, whichever test failed. The path tests come
// first, so a shared prefix is turned down before anything in it is read.
Status<> check_bundle_root(const fs::path& root) {
    auto refuse = [&] { return Status<>::failure(std::string(kNotOurBundle) + root.string()); };
    if (!root.is_absolute() || is_shared_prefix(root) || !is_real_folder(root))
        return refuse();
    // The marker: a plain file (not a link into somewhere else) with exactly our content.
    fs::path marker = root / kBundleMarker;
    // The size must match as well as the content: the read below takes just that many bytes and
    // would not notice a longer file that merely begins with the marker text.
    struct stat st {};
    if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(kBundleMarkerContent.size()))
        return refuse();
    std::ifstream in(marker, std::ios::binary);
    std::string content(kBundleMarkerContent.size(), '\0');
    if (!in.read(content.data(), static_cast<std::streamsize>(content.size())) ||
        content != kBundleMarkerContent)
        return refuse();
    // The bundle's own layout and nothing else: a prefix shared with other programs holds more.
    const std::vector<std::string> top = {"bin", "libexec", "share"};
    const std::vector<std::string> scripts = {"install", "uninstall"};
    // Looks at the type as well as the name: the scripts must be plain files and the three folders
    // real ones. This is where a link called libexec or share is refused, so the tests below can
    // go by names.
    if (!only_entries(root, [&](const std::string& name) {
            if (std::find(scripts.begin(), scripts.end(), name) != scripts.end())
                return is_plain_file(root / name);
            return std::find(top.begin(), top.end(), name) != top.end() && is_real_folder(root / name);
        }))
        return refuse();
    // The listing above accepts a root without bin, so its presence is required here. share needs
    // no such test, as the marker was read from inside it.
    if (!is_real_folder(root / "bin") || !only_entries(root / "bin", our_program_name))
        return refuse();
    // libexec may be absent. symlink_status looks at the entry itself, so even a dangling link
    // would count as present.
    if (fs::exists(fs::symlink_status(root / "libexec")) && !only_entries(root / "libexec", our_program_name))
        return refuse();
    const std::vector<std::string> share = {"applications", "dbus-1", "icons", "metainfo", "varnok-desktop"};
    if (!only_entries(root / "share", [&](const std::string& name) {
            return std::find(share.begin(), share.end(), name) != share.end();
        }))
        return refuse();
    // Of the D-Bus folders only the session services: a bundle installs no system service.
    if (fs::exists(fs::symlink_status(root / "share" / "dbus-1")) &&
        (!is_real_folder(root / "share" / "dbus-1") ||
         !only_entries(root / "share" / "dbus-1",
                       [](const std::string& name) { return name == "services"; })))
        return refuse();
    return success();
}

// Whatever bears the marker's name counts, even a dangling link, since lstat does not follow it.
bool is_package_managed(const fs::path& bundle_root) {
    struct stat st {};
    return lstat((bundle_root / kPackageManagedMarker).c_str(), &st) == 0;
}

// /opt/varnok/bin/varnok-desktop gives /opt/varnok. A program directly in /bin is refused here,
// because its bundle would be "/".
Result<fs::path> find_bundle_root(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    if (!executable.is_absolute() || bin.filename() != "bin" || bin.parent_path() == bin.root_path())
        return Result<fs::path>::failure("the running program is not inside an installed bundle (expected "
                                         "<bundle>/bin/<program>): " +
                                         executable.string());
    fs::path root = bin.parent_path();
    if (auto ours = check_bundle_root(root); !ours)
        return Result<fs::path>::failure(ours.error());
    return root;
}

// There is no separate test for /libexec as there is for /bin above: the root would be "/", which
// check_bundle_root refuses as a shared prefix.
Result<fs::path> helper_bundle_root(const fs::path& helper) {
    fs::path libexec = helper.parent_path();
    fs::path root = libexec.parent_path();
    if (!helper.is_absolute() || libexec.filename() != "libexec")
        return Result<fs::path>::failure(std::string(kNotOurBundle) + root.string());
    if (auto ours = check_bundle_root(root); !ours)
        return Result<fs::path>::failure(ours.error());
    return root;
}

Status<> carry_install_record(const fs::path& old_bundle, const fs::path& new_bundle) {
    fs::path record = old_bundle / kInstallRecord;
    // Having no record is a success with nothing to carry. A link in its place is treated the same
    // way and is not followed.
    if (!is_plain_file(record))
        return success();
    fs::path target = new_bundle / kInstallRecord;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The old record wins over one already in the new bundle. `ec` holds the failure of whichever
    // step went wrong, and the copy is skipped if the folder could not be made.
    if (!ec)
        fs::copy_file(record, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return Status<>::failure("failed to carry the install record into the new app: " + ec.message());
    return success();
}

} // namespace varnok::update
