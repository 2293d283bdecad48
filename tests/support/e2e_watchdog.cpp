// The names of what a test waits for, and the watchdog that ends a hung test with them and the stacks
// of its processes.

#include "e2e.h"
#include "e2e_internal.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <thread>

namespace varnok::e2e {

using namespace internal;

Waiting::Waiting(std::string what) {
    std::lock_guard hold(registry().lock);
    registry().waiting.push_back(std::move(what));
}

Waiting::~Waiting() {
    std::lock_guard hold(registry().lock);
    if (!registry().waiting.empty())
        registry().waiting.pop_back();
}

namespace {

std::string namespace_of(const std::string& pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + pid + "/ns/mnt", error).string();
}

// Whether this process sits in a mount namespace of its own, apart from the machine's first process.
bool isolated() {
    const std::string own = namespace_of("self");
    return isolation_error().empty() && !own.empty() && own != namespace_of("1");
}

// The other processes in this process's mount namespace: all of them are the test's.
std::vector<pid_t> processes_of_this_test() {
    std::vector<pid_t> found;
    if (!isolated())
        return found;
    const std::string own = namespace_of("self");
    const pid_t self = getpid();
    std::error_code error;
    for (auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(name));
        if (pid != self && namespace_of(name) == own)
            found.push_back(pid);
    }
    return found;
}

void print_stacks(pid_t pid, const std::string& what) {
    char name[] = "/tmp/varnok-e2e-stacks-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return;
    ::close(fd);
    std::cerr << "---- threads of " << what << " (process " << pid << ")" << std::endl;
    {
        auto gdb = Process::spawn({"gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-p",
                                   std::to_string(pid), "-ex", "info threads", "-ex", "thread apply all bt"},
                                  {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}, name);
        if (!gdb) {
            std::cerr << "cannot run gdb: " << gdb.error() << std::endl;
        } else if (!gdb->wait_exit(45s)) {
            std::cerr << "(gdb did not finish within 45 s)" << std::endl;
        }
    }
    std::cerr << read_file(name) << std::endl;
    ::unlink(name);
}

// Ends the test before CTest's timeout would, and says why it hung.
[[noreturn]] void watchdog_fire(int ran, int timeout) {
    std::vector<std::string> waiting;
    {
        std::lock_guard hold(registry().lock);
        waiting = registry().waiting;
    }
    std::string what;
    for (const auto& item : waiting)
        what += (what.empty() ? "" : "\n  within: ") + item;
    std::cerr << "\n==== The test has run " << ran << " s of its " << timeout
              << " s and is ended now.\nIt was waiting for: "
              << (what.empty() ? "nothing the harness knows of (see the test's own stack below)" : what)
              << std::endl;
    for (pid_t pid : processes_of_this_test())
        if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("varnok-desktop", 0) == 0)
            print_stacks(pid, "the program");
    print_stacks(getpid(), "the test");
    std::set<pid_t> groups;
    {
        std::lock_guard hold(registry().lock);
        groups = registry().groups;
    }
    for (pid_t group : groups)
        ::kill(-group, SIGKILL);
    for (pid_t pid : processes_of_this_test())
        ::kill(pid, SIGKILL);
    std::cerr << "==== ended by the watchdog" << std::endl;
    std::_Exit(124);
}

} // namespace

void internal::start_watchdog() {
    const char* text = std::getenv("VARNOK_E2E_TEST_TIMEOUT");
    const int timeout = text ? std::atoi(text) : 0;
    if (timeout <= 0)
        return;
    // Time left for the stacks (gdb reads the symbols of every library) before CTest's own end.
    const int fire_after = timeout - std::min(60, timeout / 4);
    std::thread([fire_after, timeout] {
        std::this_thread::sleep_for(std::chrono::seconds(fire_after));
        watchdog_fire(fire_after, timeout);
    }).detach();
}


} // namespace varnok::e2e
