/*
 * Gives a test process a /tmp of its own while the paths it needs stay reachable.
 * enter_own_namespaces must come first, because make_private_tmp mounts over /tmp in whatever
 * mount namespace it runs in. The old /tmp is held open by a descriptor, covered with an empty
 * tmpfs, and the wanted entries are bound back from the descriptor. Errors come back as text, and
 * an empty string means success.
 */
#include "private_tmp.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#ifndef VARNOK_TEST_SOURCE_DIR
#error "VARNOK_TEST_SOURCE_DIR must name the source folder"
#endif
#ifndef VARNOK_TEST_BUILD_DIR
#error "VARNOK_TEST_BUILD_DIR must name the build folder"
#endif
#ifndef VARNOK_PRIVATE_TMP_TOOL
#error "VARNOK_PRIVATE_TMP_TOOL must name the built tool"
#endif

namespace varnok::test {

namespace fs = std::filesystem;

namespace {

// Runs before main in the end-to-end harness: nothing here may rest on objects built at start-up.

std::string errno_text(const std::string& what) {
    // Call it straight after the failing call, before anything else can change errno.
    return what + ": " + std::strerror(errno);
}

bool write_text(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The whole text goes in a single write, as the kernel requires for the id maps; a short write
    // counts as failure.
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// The entry of /tmp that the path lies in, by its written and its resolved form.
void add_entries(const fs::path& path, std::set<std::string>& entries) {
    std::error_code error;
    for (const auto& form : {path, fs::weakly_canonical(path, error)}) {
        const std::string text = form.lexically_normal().string();
        if (text.rfind("/tmp/", 0) != 0)
            continue;
        // "/tmp/work/src" gives "work": the next slash is at 9, so 4 characters are taken from 5.
        // Without a further slash the length is huge and substr stops at the end.
        const std::string entry = text.substr(5, text.find('/', 5) - 5);
        if (!entry.empty() && entry != "." && entry != "..")
            entries.insert(entry);
    }
}

struct Identity {
    bool found = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

// stat follows links, so this identifies what a path leads to. A missing path gives found = false.
Identity identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino};
}

// Makes `to` in the new /tmp stand for `from`: a link as the same link, anything else bound.
std::string keep_entry(const std::string& from, const std::string& to) {
    struct stat entry {};
    if (::lstat(from.c_str(), &entry) != 0)
        return {}; // gone meanwhile
    // A link is copied as text and not resolved, so a relative target is read from the new /tmp.
    if (S_ISLNK(entry.st_mode)) {
        std::error_code error;
        const auto target = fs::read_symlink(from, error);
        if (error || ::symlink(target.c_str(), to.c_str()) != 0)
            return errno_text("cannot copy the link " + to);
        return {};
    }
    // A bind mount needs a target of the same kind, so a folder gets an empty folder and anything
    // else an empty file to be mounted on.
    const bool folder = S_ISDIR(entry.st_mode);
    const int made = folder ? ::mkdir(to.c_str(), 0755) : ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (made < 0)
        return errno_text("cannot make " + to);
    if (!folder)
        ::close(made);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return errno_text("cannot keep " + to + " reachable");
    return {};
}

} // namespace

// With CLONE_NEWUSER, unshare fails in a process that has several threads, so an ordinary user
// must call this before starting any.
std::string enter_own_namespaces(int extra_flags) {
    // Read before unshare: in a new user namespace without a map the ids would show as the
    // overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS | extra_flags;
    if (uid != 0)
        flags |= CLONE_NEWUSER; // the same user inside, with the rights to mount
    if (unshare(flags) != 0)
        return errno_text("cannot make the test's own namespaces (root or unprivileged user namespaces "
                          "are needed): unshare");
    // For an ordinary user the kernel accepts a gid map just after setgroups is denied, hence the
    // order. "1000 1000 1" maps the single id 1000 to itself.
    if (uid != 0 &&
        (!write_text("/proc/self/setgroups", "deny") ||
         !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
         !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
        return errno_text("cannot map the user into its namespace");
    // Nothing mounted here reaches the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("cannot make the mounts private");
    return {};
}

std::string make_private_tmp(const PrivateTmpOptions& options, int* host_tmp) {
    std::vector<fs::path> needed = {VARNOK_TEST_SOURCE_DIR, VARNOK_TEST_BUILD_DIR};
    needed.insert(needed.end(), options.keep.begin(), options.keep.end());
    std::set<std::string> entries;
    std::vector<std::pair<fs::path, Identity>> before;
    for (const auto& path : needed) {
        add_entries(path, entries);
        before.emplace_back(path, identity_of(path));
    }

    // Keeps the old /tmp reachable once the new one covers its path; names below it are then
    // opened through /proc/self/fd.
    const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp < 0)
        return errno_text("cannot open /tmp");
    const std::string old_root = "/proc/self/fd/" + std::to_string(old_tmp) + "/";
    if (options.keep_all) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(old_root, error)) {
            const std::string name = entry.path().filename().string();
            bool excepted = false;
            // With FNM_PERIOD a leading dot must be matched by a dot, so "*" does not except
            // ".X11-unix".
            for (const auto& pattern : options.except)
                excepted = excepted || fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
            if (!excepted)
                entries.insert(name);
        }
        if (error) {
            ::close(old_tmp);
            return "cannot list /tmp: " + error.message();
        }
    }
    // Folders to show are opened now: they may lie in the /tmp about to be covered.
    std::vector<int> shown;
    // Closes what is open on every failure from here on. The message is built before the call, so
    // closing cannot disturb its errno.
    auto failed = [&](const std::string& text) {
        ::close(old_tmp);
        for (int fd : shown)
            ::close(fd);
        return text;
    };
    for (const auto& [folder, name] : options.show) {
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return failed(errno_text("cannot open " + folder.string()));
        shown.push_back(fd);
    }
    if (mount("varnok-test-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed(errno_text("cannot mount a private /tmp"));
    for (const auto& name : entries)
        if (auto error = keep_entry(old_root + name, "/tmp/" + name); !error.empty())
            return failed(error);
    // A name that is also a kept entry makes mkdir fail, so one cannot silently cover the other.
    for (size_t i = 0; i < options.show.size(); ++i) {
        const auto& [folder, name] = options.show[i];
        const std::string from = "/proc/self/fd/" + std::to_string(shown[i]);
        const std::string to = "/tmp/" + name;
        if (::mkdir(to.c_str(), 0755) != 0)
            return failed(errno_text("cannot make " + to));
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return failed(errno_text("cannot show " + folder.string() + " at " + to));
    }
    for (int fd : shown)
        ::close(fd);
    shown.clear();
    // What was reachable must be the same file still.
    for (const auto& [path, was] : before) {
        // Catches chains of links: if /tmp/a leads to /tmp/b and that to /tmp/c, a and c are kept
        // as the written and resolved forms, but b is not, and the path breaks. Paths that did not
        // exist before are not checked.
        if (was.found && identity_of(path) != was)
            return failed("a private /tmp would hide " + path.string() +
                          ": it is reached through an entry of /tmp that is not kept (a link?)");
    }
    // On success the caller takes over the descriptor and must close it; it does not survive an
    // exec. On failure host_tmp is left untouched.
    if (host_tmp)
        *host_tmp = old_tmp;
    else
        ::close(old_tmp);
    return {};
}

fs::path private_tmp_tool() {
    return VARNOK_PRIVATE_TMP_TOOL;
}

} // namespace varnok::test
