#include "update/install.h"

#include "support/fault_point.h"
#include "update/minisign.h"
#include "update/trial.h"
#include "update/version.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnok::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// A temporary folder that removes itself unless released.
class TempDir {
  public:
    static Result<TempDir> create_in(const fs::path& parent, const std::string& prefix) {
        std::string pattern = (parent / (prefix + "XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            return Result<TempDir>::failure(errno_text(errno));
        return TempDir(pattern);
    }
    TempDir(TempDir&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir() {
        if (!m_path.empty()) {
            std::error_code ignored;
            fs::remove_all(m_path, ignored);
        }
    }
    const fs::path& path() const { return m_path; }
    void release() { m_path.clear(); }

  private:
    explicit TempDir(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// Relative, without "..", and not empty after dropping "." parts; gives the cleaned components.
bool confined_components(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        start = end + 1;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// A symbolic link must resolve, from where it stands, to a place inside the same top-level folder. Its
// target may climb ("..") only at its start, then only descend. Every folder an entry is written under is
// a real folder (the writer refuses to write through links), so the climb starts from the link's own
// folder, whose depth is what its path says; a descent can only stay inside, even through another link,
// as that link obeys the same rule. Resolving each target textually alone is not enough: a ".." after a
// name that is itself a link climbs from wherever that link leads.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    size_t depth = entry.size() - 1; // the folders above the link, the top-level one included
    bool descending = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos)
            end = target.size();
        std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (descending || depth <= 1)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            descending = true;
        }
        start = end + 1;
    }
    return true;
}

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text ? text : fallback;
}

// Unpacks into `dest` (an empty folder) and returns the one top-level folder it made.
Result<fs::path> unpack(std::string_view data, const fs::path& dest) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Paths are checked and anchored below; the library's own checks stay on as a second line.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
        return Result<fs::path>::failure(archive_text(reader.get(), "the update archive cannot be read"));

    std::vector<std::string> parts;
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return Result<fs::path>::failure(archive_text(reader.get(), "the update archive is damaged"));
        const char* name = archive_entry_pathname(entry);
        std::string shown = name ? name : "";
        if (!confined_components(shown, parts))
            return Result<fs::path>::failure("the update archive holds an entry outside its folder: `" +
                                             shown + "`");
        if (parts.empty())
            continue; // "./" itself
        // Packaging makes none, and a hard link may carry data of its own that lands in the file it
        // names, wherever that is.
        if (archive_entry_hardlink(entry))
            return Result<fs::path>::failure("the update archive holds a hard link, which an update never "
                                             "carries: `" +
                                             shown + "`");
        mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return Result<fs::path>::failure("the update archive holds an entry of an unsupported kind: `" +
                                             shown + "`");
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(parts, target))
                return Result<fs::path>::failure("the update archive holds a link that points outside its "
                                                 "folder: `" +
                                                 shown + "`");
        }
        archive_entry_copy_pathname(entry, (dest / join(parts)).c_str());
        // The archive's owners and special bits never carry over: run as root, they would otherwise make
        // setuid programs or files owned by whoever the archive names. Nothing is writable by others.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_uid(entry, geteuid());
        archive_entry_set_gid(entry, getegid());
        archive_entry_set_uname(entry, nullptr);
        archive_entry_set_gname(entry, nullptr);

        r = archive_write_header(writer.get(), entry);
        if (r < ARCHIVE_WARN)
            return Result<fs::path>::failure(archive_text(writer.get(), "an entry cannot be written"));
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK)
                    return Result<fs::path>::failure(
                        archive_text(writer.get(), "an entry cannot be written"));
            }
            if (r != ARCHIVE_EOF)
                return Result<fs::path>::failure(archive_text(reader.get(), "the update archive is damaged"));
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return Result<fs::path>::failure(archive_text(writer.get(), "an entry cannot be written"));
        if (type == AE_IFREG)
            VARNOK_FAULT_POINT("extraction");
    }
    // Folder times and modes are set at close.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return Result<fs::path>::failure(archive_text(writer.get(), "the update cannot be unpacked"));

    std::vector<fs::path> top;
    std::error_code ec;
    for (const auto& child : fs::directory_iterator(dest, ec))
        top.push_back(child.path());
    if (ec)
        return Result<fs::path>::failure(ec.message());
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0])))
        return Result<fs::path>::failure("the update archive must hold exactly one top-level folder, the "
                                         "application bundle");
    return top[0];
}

// Replaces `bundle_root` by `new_bundle`; gives where the old bundle went: where the new one was, or
// inside `scratch`.
Result<fs::path> swap_into_place(const fs::path& new_bundle, const fs::path& bundle_root,
                                 const fs::path& scratch, bool allow_exchange) {
    using Moved = Result<fs::path>;
    if (allow_exchange &&
        renameat2(AT_FDCWD, new_bundle.c_str(), AT_FDCWD, bundle_root.c_str(), RENAME_EXCHANGE) == 0)
        return new_bundle;
    // The file system cannot swap two folders at once: move the old one aside, then the new one in.
    auto aside_dir = TempDir::create_in(scratch, "current-");
    if (!aside_dir)
        return Moved::failure("failed to make room to set the current app aside: " + aside_dir.error());
    fs::path aside = aside_dir->path() / "current_app";
    if (rename(bundle_root.c_str(), aside.c_str()) != 0)
        return Moved::failure("failed to set the current app aside: " + errno_text(errno));
    if (rename(new_bundle.c_str(), bundle_root.c_str()) != 0) {
        if (rename(aside.c_str(), bundle_root.c_str()) != 0) {
            aside_dir->release();
            return Moved::failure(std::string(kRestoreFailed) + aside.string());
        }
        return Moved::failure(std::string(kMoveInFailed));
    }
    aside_dir->release(); // inside scratch, removed with it
    return aside;
}

// Makes way for the bundle this install keeps: a previous bundle and record left from the last update
// (proven, or the failed one of a rollback) move into `scratch` and go with it. Only what this user owns;
// anything else in the way fails the install.
Status<> clear_previous(const fs::path& bundle_root, const fs::path& scratch) {
    int moved = 0;
    for (const fs::path& path : {trial::previous_of(bundle_root), trial::record_of(bundle_root)}) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (st.st_uid != geteuid())
            return Status<>::failure("a folder of another user is in the way of the update: " +
                                     path.string());
        if (rename(path.c_str(), (scratch / ("kept-" + std::to_string(moved++))).c_str()) != 0)
            return Status<>::failure("failed to remove " + path.string() + ": " + errno_text(errno));
    }
    return success();
}

bool needs_privilege(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return out;
}

// Runs an argument vector (never a shell line) and gives its exit status and standard error.
Result<std::pair<int, std::string>> run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Result<std::pair<int, std::string>>::failure(errno_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return Result<std::pair<int, std::string>>::failure("failed to start " + argv[0] + ": " +
                                                            errno_text(spawned));
    }
    std::string err = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return std::pair<int, std::string>(code, err);
}

// pkexec's exit status 127 covers a refusal, a missing authentication agent and a program it cannot
// start; only its message tells them apart.
std::string elevation_failure(int code, const std::string& err) {
    if (code == 126 || err.find("Not authorized") != std::string::npos)
        return std::string(kAuthenticationFailed);
    if (err.find("No authentication agent") != std::string::npos)
        return std::string(kNoAuthenticationAgent);
    std::string detail = err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.pop_back();
    if (err.find("Cannot run program") != std::string::npos)
        return std::string(kHelperNotRunnable) + detail;
    return detail.empty() ? "the privileged install failed with exit code " + std::to_string(code) : detail;
}

Status<> install_with_privilege(std::string_view archive, const fs::path& bundle_root,
                                const ArchiveProof& proof, const InstallOptions& options) {
    fs::path helper = options.privileged_helper.empty() ? bundle_root / "libexec" / "varnok-update-install"
                                                        : options.privileged_helper;
    // Checked before the prompt: asking for the password to start nothing would only mislead. What runs is
    // the real path checked here, so a link on the way cannot be turned elsewhere after the check.
    std::error_code ec;
    fs::path real = fs::canonical(helper, ec);
    std::string unusable = ec ? ec.message() : "";
    struct stat st {};
    if (!ec && stat(real.c_str(), &st) != 0)
        unusable = errno_text(errno);
    else if (!ec && !S_ISREG(st.st_mode))
        unusable = errno_text(EISDIR);
    else if (!ec && access(real.c_str(), X_OK) != 0)
        unusable = errno_text(errno);
    if (!unusable.empty())
        return Status<>::failure(std::string(kHelperNotRunnable) + helper.string() + ": " + unusable);
    if (auto owned = check_root_owned_path(real); !owned)
        return owned;
    auto private_dir = TempDir::create_in(fs::temp_directory_path(), "varnok-update-");
    if (!private_dir)
        return Status<>::failure("failed to create a temporary folder: " + private_dir.error());
    fs::path file = private_dir->path() / "update.tar.gz";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        if (!out.flush())
            return Status<>::failure("failed to write the update archive to " + file.string());
    }
    std::vector<std::string> argv = options.elevate_command;
    argv.insert(argv.end(), {real.string(), file.string(), proof.signature, proof.published_version});
    auto run = run_program(argv);
    if (!run)
        return Status<>::failure(run.error());
    auto [code, err] = *run;
    if (code == 0)
        return success();
    if (code == 126 || code == 127)
        return Status<>::failure(elevation_failure(code, err));
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
        err.pop_back();
    return Status<>::failure(
        err.empty() ? "the privileged install failed with exit code " + std::to_string(code) : err);
}

// A folder that other programs or the user's own files share: replacing it would destroy them, whatever
// it holds.
bool is_shared_prefix(const fs::path& root) {
    fs::path folder = root.lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();
    // "/" and every top-level folder (/usr, /opt, /home, /var, ...).
    if (std::distance(folder.begin(), folder.end()) <= 2)
        return true;
    std::vector<fs::path> shared = {"/usr/local", "/usr/share", "/usr/lib", "/usr/libexec", "/opt/local"};
    std::vector<fs::path> homes;
    if (const char* home = std::getenv("HOME"); home && *home)
        homes.emplace_back(home);
    if (const passwd* user = getpwuid(geteuid()); user && user->pw_dir)
        homes.emplace_back(user->pw_dir);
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
    for (auto& s : shared) {
        fs::path normal = s.lexically_normal();
        if (!normal.has_filename())
            normal = normal.parent_path();
        if (normal == folder)
            return true;
    }
    return false;
}

bool is_real_folder(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The install record of the old bundle, copied into the new one before the swap. A failure is the
// install's failure: the swap would otherwise leave a copy that uninstall cannot clean up after.
Status<> carry_install_record(const fs::path& old_bundle, const fs::path& new_bundle) {
    fs::path record = old_bundle / kInstallRecord;
    if (!is_plain_file(record))
        return success();
    fs::path target = new_bundle / kInstallRecord;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (!ec)
        fs::copy_file(record, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return Status<>::failure("failed to carry the install record into the new app: " + ec.message());
    return success();
}

// Every entry of `folder` is a name `allowed` accepts.
template <class Allowed> bool only_entries(const fs::path& folder, Allowed allowed) {
    std::error_code ec;
    for (const auto& child : fs::directory_iterator(folder, ec))
        if (!allowed(child.path().filename().string()))
            return false;
    return !ec;
}

bool our_program_name(const std::string& name) {
    return name.starts_with("varnok-");
}

// The archive file the caller names, read as root: never through a link, only a regular file (a device
// such as /dev/zero would never end), and no more than kMaxArchiveBytes.
Result<std::string> read_archive_file(const fs::path& file) {
    using Read = Result<std::string>;
    // Non-blocking, so that a pipe's name does not wait for a writer before it is refused.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            return Read::failure("the update archive is a link, which is not followed: " + file.string());
        return Read::failure("failed to read the update archive " + file.string() + ": " + errno_text(errno));
    }
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return Read::failure("failed to read the update archive " + file.string() + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
        return Read::failure("the update archive is not a regular file: " + file.string());
    auto too_large = [&] {
        return Read::failure("the update archive is larger than " + std::to_string(kMaxArchiveBytes) +
                             " bytes: " + file.string());
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes)
        return too_large();
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Read::failure("failed to read the update archive " + file.string() + ": " +
                                 errno_text(errno));
        if (n == 0)
            break;
        // The file may grow after it was measured.
        if (data.size() + static_cast<size_t>(n) > kMaxArchiveBytes)
            return too_large();
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

} // namespace

Status<> check_bundle_root(const fs::path& root) {
    auto refuse = [&] { return Status<>::failure(std::string(kNotOurBundle) + root.string()); };
    if (!root.is_absolute() || is_shared_prefix(root) || !is_real_folder(root))
        return refuse();
    // The marker: a plain file (not a link into somewhere else) with exactly our content.
    fs::path marker = root / kBundleMarker;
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
    if (!only_entries(root, [&](const std::string& name) {
            if (std::find(scripts.begin(), scripts.end(), name) != scripts.end())
                return is_plain_file(root / name);
            return std::find(top.begin(), top.end(), name) != top.end() && is_real_folder(root / name);
        }))
        return refuse();
    if (!is_real_folder(root / "bin") || !only_entries(root / "bin", our_program_name))
        return refuse();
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

bool is_package_managed(const fs::path& bundle_root) {
    struct stat st {};
    return lstat((bundle_root / kPackageManagedMarker).c_str(), &st) == 0;
}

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

Result<fs::path> helper_bundle_root(const fs::path& helper) {
    fs::path libexec = helper.parent_path();
    fs::path root = libexec.parent_path();
    if (!helper.is_absolute() || libexec.filename() != "libexec")
        return Result<fs::path>::failure(std::string(kNotOurBundle) + root.string());
    if (auto ours = check_bundle_root(root); !ours)
        return Result<fs::path>::failure(ours.error());
    return root;
}

Status<> install_archive_in_place(std::string_view archive, const fs::path& bundle_root, bool allow_exchange,
                                  const TrialVersions& versions) {
    fs::path parent = bundle_root.parent_path();
    // What an install or rollback stopped half-way left beside the bundle.
    trial::remove_leftovers(bundle_root);
    // Next to the bundle, so that the swap is a rename within one file system.
    auto scratch = TempDir::create_in(parent, "." + bundle_root.filename().string() + "-update-");
    if (!scratch)
        return Status<>::failure("failed to create a temporary folder next to the application: " +
                                 scratch.error());
    fs::path unpack_dir = scratch->path() / "unpacked";
    if (mkdir(unpack_dir.c_str(), 0700) != 0)
        return Status<>::failure("failed to create a temporary folder: " + errno_text(errno));
    auto new_bundle = unpack(archive, unpack_dir);
    if (!new_bundle)
        return Status<>::failure(new_bundle.error());
    if (chmod(new_bundle->c_str(), 0755) != 0)
        return Status<>::failure("failed to set the permissions of the new app: " + errno_text(errno));
    if (auto carried = carry_install_record(bundle_root, *new_bundle); !carried)
        return carried;

    // Kept for a trial: the new bundle first takes the name <bundle>.previous, under a record that names
    // it, and the exchange then leaves the old one there. Stopped at any point, the installed bundle is
    // whole, and a record that does not name it is stale (removed at the next start).
    const bool keep = !versions.version.empty() && !versions.previous.empty();
    fs::path staged = *new_bundle;
    if (keep) {
        if (auto cleared = clear_previous(bundle_root, scratch->path()); !cleared)
            return cleared;
        struct stat st {};
        if (stat(new_bundle->c_str(), &st) != 0)
            return Status<>::failure("failed to read the new app's folder: " + errno_text(errno));
        trial::Record record{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             versions.version, versions.previous};
        if (auto recorded = trial::write_record(bundle_root, record, scratch->path()); !recorded)
            return recorded;
        staged = trial::previous_of(bundle_root);
        if (rename(new_bundle->c_str(), staged.c_str()) != 0) {
            int error = errno;
            unlink(trial::record_of(bundle_root).c_str());
            return Status<>::failure("failed to move the new app beside the current one: " +
                                     errno_text(error));
        }
    }
    VARNOK_FAULT_POINT("swap");
    auto swapped = swap_into_place(staged, bundle_root, scratch->path(), allow_exchange);
    if (!swapped) {
        // A failed move-back leaves the old bundle inside the scratch folder, which must then stay.
        if (swapped.error().starts_with(kRestoreFailed))
            scratch->release();
        else if (keep)
            trial::remove_leftovers(bundle_root);
        return Status<>::failure(swapped.error());
    }
    VARNOK_FAULT_POINT("swapped");
    // Without the exchange the old bundle went into the scratch folder; it moves to its kept name.
    if (keep && *swapped != staged && rename(swapped->c_str(), staged.c_str()) != 0)
        unlink(trial::record_of(bundle_root).c_str()); // no previous bundle to go back to: no trial
    // Anything left inside the scratch folder goes now; a failed clean-up is not a failed install.
    utimensat(AT_FDCWD, bundle_root.c_str(), nullptr, 0);
    return success();
}

Status<> install_archive(std::string_view archive, const fs::path& bundle_root, const ArchiveProof& proof,
                         const InstallOptions& options) {
    // Moving a folder to another parent also rewrites its "..", so the bundle itself must be writable too.
    for (const fs::path& folder : {bundle_root.parent_path(), bundle_root})
        if (access(folder.c_str(), W_OK) != 0 && needs_privilege(errno))
            return install_with_privilege(archive, bundle_root, proof, options);
    return install_archive_in_place(archive, bundle_root, options.allow_exchange,
                                    {proof.published_version, options.installed_version});
}

Status<> run_privileged_install(const fs::path& archive_file, const ArchiveProof& proof,
                                std::string_view builtin_pubkey, std::string_view builtin_next_pubkey,
                                std::string_view installed_version, const fs::path& bundle_root) {
    // Checked again here, as root: the caller's word about the folder counts for nothing.
    if (auto ours = check_bundle_root(bundle_root); !ours)
        return ours;
    if (is_package_managed(bundle_root))
        return Status<>::failure(std::string(kPackageManaged));
    auto data = read_archive_file(archive_file);
    if (!data)
        return Status<>::failure(data.error());
    auto keys = decode_keys(builtin_pubkey, builtin_next_pubkey);
    if (!keys)
        return Status<>::failure(keys.error());
    auto signature = Signature::decode(proof.signature);
    if (!signature)
        return Status<>::failure(signature.error());
    Verifier verifier(key_for(*keys, *signature), *signature);
    verifier.update(*data);
    if (auto verified = verifier.finish(*data); !verified)
        return verified;
    // Without a signed version, any genuine archive could be announced as any version.
    if (!signature->signed_version())
        return Status<>::failure(std::string(kNoSignedVersion));
    if (auto version = check_signed_version(*signature, proof.published_version); !version)
        return version;
    // A genuine but older archive would otherwise let the caller go back to a version with known faults.
    auto published = Version::parse(proof.published_version);
    auto installed = Version::parse(installed_version);
    if (!published || !installed || compare(*published, *installed) <= 0)
        return Status<>::failure(std::string(kNotNewerThanInstalled));
    return install_archive_in_place(*data, bundle_root, true,
                                    {proof.published_version, std::string(installed_version)});
}

Status<> run_privileged_rollback(const fs::path& previous_root) {
    // Checked again here, as root: both folders must be provably ours and root's, and the record root's.
    if (auto ours = check_bundle_root(previous_root); !ours)
        return ours;
    std::string name = previous_root.filename().string();
    if (!name.ends_with(trial::kPreviousSuffix) || name.size() == trial::kPreviousSuffix.size())
        return Status<>::failure("the update helper does not lie in a previous version's bundle: " +
                                 previous_root.string());
    fs::path bundle =
        previous_root.parent_path() / name.substr(0, name.size() - trial::kPreviousSuffix.size());
    if (auto ours = check_bundle_root(bundle); !ours)
        return ours;
    auto inspection = trial::inspect(bundle);
    if (inspection.state != trial::State::OnTrial || inspection.owner != geteuid())
        return Status<>::failure("no version of " + bundle.string() + " is on trial");
    return trial::swap_back(bundle, inspection.record);
}

} // namespace varnok::update
