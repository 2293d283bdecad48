#pragma once

// Installing a verified update archive over the installed bundle. The steps live beside this: reading
// the archive (archive.h), the bundle's layout rule (bundle.h), the exchange of the two folders (swap.h)
// and the step with administrator rights (elevation.h).

#include "result.h"
#include "update/bundle.h"
#include "update/elevation.h"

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

} // namespace varnok::update
