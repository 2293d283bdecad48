#include "update/swap.h"

#include "support/fault_point.h"
#include "update/bundle.h"
#include "update/install.h"
#include "update/trial.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnok::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int error) {
    return std::strerror(error);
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
// (proven, or the failed one of a rollback) move into `scratch` and go with it. Only what is provably
// this user's (root's, for the privileged helper) and the program's: a bundle by its marker and layout,
// a record by its form, each owned by this user and writable by nobody else. Anything else in the way
// fails the install before either is moved, and stays as it is.
Status<> clear_previous(const fs::path& bundle_root, const fs::path& scratch) {
    const fs::path previous = trial::previous_of(bundle_root);
    const fs::path record = trial::record_of(bundle_root);
    struct stat st {};
    const bool has_previous = lstat(previous.c_str(), &st) == 0;
    if (has_previous && (!trial::is_owned_bundle(previous, geteuid()) || !check_bundle_root(previous)))
        return Status<>::failure(std::string(kNotAPreviousBundle) + previous.string());
    const bool has_record = lstat(record.c_str(), &st) == 0;
    if (has_record && !trial::read_record(bundle_root, geteuid()))
        return Status<>::failure(std::string(kNotATrialRecord) + record.string());
    int moved = 0;
    for (const fs::path& path : {previous, record}) {
        if (path == previous ? !has_previous : !has_record)
            continue;
        if (rename(path.c_str(), (scratch / ("kept-" + std::to_string(moved++))).c_str()) != 0)
            return Status<>::failure("failed to remove " + path.string() + ": " + errno_text(errno));
    }
    return success();
}

} // namespace

Result<TempDir> TempDir::create_in(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return Result<TempDir>::failure(errno_text(errno));
    return TempDir(pattern);
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
}

Status<> swap_in(const fs::path& new_bundle, const fs::path& bundle_root, TempDir& scratch,
                 bool allow_exchange, const TrialVersions& versions) {
    // Kept for a trial: the new bundle first takes the name <bundle>.previous, under a record that names
    // it, and the exchange then leaves the old one there. Stopped at any point, the installed bundle is
    // whole, and a record that does not name it is stale (removed at the next start).
    const bool keep = !versions.version.empty() && !versions.previous.empty();
    fs::path staged = new_bundle;
    if (keep) {
        if (auto cleared = clear_previous(bundle_root, scratch.path()); !cleared)
            return cleared;
        struct stat st {};
        if (stat(new_bundle.c_str(), &st) != 0)
            return Status<>::failure("failed to read the new app's folder: " + errno_text(errno));
        trial::Record record{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             versions.version, versions.previous};
        if (auto recorded = trial::write_record(bundle_root, record, scratch.path()); !recorded)
            return recorded;
        staged = trial::previous_of(bundle_root);
        if (rename(new_bundle.c_str(), staged.c_str()) != 0) {
            int error = errno;
            unlink(trial::record_of(bundle_root).c_str());
            return Status<>::failure("failed to move the new app beside the current one: " +
                                     errno_text(error));
        }
    }
    VARNOK_FAULT_POINT("swap");
    auto swapped = swap_into_place(staged, bundle_root, scratch.path(), allow_exchange);
    if (!swapped) {
        // A failed move-back leaves the old bundle inside the scratch folder, which must then stay.
        if (swapped.error().starts_with(kRestoreFailed))
            scratch.release();
        else if (keep)
            trial::remove_leftovers(bundle_root);
        return Status<>::failure(swapped.error());
    }
    VARNOK_FAULT_POINT("swapped");
    // Without the exchange the old bundle went into the scratch folder; it moves to its kept name.
    if (keep && *swapped != staged && rename(swapped->c_str(), staged.c_str()) != 0)
        unlink(trial::record_of(bundle_root).c_str()); // no previous bundle to go back to: no trial
    // What is left inside the scratch folder goes with it; a failed clean-up is not a failed install.
    utimensat(AT_FDCWD, bundle_root.c_str(), nullptr, 0);
    return success();
}

} // namespace varnok::update
