/*
 * Keeps the state of an update on trial and ends the trial one way or the other. Beside the bundle
 * lie the previous bundle and a record naming the new one by device and inode; the user's data
 * folder holds the run counts and the note of a rollback. inspect compares the record with what is
 * installed, and the functions that clean up, prove or swap back act on its answer. A proven
 * bundle ends in finish, which drops the previous one; a failed one ends in swap_back, which
 * exchanges the two. State files are read through read_owned and written through write_through.
 */
#include "update/trial.h"

#include "support/platform_paths.h"
#include "update/bundle_folders.h"
#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace varnok::trial {
namespace {

// Each header must match the first line of its file exactly, or the whole file is refused; a
// changed line layout therefore needs a changed header.
constexpr std::string_view kRecordHeader = "varnok-desktop trial 1";
constexpr std::string_view kRunsHeader = "varnok-desktop trial runs 2";
constexpr std::string_view kRolledBackHeader = "varnok-desktop rolled back 1";
constexpr const char* kRunsFile = "update-trial";
constexpr const char* kRolledBackFile = "update-rolled-back";
// Well above what these files need: a record holds two numbers of at most 20 digits and two
// versions of at most 128 characters.
constexpr size_t kStateLimit = 4096;

std::string errno_text(int error) {
    return std::strerror(error);
}

// Spaces and line breaks are refused, so a version cannot spill into another field or line of the
// state files.
bool valid_version(std::string_view version) {
    if (version.empty() || version.size() > 128)
        return false;
    for (char c : version)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'))
            return false;
    return true;
}

// The lines of `text`, which must end with a line break.
std::optional<std::vector<std::string>> lines_of(std::string_view text) {
    // A text cut off before its last line break is refused instead of being read with a shortened
    // value.
    if (text.empty() || text.back() != '\n')
        return std::nullopt;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // The final line break checked above means a break is found every time, so `end` is never
        // npos.
        size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "<key> <value>" with exactly that key.
std::optional<std::string> value_of(const std::string& line, std::string_view key) {
    // For the key "version", the line "version 1.2" gives "1.2", while "version " with no value is
    // refused. The size test comes first, so indexing at key.size() stays in range.
    if (line.size() <= key.size() + 1 || line.compare(0, key.size(), key) != 0 || line[key.size()] != ' ')
        return std::nullopt;
    return line.substr(key.size() + 1);
}

std::optional<std::uint64_t> number_of(const std::string& text) {
    // Digits only, because strtoull alone would also take signs and leading spaces. 20 digits is
    // the length of the largest 64-bit number; a 20-digit text above it comes back as that
    // maximum.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_of(const std::string& text) {
    // Split at the first space: "2049 131" gives device 2049 and inode 131. A second space lands
    // in the inode text, which number_of refuses.
    size_t space = text.find(' ');
    if (space == std::string::npos)
        return std::nullopt;
    auto device = number_of(text.substr(0, space));
    auto inode = number_of(text.substr(space + 1));
    if (!device || !inode)
        return std::nullopt;
    return std::pair(*device, *inode);
}

// Nobody but the owner may write it. A group that may is this process's own (a user's private group,
// under the common umask 002), never another's.
bool closed_to_others(const struct stat& st) {
    // Mode 0775 passes when the group is this process's effective one and fails for another group;
    // 0777 fails either way.
    return (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == getegid());
}

// A plain file of at most kStateLimit bytes owned by `owner` and writable by nobody else, read without
// following a link at its last component.
std::optional<std::string> read_owned(const fs::path& path, uid_t owner) {
    // O_NONBLOCK keeps the open from hanging on a named pipe put in the file's place. The checks
    // then use the open descriptor, so the file that was checked is the file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && closed_to_others(st) &&
              st.st_size <= static_cast<off_t>(kStateLimit);
    if (ok) {
        // One byte over the limit, so a file that grew after fstat shows up as 4097 bytes and is
        // refused rather than cut.
        char buffer[kStateLimit + 1];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        ok = got >= 0 && static_cast<size_t>(got) <= kStateLimit;
        if (ok)
            text.assign(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

// Writes `text` to a fresh file in `folder` and renames it over `path`, which lies on the same file
// system: a reader sees the old content or the new one, never a part.
Status<> write_through(const fs::path& folder, const fs::path& path, std::string_view text) {
    std::string temp = (folder / ".trial-XXXXXX").string();
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return Status<>::failure(errno_text(errno));
    // mkstemp creates the file with mode 0600. Opened to readers, a record written by root can be
    // read by an ordinary user's process, as inspect needs for a bundle root owns.
    fchmod(fd, 0644);
    size_t done = 0;
    // write may take part of the text, so the loop goes on from what was written.
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            // Saved first, since close and unlink may overwrite errno.
            int error = errno;
            close(fd);
            unlink(temp.c_str());
            return Status<>::failure(errno_text(error));
        }
        done += static_cast<size_t>(wrote);
    }
    // The content is flushed before the rename, so that after a crash the final name does not
    // stand for data that never reached the disk.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        return Status<>::failure(errno_text(error));
    }
    return success();
}

std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

// Device and inode stay with a folder when it is renamed within a file system, so a record follows
// its bundle through the swaps whatever name it has at the moment.
bool names(const Record& record, const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_dev) == record.device &&
           static_cast<std::uint64_t>(st.st_ino) == record.inode;
}

// Lies beside the bundle so that renames into it stay on one file system, and carries the staging
// prefix so that remove_leftovers finds it after an interruption. On nullopt the callers report
// errno.
std::optional<fs::path> make_staging(const fs::path& bundle) {
    std::string pattern = (bundle.parent_path() / (staging_prefix(bundle) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return std::nullopt;
    return fs::path(pattern);
}

Status<> make_data_dir(const fs::path& data_dir) {
    std::error_code error;
    fs::create_directories(data_dir, error);
    if (error)
        return Status<>::failure(error.message());
    return success();
}

} // namespace

fs::path previous_of(const fs::path& bundle) {
    return bundle.parent_path() / (bundle.filename().string() + std::string(kPreviousSuffix));
}

// For /opt/app this is /opt/.app.trial. As in previous_of, the path must not end in a slash, since
// filename() would then be empty.
fs::path record_of(const fs::path& bundle) {
    return bundle.parent_path() / ("." + bundle.filename().string() + ".trial");
}

std::string staging_prefix(const fs::path& bundle) {
    return "." + bundle.filename().string() + "-update-";
}

// Writes the four lines in the order decode_record expects. Both versions must pass valid_version,
// or the record will not be read back.
std::string encode_record(const Record& record) {
    std::ostringstream out;
    out << kRecordHeader << "\nbundle " << record.device << ' ' << record.inode << "\nversion "
        << record.version << "\nprevious " << record.previous << '\n';
    return out.str();
}

std::optional<Record> decode_record(std::string_view text) {
    auto lines = lines_of(text);
    if (!lines || lines->size() != 4 || (*lines)[0] != kRecordHeader)
        return std::nullopt;
    auto bundle = value_of((*lines)[1], "bundle");
    auto version = value_of((*lines)[2], "version");
    auto previous = value_of((*lines)[3], "previous");
    if (!bundle || !version || !previous || !valid_version(*version) || !valid_version(*previous))
        return std::nullopt;
    auto identity = identity_of(*bundle);
    if (!identity)
        return std::nullopt;
    return Record{identity->first, identity->second, *version, *previous};
}

// lstat_of does not follow links, so a link to a real bundle does not count as one. The marker
// file must have the same owner and match its content byte for byte.
bool is_owned_bundle(const fs::path& root, uid_t owner) {
    auto folder = lstat_of(root);
    if (!folder || !S_ISDIR(folder->st_mode) || folder->st_uid != owner || !closed_to_others(*folder))
        return false;
    auto marker = read_owned(root / update::kBundleMarker, owner);
    return marker && *marker == update::kBundleMarkerContent;
}

// A missing, foreign or malformed record gives nullopt alike; a caller that must tell them apart
// has to look at the path itself.
std::optional<Record> read_record(const fs::path& bundle, uid_t owner) {
    auto text = read_owned(record_of(bundle), owner);
    return text ? decode_record(*text) : std::nullopt;
}

// `scratch` must be on the file system of the bundle's parent folder, because the finished file is
// renamed from one to the other.
Status<> write_record(const fs::path& bundle, const Record& record, const fs::path& scratch) {
    if (auto written = write_through(scratch, record_of(bundle), encode_record(record)); !written)
        return Status<>::failure("failed to record the update's trial: " + written.error());
    return success();
}

Inspection inspect(const fs::path& bundle) {
    Inspection inspection;
    auto installed = lstat_of(bundle);
    if (!installed || !S_ISDIR(installed->st_mode))
        return inspection;
    // Set before the record is read, so the owner is known even when there is no record.
    inspection.owner = installed->st_uid;
    // Only a record of the bundle's own owner counts: nobody else can start or stop a trial.
    auto record = read_record(bundle, installed->st_uid);
    if (!record)
        return inspection;
    inspection.record = *record;
    // If the record names inode 131, the trial is on while the installed folder is 131 and an
    // owned previous bundle lies beside it. Once a swap back has put inode 120 in place, the same
    // record is stale.
    inspection.state = names(*record, *installed) && is_owned_bundle(previous_of(bundle), installed->st_uid)
                           ? State::OnTrial
                           : State::Stale;
    return inspection;
}

// Moving the bundle changes entries in its parent folder, and moving a folder under another parent
// also needs write access to the folder itself, hence both access checks.
bool may_change_beside(const fs::path& bundle) {
    auto installed = lstat_of(bundle);
    return installed && installed->st_uid == geteuid() && access(bundle.parent_path().c_str(), W_OK) == 0 &&
           access(bundle.c_str(), W_OK) == 0;
}

// The rename takes the folder from its name in one step, so a half-deleted bundle is never found
// there. A deletion cut short leaves its rest in the staging folder, for remove_leftovers to
// collect.
Status<> remove_aside(const fs::path& bundle, const fs::path& path) {
    auto staging = make_staging(bundle);
    if (!staging)
        return Status<>::failure("failed to create a folder beside the application: " + errno_text(errno));
    if (rename(path.c_str(), (*staging / "removed").c_str()) != 0) {
        // Saved before rmdir can change it; the staging folder is still empty here, so rmdir is
        // enough.
        int error = errno;
        rmdir(staging->c_str());
        return Status<>::failure("failed to move " + path.string() + " aside: " + errno_text(error));
    }
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    return success();
}

void remove_leftovers(const fs::path& bundle) {
    // Beside a bundle others may reach, nothing is anyone's word: nothing is removed there.
    if (!may_change_beside(bundle) || !update::check_bundle_folders(bundle))
        return;
    const uid_t me = geteuid();
    const std::string prefix = staging_prefix(bundle);
    // The folders are gathered first and deleted after closedir, so the listing does not change
    // while it is being read.
    if (DIR* folder = opendir(bundle.parent_path().c_str())) {
        std::vector<fs::path> staging;
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
                continue;
            fs::path path = bundle.parent_path() / name;
            auto st = lstat_of(path);
            // Links, plain files and other users' folders are passed over even when their name
            // fits.
            if (st && S_ISDIR(st->st_mode) && st->st_uid == me)
                staging.push_back(path);
        }
        closedir(folder);
        for (const auto& path : staging) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
    auto inspection = inspect(bundle);
    // A running trial keeps both its previous bundle and its record.
    if (inspection.state != State::Stale || inspection.owner != me)
        return;
    // The folder the record names is the new bundle of an install stopped before the swap, or the failed
    // one of a rollback stopped before its clean-up: either way it is not the installed bundle.
    fs::path previous = previous_of(bundle);
    // Only when it is provably this user's bundle; anything else there stays (and stops the next install).
    if (auto st = lstat_of(previous);
        st && S_ISDIR(st->st_mode) && names(inspection.record, *st) && is_owned_bundle(previous, me))
        (void)remove_aside(bundle, previous);
    // Removed even if the previous bundle could not be moved: an owned previous bundle without a
    // record does not stop the next install, which clears it away.
    unlink(record_of(bundle).c_str());
}

// Ends the trial in favour of the installed bundle. The identity is checked again here because the
// folder may have been swapped since the caller read the record.
Status<> finish(const fs::path& bundle, const Record& record) {
    auto installed = lstat_of(bundle);
    if (!installed || !names(record, *installed))
        return Status<>::failure("the installed bundle is not the one on trial");
    // The previous bundle first: a record without it is stale and goes at the next start.
    if (auto removed = remove_aside(bundle, previous_of(bundle)); !removed)
        return removed;
    // A record that is already gone is what was wanted, so ENOENT is no failure.
    if (unlink(record_of(bundle).c_str()) != 0 && errno != ENOENT)
        return Status<>::failure("failed to remove the update's trial record: " + errno_text(errno));
    return success();
}

Status<> swap_back(const fs::path& bundle, const Record& record) {
    if (auto folders = update::check_bundle_folders(bundle); !folders)
        return folders;
    // Inspected afresh and compared with the caller's record, so a decision made on an older state
    // cannot swap a different pair.
    auto inspection = inspect(bundle);
    if (inspection.state != State::OnTrial || inspection.record != record)
        return Status<>::failure(
            "the bundle on trial and the one beside it are not the pair the update left");
    const fs::path previous = previous_of(bundle);
    // The exchange leaves both names in place throughout: with the failed bundle as inode 131 and
    // the previous one as 120, the installed name goes straight from 131 to 120.
    if (renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        // These three errors mean that the exchange is not supported; another one is a real
        // failure, which two plain renames should not paper over.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return Status<>::failure("failed to swap the previous version back: " + errno_text(errno));
        // The file system cannot swap two folders at once: the failed one aside, the previous one in.
        auto staging = make_staging(bundle);
        if (!staging)
            return Status<>::failure("failed to create a folder beside the application: " +
                                     errno_text(errno));
        fs::path aside = *staging / "failed";
        if (rename(bundle.c_str(), aside.c_str()) != 0)
            return Status<>::failure("failed to set the failed version aside: " + errno_text(errno));
        if (rename(previous.c_str(), bundle.c_str()) != 0) {
            // The move back below may overwrite errno, and the message should give the first
            // cause.
            int error = errno;
            if (rename(aside.c_str(), bundle.c_str()) != 0)
                return Status<>::failure(
                    "failed to put the previous version back, and the failed one is at " + aside.string());
            return Status<>::failure("failed to put the previous version back: " + errno_text(error));
        }
        // Gives the failed bundle the name the exchange would have given it, so one clean-up
        // serves both ways. If this rename fails, rmdir fails too, and the staging folder stays
        // for remove_leftovers.
        rename(aside.c_str(), previous.c_str());
        rmdir(staging->c_str());
    }
    // The failed bundle now sits where the previous one was; it goes, and the record with it. A failure
    // here leaves a stale record, removed at the next start.
    if (auto failed = lstat_of(previous); failed && names(record, *failed))
        (void)remove_aside(bundle, previous);
    unlink(record_of(bundle).c_str());
    return success();
}

// ---- This user's state ----

std::optional<fs::path> data_dir_for(std::string_view identifier) {
    auto base = support::user_folder(support::UserFolder::Data);
    if (!base)
        return std::nullopt;
    // The identifier must be a relative name: joining an absolute path would replace the base
    // folder.
    return *base / identifier;
}

// A missing, foreign or malformed file gives nullopt, on which runs_of starts counting from zero.
std::optional<Runs> read_runs(const fs::path& data_dir) {
    auto text = read_owned(data_dir / kRunsFile, geteuid());
    auto lines = text ? lines_of(*text) : std::nullopt;
    if (!lines || lines->size() != 6 || (*lines)[0] != kRunsHeader)
        return std::nullopt;
    auto bundle = value_of((*lines)[1], "bundle");
    auto version = value_of((*lines)[2], "version");
    auto failures = value_of((*lines)[3], "failures");
    auto proven = value_of((*lines)[4], "proven");
    auto pages = value_of((*lines)[5], "pages");
    auto identity = bundle ? identity_of(*bundle) : std::nullopt;
    if (!identity || !version || !valid_version(*version) || !failures || !pages || !proven ||
        (*proven != "yes" && *proven != "no"))
        return std::nullopt;
    // Counts up to 1000: a larger one is no file of ours.
    auto small = [](const std::string& text) {
        // -1 stands for both a text that is no number and one out of range: "1000" gives 1000,
        // "1001" gives -1.
        auto number = number_of(text);
        return number && *number <= 1000 ? static_cast<int>(*number) : -1;
    };
    const int count = small(*failures), loaded = small(*pages);
    if (count < 0 || loaded < 0)
        return std::nullopt;
    return Runs{identity->first, identity->second, *version, count, *proven == "yes", loaded};
}

// The lines must keep the order read_runs expects, and a version it does not accept or a count
// above 1000 would make the file unreadable to it.
Status<> write_runs(const fs::path& data_dir, const Runs& runs) {
    if (auto made = make_data_dir(data_dir); !made)
        return made;
    std::ostringstream out;
    out << kRunsHeader << "\nbundle " << runs.device << ' ' << runs.inode << "\nversion " << runs.version
        << "\nfailures " << runs.failures << "\nproven " << (runs.proven ? "yes" : "no") << "\npages "
        << runs.pages << '\n';
    // The data folder also holds the temporary file, which keeps the rename within one file
    // system.
    return write_through(data_dir, data_dir / kRunsFile, out.str());
}

// The result is ignored, as a file that does not exist needs no removal.
void remove_runs(const fs::path& data_dir) {
    unlink((data_dir / kRunsFile).c_str());
}

std::optional<RolledBack> read_rolled_back(const fs::path& data_dir) {
    auto text = read_owned(data_dir / kRolledBackFile, geteuid());
    auto lines = text ? lines_of(*text) : std::nullopt;
    if (!lines || lines->size() != 4 || (*lines)[0] != kRolledBackHeader)
        return std::nullopt;
    auto failed = value_of((*lines)[1], "failed");
    auto running = value_of((*lines)[2], "running");
    auto announced = value_of((*lines)[3], "announced");
    if (!failed || !running || !valid_version(*failed) || !valid_version(*running) || !announced ||
        (*announced != "yes" && *announced != "no"))
        return std::nullopt;
    return RolledBack{*failed, *running, *announced == "yes"};
}

Status<> write_rolled_back(const fs::path& data_dir, const RolledBack& rolled_back) {
    // Checked before anything is created, since read_rolled_back would refuse such a note.
    if (!valid_version(rolled_back.failed) || !valid_version(rolled_back.running))
        return Status<>::failure("not a version");
    if (auto made = make_data_dir(data_dir); !made)
        return made;
    std::ostringstream out;
    out << kRolledBackHeader << "\nfailed " << rolled_back.failed << "\nrunning " << rolled_back.running
        << "\nannounced " << (rolled_back.announced ? "yes" : "no") << '\n';
    return write_through(data_dir, data_dir / kRolledBackFile, out.str());
}

void remove_rolled_back(const fs::path& data_dir) {
    unlink((data_dir / kRolledBackFile).c_str());
}

namespace {

Runs runs_of(const Record& record, const fs::path& data_dir) {
    auto known = read_runs(data_dir);
    // Counts of an earlier trial must not carry over to a new bundle. The version is compared as
    // well, because a file system may give a deleted folder's inode to a new one.
    if (known && known->device == record.device && known->inode == record.inode &&
        known->version == record.version)
        return *known;
    return Runs{record.device, record.inode, record.version, 0, false, 0};
}

void prove_on_trial(const fs::path& bundle, const Record& record, const fs::path& data_dir) {
    if (may_change_beside(bundle)) {
        // The counts go only once the trial has really ended; if finish fails they stay, and a
        // later call can try again.
        if (finish(bundle, record))
            remove_runs(data_dir);
        return;
    }
    // The administrator's folder: the previous bundle stays until the next update replaces it, and this
    // user's launcher no longer runs the version on trial.
    Runs runs = runs_of(record, data_dir);
    // The trial files cannot be changed here, so the proof is kept in this user's data folder,
    // where page_loaded finds it and stops counting.
    runs.proven = true;
    (void)write_runs(data_dir, runs);
}

} // namespace

// Ends the trial at once, without waiting for a number of page loads. With a stale record there is
// nothing to prove, and the leftovers are cleared instead.
void prove(const fs::path& bundle, const fs::path& data_dir) {
    if (!update::check_bundle_folders(bundle))
        return;
    auto inspection = inspect(bundle);
    if (inspection.state == State::Stale) {
        remove_leftovers(bundle);
        return;
    }
    if (inspection.state == State::OnTrial)
        prove_on_trial(bundle, inspection.record, data_dir);
}

// Counts one page load toward the proof of the bundle on trial, and does nothing when no trial is
// on.
void page_loaded(const fs::path& bundle, const fs::path& data_dir) {
    auto inspection = inspect(bundle);
    if (inspection.state == State::Stale) {
        remove_leftovers(bundle);
        return;
    }
    if (inspection.state != State::OnTrial)
        return;
    Runs runs = runs_of(inspection.record, data_dir);
    if (runs.proven)
        return;
    ++runs.pages;
    // With a threshold of 3, the first two calls store 1 and 2, and the third ends the trial. The
    // last count is not stored, as prove_on_trial reads the saved runs itself.
    if (runs.pages >= kPageRunsToProve)
        return prove_on_trial(bundle, inspection.record, data_dir);
    (void)write_runs(data_dir, runs);
}

} // namespace varnok::trial
