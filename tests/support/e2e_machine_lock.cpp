// Locks on what the whole machine shares.

#include "e2e.h"
#include "e2e_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

namespace varnok::e2e {

using namespace internal;

namespace {

// The processes that hold a lock on the file open as `fd`, as "pid (command line)", from the
// kernel's list of locks.
std::string lock_holders(int fd) {
    struct stat file {};
    if (fstat(fd, &file) != 0)
        return "another process";
    char id[64];
    // The kernel's list gives the device's major and minor numbers in hex and the inode in
    // decimal: major 254, minor 0 and inode 5678 become "fe:00:5678", which is compared with field
    // 5 below.
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::string holders;
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; waiters carry "->" after the number.
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;)
            field.push_back(f);
        // The arrow shifts a waiter's fields by one, and a waiter does not hold the lock; the size
        // check keeps field[5] within bounds.
        if (field.size() < 6 || field[1] == "->")
            continue;
        if (field[5] != id)
            continue;
        std::string command = read_file("/proc/" + field[4] + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        holders += (holders.empty() ? "" : ", ") + field[4] + " (" + command.substr(0, 200) + ")";
    }
    return holders.empty() ? "another process" : "process " + holders;
}


} // namespace

Result<MachineLock> MachineLock::take(const std::string& name, std::chrono::milliseconds timeout) {
    const fs::path path = fs::path(fs::is_directory("/run/lock") ? "/run/lock" : "/var/lock") /
                          ("varnok-e2e-" + name + ".lock");
    // A flock belongs to the open file, so close-on-exec keeps a started program from holding the
    // lock after this process has let go.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return Result<MachineLock>::failure(errno_text("cannot open " + path.string()));
    // From here `held` owns the descriptor, so a timeout closes it on the way out.
    MachineLock held(fd);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return held;
    Waiting note("the machine lock " + path.string() + ", held by " + lock_holders(fd));
    std::cerr << "waiting for " << path.string() << ", held by " << lock_holders(fd) << std::endl;
    const auto deadline = Clock::now() + timeout;
    // Polled with LOCK_NB, since a blocking flock would not keep to the deadline; a lock freed in
    // the meantime is noticed within about 200 ms.
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return held;
    }
    return Result<MachineLock>::failure("the machine lock " + path.string() + " is still held by " +
                                        lock_holders(fd));
}

// Closing the descriptor is what releases the lock; there is no explicit unlock.
MachineLock::~MachineLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}


} // namespace varnok::e2e
