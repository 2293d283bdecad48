// Runs one update where the user may not write next to the bundle, and prints how it ended.
//
// A read-only bind mount in a private mount namespace stands in for a folder owned by another user (the
// tests may run as root, whom permissions do not stop). It is a program of its own, not a forked copy of
// the test: forking a process whose other threads may hold the allocator's locks (the test's HTTPS
// server) can leave the copy waiting on them for ever, and a mount namespace needs a single thread.
//
// usage: varnok-update-unwritable-probe FOLDER BUNDLE FEED PUBKEY CA_FILE HELPER STAND_IN_PATH ELEVATE
// STAND_IN_PATH goes first on PATH; ELEVATE is "stand-in" to elevate through its pkexec, or "default" to
// keep the program's own elevation command. Prints "skip" where no private mount namespace can be made,
// "installed", or the update's error.

#include "update/updater.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sched.h>
#include <sys/mount.h>

int main(int argc, char** argv) {
    using namespace varnok;
    using namespace varnok::update;
    if (argc != 9) {
        std::fputs(
            "usage: varnok-update-unwritable-probe FOLDER BUNDLE FEED PUBKEY CA_FILE HELPER STAND_IN_PATH "
            "ELEVATE\n",
            stderr);
        return 2;
    }
    const char* folder = argv[1];
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        std::fputs("skip", stdout);
        return 0;
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (std::string(argv[7]) + ":" + (path ? path : "")).c_str(), 1);

    auto report = [&]() -> std::string {
        auto updater = Updater::create({{argv[3]}, argv[4], argv[5]}, *Version::parse("0.1.5"));
        if (!updater)
            return updater.error();
        auto found = updater->check();
        if (!found)
            return found.error();
        if (!*found)
            return "no update";
        InstallOptions options;
        options.privileged_helper = argv[6];
        if (std::string(argv[8]) == "stand-in")
            options.elevate_command = {std::string(argv[7]) + "/pkexec"};
        auto installed = updater->download_and_install(
            **found, [](size_t, std::optional<std::uint64_t>) {}, [] {},
            Result<std::filesystem::path>(std::filesystem::path(argv[2])), options);
        return installed.ok() ? "installed" : installed.error();
    }();
    std::fputs(report.c_str(), stdout);
    return 0;
}
