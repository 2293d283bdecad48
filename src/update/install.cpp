#include "update/install.h"

#include "update/archive.h"
#include "update/bundle_folders.h"
#include "update/swap.h"
#include "update/trial.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace varnok::update {
namespace fs = std::filesystem;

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
        return Status<>::failure("failed to create a temporary folder: " + std::string(std::strerror(errno)));
    auto new_bundle = unpack_archive(archive, unpack_dir);
    if (!new_bundle)
        return Status<>::failure(new_bundle.error());
    if (chmod(new_bundle->c_str(), 0755) != 0)
        return Status<>::failure("failed to set the permissions of the new app: " +
                                 std::string(std::strerror(errno)));
    if (auto carried = carry_install_record(bundle_root, *new_bundle); !carried)
        return carried;
    return swap_in(*new_bundle, bundle_root, *scratch, allow_exchange, versions);
}

Status<> install_archive(std::string_view archive, const fs::path& bundle_root, const ArchiveProof& proof,
                         const InstallOptions& options) {
    // Where others may rename what lies there, the new bundle could be swapped for theirs: no trial,
    // no previous bundle, no swap.
    if (auto folders = check_bundle_folders(bundle_root); !folders)
        return folders;
    // Moving a folder to another parent also rewrites its "..", so the bundle itself must be writable too.
    for (const fs::path& folder : {bundle_root.parent_path(), bundle_root})
        if (access(folder.c_str(), W_OK) != 0 && needs_privilege(errno))
            return install_with_privilege(archive, bundle_root, proof, options);
    return install_archive_in_place(archive, bundle_root, options.allow_exchange,
                                    {proof.published_version, options.installed_version});
}

} // namespace varnok::update
