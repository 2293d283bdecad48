#pragma once

// The trial of a freshly installed version. An install keeps the bundle it replaced beside the new one
// (<bundle>.previous) and writes a record of the pair next to them (.<bundle>.trial): which folder is
// the new bundle, its version and the version it replaced. Both belong to whoever owns the bundle. The
// new version proves itself in real use: its main window has loaded a page in two separate runs, or in one
// run that then stayed up a while (launcher/trial.h). Until then the launcher counts the abnormal ends of
// this user's runs (a crash, a kill, a non-zero exit, a start that loads no page within its time limit), and
// at the second it swaps the previous bundle back.
//
// Plain POSIX and the standard library only: the launcher links this, and it must keep working when an
// update is what broke the program.

#include "result.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::trial {

namespace fs = std::filesystem;

inline constexpr std::string_view kPreviousSuffix = ".previous";
// Abnormal ends before the new version has proven itself that send it back.
inline constexpr int kFailuresBeforeRollback = 2;
// Separate runs whose main window loaded a page that prove the new version. One is not enough: a version
// that shows its page and then crashes at every later start would otherwise be kept for good.
inline constexpr int kPageRunsToProve = 2;
// The page event the rolled-back program sends once a page has loaded.
inline constexpr std::string_view kRolledBackEvent = "desktop-update-rolled-back";
// Asks the privileged helper of the previous bundle to swap it back.
inline constexpr std::string_view kRollbackArgument = "--rollback";

// <parent>/<name>.previous, <parent>/.<name>.trial and the prefix of the install's staging folders.
fs::path previous_of(const fs::path& bundle);
fs::path record_of(const fs::path& bundle);
std::string staging_prefix(const fs::path& bundle);

// The bundle pair an install left on trial.
struct Record {
    std::uint64_t device = 0; // the new bundle's folder
    std::uint64_t inode = 0;
    std::string version;  // of the new bundle
    std::string previous; // of the bundle kept beside it
    bool operator==(const Record&) const = default;
};

std::string encode_record(const Record& record);
// Exactly what encode_record writes; versions of letters, digits, '.', '-' and '+' only.
std::optional<Record> decode_record(std::string_view text);

// A folder we may treat as a bundle: a real folder owned by `owner` and writable by nobody else, with
// the packaging's marker as a plain file of exactly its content. The full layout check is the
// installer's; this is what the launcher can afford.
bool is_owned_bundle(const fs::path& root, uid_t owner);

// The record beside `bundle`, read only when it is a plain small file owned by `owner` and writable by
// nobody else, as the bundle is.
std::optional<Record> read_record(const fs::path& bundle, uid_t owner);
// Writes the record through a fresh file in `scratch` (on the same file system) renamed into place.
Status<> write_record(const fs::path& bundle, const Record& record, const fs::path& scratch);

// Where the bundle stands.
enum class State {
    None,    // nothing on trial
    OnTrial, // the record names the installed bundle and the previous one is there
    Stale,   // a record or previous bundle left by an install or rollback that did not finish
};
struct Inspection {
    State state = State::None;
    Record record;
    uid_t owner = 0; // the bundle's
};
Inspection inspect(const fs::path& bundle);

// Whether this process may rename and remove next to the bundle itself, or needs the administrator.
bool may_change_beside(const fs::path& bundle);

// Moves `path` into a fresh staging folder beside the bundle and removes it there, so that an
// interrupted removal leaves only a staging folder, which the next start removes.
Status<> remove_aside(const fs::path& bundle, const fs::path& path);
// Removes what an interrupted install or rollback left beside the bundle: staging folders, and a stale
// record with the previous bundle it names. Only what this process's user owns.
void remove_leftovers(const fs::path& bundle);
// After the proof: the previous bundle and the record go.
Status<> finish(const fs::path& bundle, const Record& record);
// Swaps the previous bundle back (one atomic exchange), then removes the failed one and the record.
// Checks the pair again first: the record must still name the installed bundle.
Status<> swap_back(const fs::path& bundle, const Record& record);

// ---- What this user's runs know, in the program's data folder ----

// $XDG_DATA_HOME (or ~/.local/share) / identifier.
std::optional<fs::path> data_dir_for(std::string_view identifier);

// This user's runs of the bundle on trial. The version with the folder's identity: a folder made later
// may get the same inode.
struct Runs {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string version;
    int failures = 0;
    bool proven = false; // set by a user who may not remove the previous bundle
    int pages = 0;       // runs whose main window loaded a page
};
std::optional<Runs> read_runs(const fs::path& data_dir);
Status<> write_runs(const fs::path& data_dir, const Runs& runs);
void remove_runs(const fs::path& data_dir);

// A rollback this user's program has to tell the page about, and the version it must not offer.
struct RolledBack {
    std::string failed;
    std::string running;
    bool announced = false;
};
std::optional<RolledBack> read_rolled_back(const fs::path& data_dir);
Status<> write_rolled_back(const fs::path& data_dir, const RolledBack& rolled_back);
void remove_rolled_back(const fs::path& data_dir);

// The version on trial has proven itself. Where this user may change the folder, the previous bundle and
// the record go; otherwise this user's runs are marked proven.
void prove(const fs::path& bundle, const fs::path& data_dir);

// The program's side, once in a run, when its main window has loaded a page: counted in this user's runs
// of the bundle on trial, and at the kPageRunsToProve-th the version is proven. What an interrupted install
// or rollback left goes.
void page_loaded(const fs::path& bundle, const fs::path& data_dir);

} // namespace varnok::trial
