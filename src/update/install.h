#pragma once

#include "result.h"
#include "update/root_owned.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::update {

// What the privileged helper is told besides the archive file. Its key and the folder it replaces are
// its own (built in, and the bundle around it), never the caller's.
struct ArchiveProof {
    std::string signature;
    std::string published_version;
};

struct InstallOptions {
    // Runs the privileged helper with administrator rights, after the system's authentication prompt. By
    // its absolute path: a PATH of the user's could otherwise name the program that receives the password.
    std::vector<std::string> elevate_command = {"/usr/bin/pkexec"};
    // The helper run with those rights; empty means libexec/varnok-update-install inside the bundle.
    std::filesystem::path privileged_helper;
    // Off only to exercise the move-aside path where the file system would allow the atomic swap.
    bool allow_exchange = true;
    // The version running now, recorded with the new one for the new one's trial start.
    std::string installed_version;
};

// The versions an install records for the trial of the new bundle. Without them the replaced bundle is
// not kept.
struct TrialVersions {
    std::string version;
    std::string previous;
};

// The marker packaging and install() put into every bundle, relative to its root, and its exact content.
inline constexpr std::string_view kBundleMarker = "share/varnok-desktop/bundle";
inline constexpr std::string_view kBundleMarkerContent = "varnok-desktop bundle 1\n";
// What the user install script wrote outside the bundle, for the uninstall script. An update carries it
// into the new bundle, or the updated copy could no longer be removed cleanly.
inline constexpr std::string_view kInstallRecord = "share/varnok-desktop/installed";
// A system package's copy carries this: its package manager replaces it, never the program itself.
inline constexpr std::string_view kPackageManagedMarker = "share/varnok-desktop/package-managed";

// The bundle holds the package-managed marker (as a file of any content).
bool is_package_managed(const std::filesystem::path& bundle_root);

// The bundle folder from the running executable's real path: <bundle>/bin/<program> -> <bundle>, and only
// when that folder is provably ours (see check_bundle_root): an update replaces the whole folder.
Result<std::filesystem::path> find_bundle_root(const std::filesystem::path& executable);

// A folder is a bundle an update may replace when it carries the marker, holds nothing but the bundle's
// own layout (bin/, libexec/, share/ with our entries, and the install and uninstall scripts) and is
// none of the system's shared prefixes.
Status<> check_bundle_root(const std::filesystem::path& root);

// The privileged helper's bundle: <bundle>/libexec/<helper> -> <bundle>, checked like find_bundle_root.
Result<std::filesystem::path> helper_bundle_root(const std::filesystem::path& helper);

// Unpacks the gzip-compressed tar archive (one top-level folder: the new bundle) next to the installed
// bundle and swaps it in. A failure before the swap leaves the installed bundle untouched. Where the user
// may not write next to the bundle, the same steps run once through the privileged helper.
Status<> install_archive(std::string_view archive, const std::filesystem::path& bundle_root,
                         const ArchiveProof& proof, const InstallOptions& options = {});

// The unprivileged steps themselves; also what the privileged helper runs. With `trial` the replaced bundle
// stays beside the new one as <bundle>.previous, with a record of the pair, until the new one has proven
// itself (see update/trial.h).
Status<> install_archive_in_place(std::string_view archive, const std::filesystem::path& bundle_root,
                                  bool allow_exchange = true, const TrialVersions& trial = {});

// The privileged helper's rollback: the helper lies in <bundle>.previous, and swaps that back over the
// bundle on trial, only when the record beside them, both bundles and the record are root's own.
Status<> run_privileged_rollback(const std::filesystem::path& previous_root);

// Entry point of the privileged helper: reads the archive file (a regular file, not through a link, at
// most kMaxArchiveBytes), verifies it again with the helper's own keys (a user-writable file is never
// trusted by a root process on the word of the caller), requires the signed version to be the announced
// one and newer than the helper's own, then installs it over the helper's own bundle.
Status<> run_privileged_install(const std::filesystem::path& archive_file, const ArchiveProof& proof,
                                std::string_view builtin_pubkey, std::string_view builtin_next_pubkey,
                                std::string_view installed_version, const std::filesystem::path& bundle_root);

// Far above any release; what the privileged helper reads of an archive file at most.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t(1) << 30;

inline constexpr std::string_view kMoveInFailed = "Failed to move the new app into place";
inline constexpr std::string_view kRestoreFailed =
    "failed to install the update and to restore the previous app, which was left at ";
inline constexpr std::string_view kAuthenticationFailed = "Authentication failed or was cancelled";
// Followed by the folder.
inline constexpr std::string_view kNotOurBundle =
    "پوشه برنامه یک بسته نصب شناخته\u200cشده نیست و به\u200cروزرسانی آن را جایگزین نمی\u200cکند: ";
// pkexec found no agent to ask for the administrator's password.
inline constexpr std::string_view kNoAuthenticationAgent =
    "برنامه\u200cای برای پرسیدن گذرواژه مدیر سیستم در دسترس نیست";
// Followed by the reason.
inline constexpr std::string_view kHelperNotRunnable = "ابزار نصب به\u200cروزرسانی با دسترسی مدیر اجرا نشد: ";
// The privileged helper installs only an archive whose signature names its version.
inline constexpr std::string_view kNoSignedVersion =
    "The signature's trusted comment names no version, which an install with administrator rights requires";
// Refused before anything is downloaded.
inline constexpr std::string_view kPackageManaged =
    "این نسخه با مدیر بسته\u200cهای سیستم نصب شده است و به\u200cروزرسانی آن هم با همان مدیر بسته\u200cها "
    "انجام می\u200cشود";
inline constexpr std::string_view kNotNewerThanInstalled =
    "نسخه این به\u200cروزرسانی از نسخه نصب\u200cشده جدیدتر نیست";

} // namespace varnok::update
