#pragma once

#include "result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::update {

// What a privileged install needs to check the archive again on its own (see run_privileged_install).
struct ArchiveProof {
    std::string pubkey;
    std::string signature;
    std::string published_version;
};

struct InstallOptions {
    // Runs the privileged helper with administrator rights, after the system's authentication prompt.
    std::vector<std::string> elevate_command = {"pkexec"};
    // The helper run with those rights; empty means libexec/varnok-update-install inside the bundle.
    std::filesystem::path privileged_helper;
    // Off only to exercise the move-aside path where the file system would allow the atomic swap.
    bool allow_exchange = true;
};

// The bundle folder from the running executable's real path: <bundle>/bin/<program> -> <bundle>.
Result<std::filesystem::path> find_bundle_root(const std::filesystem::path& executable);

// Unpacks the gzip-compressed tar archive (one top-level folder: the new bundle) next to the installed
// bundle and swaps it in. A failure before the swap leaves the installed bundle untouched. Where the user
// may not write next to the bundle, the same steps run once through the privileged helper.
Status<> install_archive(std::string_view archive, const std::filesystem::path& bundle_root,
                         const ArchiveProof& proof, const InstallOptions& options = {});

// The unprivileged steps themselves; also what the privileged helper runs.
Status<> install_archive_in_place(std::string_view archive, const std::filesystem::path& bundle_root,
                                  bool allow_exchange = true);

// Entry point of the privileged helper: verifies the archive file again (a user-writable file is never
// trusted by a root process on the word of the caller), then installs it.
Status<> run_privileged_install(const std::filesystem::path& archive_file,
                                const std::filesystem::path& bundle_root, const ArchiveProof& proof);

inline constexpr std::string_view kMoveInFailed = "Failed to move the new app into place";
inline constexpr std::string_view kRestoreFailed =
    "failed to install the update and to restore the previous app, which was left at ";
inline constexpr std::string_view kAuthenticationFailed = "Authentication failed or was cancelled";

} // namespace varnok::update
