// Installs a downloaded update with administrator rights. Started only through the system's
// authentication prompt by the program itself, with an argument vector:
//   varnok-update-install ARCHIVE SIGNATURE VERSION
//   varnok-update-install --rollback
// It trusts nothing else its caller could choose: the archive is verified again with the public key
// built into this program (its file could have changed since the program checked it), and the folder it
// replaces is the bundle this program itself lies in (<bundle>/libexec/varnok-update-install), which
// only root may change. A rollback is asked of the helper of the previous bundle
// (<bundle>.previous/libexec/varnok-update-install): it swaps its own bundle back over the one beside it
// that is on trial, as the record beside them says.
#include "config/build_values.h"
#include "support/platform_paths.h"
#include "update/install.h"
#include "update/trial.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

int main(int argc, char** argv) {
    // Whatever mask the caller left, what root writes here is readable by all and writable by root only.
    umask(022);
    const bool rollback = argc == 2 && argv[1] == varnok::trial::kRollbackArgument;
    if (argc != 4 && !rollback) {
        std::fputs("usage: varnok-update-install ARCHIVE SIGNATURE VERSION | --rollback\n", stderr);
        return 2;
    }
    const auto self_path = varnok::support::running_executable();
    if (!self_path) {
        std::fputs("cannot find where the update helper itself lies\n", stderr);
        return 1;
    }
    const std::string self = self_path->string();
    namespace build = varnok::config::build;
    // The program checked this before asking for the password; checked again where it counts, in case
    // this helper was started some other way.
    if (auto owned = varnok::update::check_root_owned_path(self); !owned) {
        std::fprintf(stderr, "%s\n", owned.error().c_str());
        return 1;
    }
    auto bundle = varnok::update::helper_bundle_root(self);
    if (!bundle) {
        std::fprintf(stderr, "%s\n", bundle.error().c_str());
        return 1;
    }
    if (rollback) {
        auto undone = varnok::update::run_privileged_rollback(*bundle);
        if (!undone) {
            std::fprintf(stderr, "%s\n", undone.error().c_str());
            return 1;
        }
        return 0;
    }
    auto result =
        varnok::update::run_privileged_install(argv[1], {argv[2], argv[3]}, build::updater_pubkey(),
                                               build::updater_next_pubkey(), build::version(), *bundle);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
