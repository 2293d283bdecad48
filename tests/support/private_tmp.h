#pragma once

// The one way tests get a private /tmp. The program keeps its single-instance socket in /tmp, and the
// display and bus sockets of a test session live there too; so a test runs in a mount namespace of its
// own with a fresh tmpfs on /tmp. A clone, a build folder or a session may itself lie under /tmp, so
// the entries of the machine's /tmp that the test needs stay reachable at their paths: always the
// source and the build folders, and whatever the caller names. Where the new /tmp would hide one of
// them anyway (a link through an entry that is not kept, say), the set-up fails and says which.

#include <filesystem>
#include <string>
#include <vector>

namespace varnok::test {

// Moves this process into a mount namespace of its own (a user namespace too when it is not root,
// which needs unprivileged user namespaces) plus the namespaces in `extra_flags` (CLONE_NEW…), with
// mounts that never reach the machine's. An error text, or empty.
std::string enter_own_namespaces(int extra_flags = 0);

struct PrivateTmpOptions {
    // Paths whose /tmp entries stay reachable (the source and build folders always are).
    std::vector<std::filesystem::path> keep;
    // Keep every entry of /tmp but those whose name matches one of these shell patterns.
    bool keep_all = false;
    std::vector<std::string> except;
    // Folders to show at /tmp/<name>: (folder, name).
    std::vector<std::pair<std::filesystem::path, std::string>> show;
};

// Mounts a fresh tmpfs on /tmp, in a mount namespace this process owns (see enter_own_namespaces), and
// keeps what `options` names. An error text, or empty. With `host_tmp`, the machine's /tmp stays open
// there (an O_PATH descriptor) for whatever should outlive the namespace.
std::string make_private_tmp(const PrivateTmpOptions& options, int* host_tmp = nullptr);

// The built tool that runs a command in a private /tmp: tests/support/private_tmp_main.cpp.
std::filesystem::path private_tmp_tool();

} // namespace varnok::test
