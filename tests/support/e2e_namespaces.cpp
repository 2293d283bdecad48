// The test process's own mount and network namespaces, made before main.

#include "e2e.h"
#include "e2e_internal.h"
#include "private_tmp.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace varnok::e2e {

using namespace internal;

namespace {

// The host's /tmp, under the private one.
int g_host_tmp = -1;

// Moves this process into mount and network namespaces of its own: a private /tmp that keeps what the
// test needs (the program, the server, the pages, the test itself, its working folder), and an own
// loopback device. Runs before main, while the process has one thread.
std::string isolate() {
    test::PrivateTmpOptions tmp;
    tmp.keep = {program_path(), server_path(), pages_dir()};
    std::error_code error;
    tmp.keep.push_back(fs::current_path(error));
    tmp.keep.push_back(fs::read_symlink("/proc/self/exe", error));
    for (const char* name : {"VARNOK_E2E_SCREENSHOTS", "TMPDIR"})
        if (const char* value = std::getenv(name))
            tmp.keep.emplace_back(value);
    if (auto failure = test::enter_own_namespaces(CLONE_NEWNET); !failure.empty())
        return failure;
    if (auto failure = test::make_private_tmp(tmp, &g_host_tmp); !failure.empty())
        return failure;
    // A new network namespace has its loopback device down.
    const int socket_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = socket_fd >= 0 && ioctl(socket_fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(socket_fd, SIOCSIFFLAGS, &request) == 0;
    const std::string failure = up ? "" : errno_text("cannot bring the loopback device up");
    if (socket_fd >= 0)
        ::close(socket_fd);
    return failure;
}

const std::string& isolation_status() {
    static const std::string status = isolate();
    return status;
}

// Before main, while the process has a single thread, as unshare needs.
const bool g_started = [] {
    (void)isolation_status();
    start_watchdog();
    return true;
}();

} // namespace

int internal::host_tmp_fd() {
    return g_host_tmp;
}

const std::string& isolation_error() {
    return isolation_status();
}


} // namespace varnok::e2e
