#pragma once

// Putting a new bundle in the installed one's place: one atomic exchange of the two folders where the
// file system allows it (else a move aside, then in), staged in folders next to the bundle, and the
// replaced bundle kept beside the new one for the new one's trial.

#include "result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace varnok::update {

struct TrialVersions;

// A temporary folder that removes itself unless released.
class TempDir {
  public:
    static Result<TempDir> create_in(const std::filesystem::path& parent, const std::string& prefix);
    TempDir(TempDir&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }
    void release() { m_path.clear(); }

  private:
    explicit TempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Puts `new_bundle` (unpacked inside `scratch`, which lies next to the bundle) in place of `bundle_root`.
// With `trial` the replaced bundle stays beside the new one as <bundle>.previous, with a record of the
// pair; without it, it goes with `scratch`. Stopped at any point, the installed bundle is whole.
Status<> swap_in(const std::filesystem::path& new_bundle, const std::filesystem::path& bundle_root,
                 TempDir& scratch, bool allow_exchange, const TrialVersions& trial);

// Followed by the path: what lies where an install keeps the bundle it replaces, or its record, is not
// provably a previous bundle or record of this user; the install leaves it and stops.
inline constexpr std::string_view kNotAPreviousBundle =
    "the update would replace a folder that is not a previous version of this program: ";
inline constexpr std::string_view kNotATrialRecord =
    "the update would replace a file that is not the record of an earlier update: ";
inline constexpr std::string_view kMoveInFailed = "Failed to move the new app into place";
inline constexpr std::string_view kRestoreFailed =
    "failed to install the update and to restore the previous app, which was left at ";

} // namespace varnok::update
