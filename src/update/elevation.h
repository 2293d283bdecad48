#pragma once

// The step with administrator rights: where the user may not write next to the bundle, the install runs
// once more inside the privileged helper (libexec/varnok-update-install), started through pkexec after
// the system's authentication prompt. The helper trusts nothing its caller says: it checks the bundle,
// the archive and its signature again with its own keys.

#include "result.h"
#include "update/root_owned.h"

#include <filesystem>
#include <string_view>

namespace varnok::update {

struct ArchiveProof;
struct InstallOptions;

// An errno of a write refused for want of rights, which the privileged helper may have.
bool needs_privilege(int error);

// Hands the archive to the privileged helper named by `options` (by default the bundle's own), once it
// and every folder above it are root's alone.
Status<> install_with_privilege(std::string_view archive, const std::filesystem::path& bundle_root,
                                const ArchiveProof& proof, const InstallOptions& options);

// Entry point of the privileged helper: reads the archive file (a regular file, not through a link, at
// most kMaxArchiveBytes), verifies it again with the helper's own keys (a user-writable file is never
// trusted by a root process on the word of the caller), requires the signed version to be the announced
// one and newer than the helper's own, then installs it over the helper's own bundle.
Status<> run_privileged_install(const std::filesystem::path& archive_file, const ArchiveProof& proof,
                                std::string_view builtin_pubkey, std::string_view builtin_next_pubkey,
                                std::string_view installed_version, const std::filesystem::path& bundle_root);

// The privileged helper's rollback: the helper lies in <bundle>.previous, and swaps that back over the
// bundle on trial, only when the record beside them, both bundles and the record are root's own.
Status<> run_privileged_rollback(const std::filesystem::path& previous_root);

inline constexpr std::string_view kAuthenticationFailed = "Authentication failed or was cancelled";
// pkexec found no agent to ask for the administrator's password.
inline constexpr std::string_view kNoAuthenticationAgent =
    "برنامه\u200cای برای پرسیدن گذرواژه مدیر سیستم در دسترس نیست";
// Followed by the reason.
inline constexpr std::string_view kHelperNotRunnable = "ابزار نصب به\u200cروزرسانی با دسترسی مدیر اجرا نشد: ";
// An install (the updater's or the privileged helper's) takes only an archive whose signature names its
// version.
inline constexpr std::string_view kNoSignedVersion =
    "The signature's trusted comment names no version, which every update requires";
inline constexpr std::string_view kNotNewerThanInstalled =
    "نسخه این به\u200cروزرسانی از نسخه نصب\u200cشده جدیدتر نیست";

} // namespace varnok::update
