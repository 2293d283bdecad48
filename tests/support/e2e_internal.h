#pragma once

// What the harness's own parts share, and tests do not see.

#include "e2e.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnok::e2e::internal {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the watchdog's thread reaches: guarded by `lock`.
struct Registry {
    std::mutex lock;
    std::vector<std::string> waiting; // the innermost last
    std::set<pid_t> groups;           // the process groups of the harness's children
};
Registry& registry();

// `what` and the text of errno.
std::string errno_text(const std::string& what);

// Reads one line from `fd` within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);

// Asks `done` every `step` until it says yes or the time is over; whether it said yes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Ends the processes of this test's mount namespace that carry the session's HOME.
void kill_session_strays(const fs::path& home);

// The machine's /tmp, open under the private one (-1 when there is none).
int host_tmp_fd();

// Starts the watchdog when VARNOK_E2E_TEST_TIMEOUT asks for one.
void start_watchdog();

} // namespace varnok::e2e::internal
