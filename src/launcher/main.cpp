// The program's entry executable. A second launch must cost about as little as a process start,
// so the single-instance hand-over runs here, before any GUI library is loaded. When no instance
// runs, this process becomes the running instance: it binds the socket and execs the GUI program
// next to it, which takes the listening socket over through the environment. A version an update has
// just installed runs on trial instead, as a child this process watches (see launcher/trial.h); and a
// process that still has children (an update's restart made it the launcher) runs the GUI as a child too,
// reaping them.

#include "launcher/instance.h"
#include "launcher/trial.h"
#include "support/platform_paths.h"
#include "update/bundle_folders.h"
#include "update/trial.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef VARNOK_IDENTIFIER
#error "VARNOK_IDENTIFIER must name the application identifier"
#endif
#ifndef VARNOK_GUI_NAME
#error "VARNOK_GUI_NAME must name the GUI executable"
#endif

namespace {

// The GUI executable lives in the folder of this one, found from its real path.
std::string gui_path() {
    auto self = varnok::support::running_executable();
    if (!self)
        return {};
    return (self->parent_path() / VARNOK_GUI_NAME).string();
}

// A bundle in a folder others may change runs as it is, without a trial: nothing beside it is taken on
// its word, and nothing there is removed or swapped.
bool folders_closed(const std::filesystem::path& bundle) {
    auto folders = varnok::update::check_bundle_folders(bundle);
    if (!folders)
        std::fprintf(stderr, "varnok-desktop: %s\n", folders.error().c_str());
    return folders.ok();
}

} // namespace

int main(int argc, char** argv) {
    using namespace varnok::instance;

    const SocketPaths paths = socket_paths(VARNOK_IDENTIFIER);
    const std::string& path = paths.own;
    const std::string message = encode_launch_message(current_launch(argc, argv));
    Claim claim = claim_or_hand_over(paths, message, /*inheritable=*/true);
    std::string gui = gui_path();
    if (claim.kind == Claim::Kind::HandedOver) {
        if (!gui.empty())
            varnok::launcher::tell_of_trial(std::filesystem::path(gui).parent_path().parent_path(),
                                            VARNOK_IDENTIFIER);
        return 0;
    }

    varnok::launcher::hand_claim_on(claim);

    if (!gui.empty()) {
        namespace trial = varnok::trial;
        const std::filesystem::path bundle = std::filesystem::path(gui).parent_path().parent_path();
        struct stat st {};
        if (lstat(bundle.c_str(), &st) == 0 && trial::is_owned_bundle(bundle, st.st_uid) &&
            folders_closed(bundle)) {
            // Only the running instance clears up: an unguarded launch may run beside one that installs.
            if (claim.kind == Claim::Kind::Listening)
                trial::remove_leftovers(bundle);
            auto inspection = trial::inspect(bundle);
            if (inspection.state == trial::State::OnTrial)
                return varnok::launcher::run_on_trial({bundle, gui, VARNOK_IDENTIFIER, path, message},
                                                      inspection.record, claim, argv);
        }
    }
    // After an update's restart this process still has the previous program's children.
    if (!gui.empty() && varnok::launcher::has_children())
        return varnok::launcher::run_reaping(gui, claim, argv);
    if (!gui.empty())
        execv(gui.c_str(), argv);
    int error = errno;
    if (claim.kind == Claim::Kind::Listening)
        remove_socket_file(claim.listener);
    std::fprintf(stderr, "varnok-desktop: cannot start %s: %s\n", gui.empty() ? VARNOK_GUI_NAME : gui.c_str(),
                 std::strerror(error));
    return 127;
}
