/*
 * Gives each end-to-end test a machine of its own: before main the process moves into private
 * mount and network namespaces and starts a watchdog thread. A Session then makes a folder under
 * the private /tmp and starts a display server, a session bus and, as asked, a window manager and
 * the development server; env() passes their addresses on to whatever starts later. Process owns
 * each child as a process group, and the shared Registry records those groups and the current
 * waits so that the watchdog can report and end a hung test. Window methods work through
 * command-line tools and branch on on_wayland().
 */
#include "e2e.h"
#include "x11_windows.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#ifndef VARNOK_E2E_PROGRAM
#error "VARNOK_E2E_PROGRAM must name the built program"
#endif
#ifndef VARNOK_E2E_SERVER
#error "VARNOK_E2E_SERVER must name the built development server"
#endif
#ifndef VARNOK_E2E_PAGES
#error "VARNOK_E2E_PAGES must name the folder of the test pages"
#endif

namespace varnok::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program_path() {
    return VARNOK_E2E_PROGRAM;
}
fs::path server_path() {
    return VARNOK_E2E_SERVER;
}
fs::path pages_dir() {
    return VARNOK_E2E_PAGES;
}

// Only the exact value "wayland" selects it; unset or anything else means X11.
bool on_wayland() {
    const char* display = std::getenv("VARNOK_E2E_DISPLAY");
    return display != nullptr && std::string(display) == "wayland";
}

namespace {

// What the watchdog's thread reaches: guarded by `lock`.
struct Registry {
    std::mutex lock;
    std::vector<std::string> waiting; // the innermost last
    std::set<pid_t> groups;           // the process groups of the harness's children
};

Registry& registry() {
    // Built on first use, so it exists even when code that runs before main asks for it, whatever
    // the order of the static objects.
    static Registry instance;
    return instance;
}

// The host's /tmp, under the private one: where VARNOK_E2E_KEEP leaves a session's folder.
int g_host_tmp = -1;

// The compositor refuses to run as root; it runs as this user, which scripts/install-deps creates.
constexpr const char* kCompositorUser = "varnok-e2e";

// Reads one line from `fd` within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    // Reads byte by byte so that nothing after the newline is taken from `fd`. At the end of
    // input, text without a newline still counts as a line; at the deadline, a partial line is
    // dropped and nothing is returned.
    std::string line;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a millisecond left would be cut to 0 and make poll return at once, so the wait
        // is at least 1 ms. An interrupted or empty poll goes back to the deadline check.
        if (poll(&p, 1, int(std::max<long long>(1, left.count()))) <= 0)
            continue;
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

// `done` is asked before the clock is checked, so it runs at least once even with a zero timeout,
// and once more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 100ms) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// Helpers that the bus starts on demand (the accessibility bus and its registry) leave the process
// groups we know of; every process of a session carries its private HOME, so that finds them.
void kill_session_strays(const fs::path& home) {
    const std::string marker = "HOME=" + home.string();
    std::error_code error;
    // Only in this test's own mount namespace, where the folder is.
    const auto own = fs::read_symlink("/proc/self/ns/mnt", error);
    for (auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        // A process that has ended or may not be inspected gives an empty link here, which differs
        // from `own`, so it is passed over.
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "ns" / "mnt", unreadable) != own)
            continue;
        const std::string environ = read_file(entry.path() / "environ");
        size_t start = 0;
        // The environment is a run of entries, each ended by a zero byte. The whole entry is
        // compared, so "HOME=/tmp/a" matches neither "HOME=/tmp/ab" nor "XDG_DATA_HOME=/tmp/a".
        while (start < environ.size()) {
            size_t end = environ.find('\0', start);
            if (end == std::string::npos)
                end = environ.size();
            if (environ.compare(start, end - start, marker) == 0) {
                ::kill(pid_t(std::stol(name)), SIGKILL);
                break;
            }
            start = end + 1;
        }
    }
}

// The processes that hold a lock on the file open as `fd`, as "pid (command line)", from the
// kernel's list of locks.
std::string lock_holders(int fd) {
    struct stat file {};
    if (fstat(fd, &file) != 0)
        return "another process";
    // Built in the form that the kernel's list uses: device numbers as two hex digits and the
    // inode in decimal, as in "fe:00:5678".
    char id[64];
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
        if (field.size() < 6 || field[1] == "->")
            continue;
        if (field[5] != id)
            continue;
        // In the sample line above, field 4 is the pid 1234 and field 5 the file. The arguments in
        // cmdline are separated by zero bytes, which become spaces, and a long command is cut to
        // 200 characters.
        std::string command = read_file("/proc/" + field[4] + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        holders += (holders.empty() ? "" : ", ") + field[4] + " (" + command.substr(0, 200) + ")";
    }
    return holders.empty() ? "another process" : "process " + holders;
}

} // namespace

// A file that cannot be opened gives an empty string, not an error; the scans of /proc count on
// that, since a process may end between listing and reading. Reading to the end also suits /proc
// files, which report a size of 0.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

std::optional<pid_t> parent_of(pid_t pid) {
    // The command name in parentheses may hold spaces: the fields after its last ')' are fixed.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // For "42 (a b) S 7 ..." the text after the last ')' is " S 7 ...", so the state is S and the
    // parent 7. A process that has ended leaves no ')' and gives nothing.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent))
        return std::nullopt;
    return parent;
}

} // namespace

std::vector<pid_t> web_processes_of(pid_t program) {
    std::vector<pid_t> found;
    for (auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The kernel cuts command names to 15 characters, so "WebKitWebProcess" appears without
        // its last letter.
        if (read_file(entry.path() / "comm").rfind("WebKitWebProces", 0) != 0)
            continue;
        const pid_t pid = pid_t(std::stol(name));
        // The program need not be the direct parent, as a sandbox can put launchers in between, so
        // the whole line of ancestors is climbed. It stops at process 1 or when a parent can no
        // longer be read.
        for (auto up = parent_of(pid); up && *up > 1; up = parent_of(*up)) {
            if (*up == program) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// ---- Process ----

Process::Process(Process&& other) noexcept : m_pid(other.m_pid), m_exit(other.m_exit) {
    // With -1 the moved-from object owns nothing, so its destructor does not stop the child that
    // now belongs to this one.
    other.m_pid = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first; otherwise it would run on with no owner. Start
        // methods rely on this when they assign to a member that is already in use.
        stop();
        m_pid = other.m_pid;
        m_exit = other.m_exit;
        other.m_pid = -1;
    }
    return *this;
}

Process::~Process() {
    stop();
}

// The child gets exactly `env`, nothing inherited, and appends both its outputs to `log`.
// `pass_fd`, if given, becomes its descriptor 3. Success means only that the fork worked: a
// program that cannot be executed shows up later as exit status 127.
Result<Process> Process::spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& log,
                               int pass_fd) {
    if (argv.empty())
        return Result<Process>::failure("nothing to run");
    std::vector<std::string> env_text;
    for (auto& [key, value] : env)
        env_text.push_back(key + "=" + value);
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The pointers are taken after env_text is complete, since adding to it could move the
    // strings.
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return Result<Process>::failure("cannot open " + log.string() + ": " + std::strerror(errno));
    // Found before the fork: only async-signal-safe calls may follow it.
    std::string program = argv[0];
    // execve does not search PATH, so a bare name is looked up here, in the child's PATH and not
    // the test's own. A name found nowhere stays as it is.
    if (program.find('/') == std::string::npos) {
        std::string path = env.count("PATH") ? env.at("PATH") : "/usr/bin:/bin";
        std::stringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            auto candidate = fs::path(dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate.string();
                break;
            }
        }
    }
    pid_t pid = fork();
    if (pid < 0) {
        ::close(log_fd);
        return Result<Process>::failure(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Both sides set the group, here and in the parent below, because either may run first.
        // Without that, stop() could signal a group that does not exist yet.
        setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        // The copies on 1 and 2 survive the exec, while log_fd itself is close-on-exec and goes.
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        if (pass_fd >= 0)
            dup2(pass_fd, 3); // dup2 clears close-on-exec on the copy
        // A signal mask survives exec. If the forking thread had SIGTERM blocked, the child would
        // ignore stop()'s polite request until SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), args.data(), envp.data());
        // _exit leaves without running the parent's exit handlers or flushing its copied output
        // buffers a second time.
        _exit(127);
    }
    setpgid(pid, pid);
    ::close(log_fd);
    {
        // From here on the watchdog can end this group even if the thread that owns the Process
        // hangs.
        std::lock_guard hold(registry().lock);
        registry().groups.insert(pid);
    }
    Process process;
    process.m_pid = pid;
    return process;
}

bool Process::running() {
    if (m_pid <= 0 || m_exit)
        return false;
    int status = 0;
    // This also reaps the child, which can happen only once, so the result goes into m_exit for
    // all later calls. waitpid gives 0 while the child runs; an end by SIGKILL, 9, is stored as
    // 137.
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return m_exit;
    // m_exit is filled in by running(), so after a timeout it is still empty and the caller sees
    // nothing.
    wait_until([&] { return !running(); }, timeout, 50ms);
    return m_exit;
}

// A negative pid addresses the whole group, so helpers that the child started in its group get the
// signals too. Returns the leader's status, and does nothing for an object that owns no child.
std::optional<int> Process::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0)
        return m_exit;
    if (running()) {
        ::kill(-m_pid, SIGTERM);
        if (!wait_exit(grace)) {
            ::kill(-m_pid, SIGKILL);
            wait_exit(10s);
        }
    }
    // Whatever the group left behind goes too.
    ::kill(-m_pid, SIGKILL);
    {
        // Once the group is gone its number can be used again, so the watchdog must no longer know
        // it.
        std::lock_guard hold(registry().lock);
        registry().groups.erase(m_pid);
    }
    m_pid = -1;
    return m_exit;
}

// ---- Waits, the private namespaces and the watchdog ----

Waiting::Waiting(std::string what) {
    // Notes form a stack: as scoped objects they end in reverse order, so the destructor's
    // pop_back removes this very note. They have to be local variables for that to hold.
    std::lock_guard hold(registry().lock);
    registry().waiting.push_back(std::move(what));
}

Waiting::~Waiting() {
    std::lock_guard hold(registry().lock);
    if (!registry().waiting.empty())
        registry().waiting.pop_back();
}

namespace {

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool write_text(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel accepts an id map only in a single write, so a short write is a failure and is
    // not continued.
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// The entries of /tmp that paths this process needs lie in, as a build folder made under /tmp does.
std::set<std::string> tmp_entries_needed() {
    // Must run while the machine's own /tmp is still in place, since the canonical forms are
    // worked out from what is there.
    std::vector<fs::path> paths = {program_path(), server_path(), pages_dir()};
    std::error_code error;
    paths.push_back(fs::current_path(error));
    paths.push_back(fs::read_symlink("/proc/self/exe", error));
    for (const char* name : {"VARNOK_E2E_SCREENSHOTS", "TMPDIR"})
        if (const char* value = std::getenv(name))
            paths.emplace_back(value);
    std::set<std::string> entries;
    for (const auto& path : paths) {
        // Both the path as given and its canonical form are looked at, because either a link in
        // /tmp or a link into /tmp can be on the way.
        for (const auto& form : {path, fs::weakly_canonical(path, error)}) {
            const std::string text = form.lexically_normal().string();
            if (text.rfind("/tmp/", 0) != 0)
                continue;
            // Takes the first name below /tmp: in "/tmp/build/bin/x" the next slash is at 10, so
            // five characters from position 5 give "build". With no further slash the rest of the
            // text is taken.
            const std::string entry = text.substr(5, text.find('/', 5) - 5);
            if (!entry.empty() && entry != "." && entry != "..")
                entries.insert(entry);
        }
    }
    return entries;
}

// Moves this process into mount and network namespaces of its own: a fresh tmpfs on /tmp and an own
// loopback device. Runs before main, while the process has one thread.
std::string isolate() {
    // The ids are read before unshare: in a new user namespace without a map the process would see
    // only the overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const auto needed = tmp_entries_needed();
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    if (uid != 0)
        flags |= CLONE_NEWUSER; // the same user inside, with the rights to mount and to set up lo
    if (unshare(flags) != 0)
        return errno_text("cannot make the test's own namespaces (root or unprivileged user namespaces "
                          "are needed): unshare");
    // "deny" has to be written first, or the kernel refuses the gid map of an unprivileged
    // process. A map such as "1000 1000 1" gives one id, mapped to itself, so files keep their
    // owner.
    if (uid != 0 &&
        (!write_text("/proc/self/setgroups", "deny") ||
         !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
         !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
        return errno_text("cannot map the user into its namespace");
    // Nothing mounted here reaches the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("cannot make the mounts private");
    // Opened before the tmpfs covers the directory. Through /proc/self/fd the old /tmp then stays
    // reachable, for the binds below and for a kept session folder.
    const int host_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host_tmp < 0)
        return errno_text("cannot open /tmp");
    if (mount("varnok-e2e-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return errno_text("cannot mount a private /tmp");
    for (const auto& name : needed) {
        const std::string from = "/proc/self/fd/" + std::to_string(host_tmp) + "/" + name;
        const std::string to = "/tmp/" + name;
        struct stat entry {};
        // An entry that does not exist, such as a TMPDIR not made yet, is no error; there is
        // nothing to keep reachable.
        if (::stat(from.c_str(), &entry) != 0)
            continue;
        // A bind mount needs a target of the same kind, so an empty directory or an empty file is
        // made first.
        const int made = S_ISDIR(entry.st_mode) ? ::mkdir(to.c_str(), 0755)
                                                : ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (made < 0)
            return errno_text("cannot make " + to);
        if (!S_ISDIR(entry.st_mode))
            ::close(made);
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return errno_text("cannot keep /tmp/" + name + " reachable");
    }
    // The descriptor stays open on purpose: ~Session() copies through it.
    g_host_tmp = host_tmp;
    // A new network namespace has its loopback device down.
    const int socket_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that IFF_UP is added to them and does not replace them.
    bool up = socket_fd >= 0 && ioctl(socket_fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(socket_fd, SIOCSIFFLAGS, &request) == 0;
    // The text is made before the socket is closed, because close may change errno.
    const std::string failure = up ? "" : errno_text("cannot bring the loopback device up");
    if (socket_fd >= 0)
        ::close(socket_fd);
    return failure;
}

// The link text names the namespace, so two processes share it exactly when the texts are equal.
// It is empty when the link cannot be read.
std::string namespace_of(const std::string& pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + pid + "/ns/mnt", error).string();
}

// Whether this process sits in a mount namespace of its own, apart from the machine's first process.
bool isolated() {
    // An empty text for process 1, whose link an ordinary user may not read, counts as different.
    // That is why a successful isolate() is asked for as well.
    const std::string own = namespace_of("self");
    return isolation_error().empty() && !own.empty() && own != namespace_of("1");
}

// The other processes in this process's mount namespace: all of them are the test's.
std::vector<pid_t> processes_of_this_test() {
    std::vector<pid_t> found;
    // The watchdog kills what this returns. Without a namespace of its own, the list would hold
    // the machine's ordinary processes, so it stays empty then.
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

// Runs gdb on the process with a temporary file as its log and copies that file to standard error.
// If no file can be made, nothing is printed, as the watchdog has to go on in any case.
void print_stacks(pid_t pid, const std::string& what) {
    char name[] = "/tmp/varnok-e2e-stacks-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return;
    ::close(fd);
    std::cerr << "---- threads of " << what << " (process " << pid << ")" << std::endl;
    {
        // The inner scope ends gdb, by force if it overran, before its output is read.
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
    // The list is copied and the lock released at once: print_stacks() calls Process::spawn(),
    // which takes the same lock and would deadlock.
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
    // The stacks are printed before anything is killed, since a dead process has none.
    for (pid_t pid : processes_of_this_test())
        if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("varnok-desktop", 0) == 0)
            print_stacks(pid, "the program");
    print_stacks(getpid(), "the test");
    std::set<pid_t> groups;
    {
        std::lock_guard hold(registry().lock);
        groups = registry().groups;
    }
    // The groups go first, then whatever else is in the namespace, which catches helpers that have
    // left their group.
    for (pid_t group : groups)
        ::kill(-group, SIGKILL);
    for (pid_t pid : processes_of_this_test())
        ::kill(pid, SIGKILL);
    std::cerr << "==== ended by the watchdog" << std::endl;
    // Leaves without running destructors or exit handlers, which could wait for the very thing
    // that hangs.
    std::_Exit(124);
}

void start_watchdog() {
    const char* text = std::getenv("VARNOK_E2E_TEST_TIMEOUT");
    const int timeout = text ? std::atoi(text) : 0;
    // Unset, zero or text that is no number means no watchdog, as when a test is run by hand.
    if (timeout <= 0)
        return;
    // Time left for the stacks (gdb reads the symbols of every library) before CTest's own end.
    const int fire_after = timeout - std::min(60, timeout / 4);
    // With a timeout of 120 the margin is min(60, 30), so it fires after 90 s; with 600 it is 60,
    // so after 540 s. The thread is detached because a test that ends in time never joins it.
    std::thread([fire_after, timeout] {
        std::this_thread::sleep_for(std::chrono::seconds(fire_after));
        watchdog_fire(fire_after, timeout);
    }).detach();
}

const std::string& isolation_status() {
    // The static makes isolate() run once, whoever asks first; all later calls get the same text,
    // empty on success.
    static const std::string status = isolate();
    return status;
}

// Before main, while the process has a single thread, as unshare needs.
const bool g_started = [] {
    (void)isolation_status();
    // Must follow the isolation: the watchdog is a second thread, and unshare cannot make a user
    // namespace in a process with several.
    start_watchdog();
    return true;
}();

} // namespace

const std::string& isolation_error() {
    return isolation_status();
}

// ---- Machine locks ----

Result<MachineLock> MachineLock::take(const std::string& name, std::chrono::milliseconds timeout) {
    // The lock lies outside /tmp, which is private to each test, so that all tests on the machine
    // see the same file.
    const fs::path path = fs::path(fs::is_directory("/run/lock") ? "/run/lock" : "/var/lock") /
                          ("varnok-e2e-" + name + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return Result<MachineLock>::failure(errno_text("cannot open " + path.string()));
    // `held` owns the descriptor from here on, so the failure at the end closes it too. The lock
    // belongs to the open file, and the kernel drops it even if the test crashes.
    MachineLock held(fd);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return held;
    Waiting note("the machine lock " + path.string() + ", held by " + lock_holders(fd));
    std::cerr << "waiting for " << path.string() << ", held by " << lock_holders(fd) << std::endl;
    const auto deadline = Clock::now() + timeout;
    // Tries again every 200 ms instead of blocking in flock, which would know no deadline.
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return held;
    }
    return Result<MachineLock>::failure("the machine lock " + path.string() + " is still held by " +
                                        lock_holders(fd));
}

MachineLock::~MachineLock() {
    // Closing gives the lock up. The file stays: if it were deleted, one test could lock the old
    // file while another locks a new one of the same name.
    if (m_fd >= 0)
        ::close(m_fd);
}

// ---- Session ----

Session::Session(SessionOptions options) : m_options(std::move(options)) {
    // The constructor reports a failure through m_error and stops at the first one. The members
    // not started yet own no process, so the destructor can run after any of these returns.
    if (!isolation_error().empty()) {
        m_error = isolation_error();
        return;
    }
    char dir_template[] = "/tmp/varnok-e2e-XXXXXX";
    if (!mkdtemp(dir_template)) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_dir = dir_template;
    for (const char* sub : {"home", "data", "config", "cache", "runtime"})
        fs::create_directories(m_dir / sub);
    fs::permissions(m_dir / "runtime", fs::perms::owner_all);

    // The order follows env(): the bus is started with the display already known, and the window
    // manager and server with both.
    if (auto s = start_display(); !s) {
        m_error = s.error();
        return;
    }
    if (auto s = start_bus(); !s) {
        m_error = s.error();
        return;
    }
    if (m_options.window_manager && !on_wayland()) {
        if (auto s = start_window_manager(); !s) {
            m_error = s.error();
            return;
        }
    }
    if (m_options.start_server) {
        if (auto s = start_server({3000, m_options.dashboard, m_options.pages, {}}); !s) {
            m_error = s.error();
            return;
        }
    }
}

Session::~Session() {
    // The program ends first, while its display and bus still exist, so it can shut down in order.
    m_program.stop();
    stop_servers();
    m_window_manager.stop();
    m_bus.stop();
    m_display_server.stop();
    // Comes after the bus has stopped, so that it cannot start another helper. Without a folder no
    // process was started and there is nothing to look for.
    if (!m_dir.empty())
        kill_session_strays(home());
    if (m_dir.empty())
        return;
    std::error_code ignored;
    if (std::getenv("VARNOK_E2E_KEEP") != nullptr && g_host_tmp >= 0) {
        // The private /tmp goes with the process: the folder is copied to the machine's /tmp.
        const fs::path kept = "/proc/self/fd/" + std::to_string(g_host_tmp) + "/" + m_dir.filename().string();
        std::error_code error;
        fs::copy(m_dir, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        std::cerr << "the session's folder is kept in " << (fs::path("/tmp") / m_dir.filename()).string()
                  << (error ? " (in part: " + error.message() + ")" : "") << std::endl;
    }
    fs::remove_all(m_dir, ignored);
}

// Built from nothing, so the user's own settings do not reach the children. The display and bus
// entries appear only once those are running, which is why each start method calls this anew.
Env Session::env() const {
    Env env;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = home().string();
    env["XDG_DATA_HOME"] = data_home().string();
    env["XDG_CONFIG_HOME"] = (m_dir / "config").string();
    env["XDG_CACHE_HOME"] = (m_dir / "cache").string();
    env["XDG_RUNTIME_DIR"] = (m_dir / "runtime").string();
    env["LANG"] = "C.UTF-8";
    // The accessibility bus would start a second bus of its own for every run.
    env["NO_AT_BRIDGE"] = "1";
    if (!m_display.empty() && on_wayland()) {
        env["WAYLAND_DISPLAY"] = m_display;
        env["GDK_BACKEND"] = "wayland";
        env["SWAYSOCK"] = m_sway_socket;
    } else if (!m_display.empty()) {
        env["DISPLAY"] = m_display;
    }
    if (!m_bus_address.empty())
        env["DBUS_SESSION_BUS_ADDRESS"] = m_bus_address;
    return env;
}

Status<> Session::start_display() {
    return on_wayland() ? start_wayland() : start_x();
}

Status<> Session::start_x() {
    // The write end goes to the server as descriptor 3, where it reports its display number. This
    // process closes its own copy right after the spawn, so if the server dies, read_line() sees
    // the end at once and does not wait out the 60 s.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Status<>::failure("pipe failed");
    // -displayfd: the server picks a free display and writes its number.
    auto xvfb = Process::spawn(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
         std::to_string(m_options.screen_width) + "x" + std::to_string(m_options.screen_height) + "x24"},
        env(), m_dir / "xvfb.log", fds[1]);
    ::close(fds[1]);
    if (!xvfb) {
        ::close(fds[0]);
        return Status<>::failure("cannot start Xvfb: " + xvfb.error());
    }
    m_display_server = std::move(*xvfb);
    Waiting note("Xvfb to start");
    auto number = read_line(fds[0], 60s);
    ::close(fds[0]);
    if (!number || number->empty())
        return Status<>::failure("Xvfb did not start: " + read_file(m_dir / "xvfb.log"));
    // The server writes the bare number: "7" becomes the display ":7".
    m_display = ":" + *number;
    return success();
}

Status<> Session::start_wayland() {
    // Unlike the X server, the compositor runs as another user, so it gets a folder of its own and
    // a fixed environment in place of env().
    const passwd* user = getpwnam(kCompositorUser);
    if (!user)
        return Status<>::failure(std::string("the Wayland session runs its compositor as the user ") +
                                 kCompositorUser + ", who does not exist (scripts/install-deps creates it)");
    // The compositor's own folder, the only one of the session it reaches.
    const fs::path own = m_dir / "compositor";
    std::error_code error;
    fs::create_directories(own, error);
    // mkdtemp made the session folder for its owner only. The added execute bits let the
    // compositor's user pass through to its own folder, but not list what else is there.
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
    if (error || ::chown(own.c_str(), user->pw_uid, user->pw_gid) != 0 || ::chmod(own.c_str(), 0700) != 0)
        return Status<>::failure("cannot prepare the compositor's folder " + own.string());
    // Every window floats at the size it asks for, as on a desktop; no bar, since the tests bring
    // their own tray host on the session bus.
    std::ofstream(own / "config") << "output HEADLESS-1 resolution " << m_options.screen_width << "x"
                                  << m_options.screen_height << "\n"
                                  << "xwayland disable\n"
                                  << "default_border none\n"
                                  << "default_floating_border none\n"
                                  << "for_window [app_id=\".*\"] floating enable\n"
                                  << "focus_on_window_activation focus\n";
    const Env env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                     {"HOME", own.string()},
                     {"XDG_RUNTIME_DIR", own.string()},
                     {"LANG", "C.UTF-8"},
                     {"WLR_BACKENDS", "headless"},
                     {"WLR_LIBINPUT_NO_DEVICES", "1"},
                     {"WLR_RENDERER", "pixman"}};
    // setpriv changes the user and then becomes sway in the same process, so the pid in
    // m_display_server is sway's own.
    auto sway = Process::spawn({"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "sway", "-c",
                                (own / "config").string()},
                               env, m_dir / "compositor.log");
    if (!sway)
        return Status<>::failure("cannot start sway: " + sway.error());
    m_display_server = std::move(*sway);
    Waiting note("sway to start");
    // Its sockets appear in its folder once it runs.
    bool up = wait_until(
        [&] {
            // The wait also ends when the compositor has exited, so a bad start is reported at
            // once with its log. The display has a ".lock" file beside its socket, which must not
            // be taken for it.
            std::error_code ignored;
            for (auto& entry : fs::directory_iterator(own, ignored)) {
                const std::string name = entry.path().filename();
                if (name.rfind("wayland-", 0) == 0 && !name.ends_with(".lock"))
                    m_display = entry.path().string();
                if (name.rfind("sway-ipc.", 0) == 0)
                    m_sway_socket = entry.path().string();
            }
            return (!m_display.empty() && !m_sway_socket.empty()) || !m_display_server.running();
        },
        60s, 50ms);
    if (!up || m_display.empty() || m_sway_socket.empty())
        return Status<>::failure("sway did not start: " + read_file(m_dir / "compositor.log"));
    // Clients find the display by name in their runtime folder, as in a desktop session: WebKit's
    // sandbox lets the web process reach only that path, never an absolute WAYLAND_DISPLAY.
    const fs::path socket = m_display;
    std::error_code linked;
    // A hard link is a second name for the same socket and needs both folders on one file system;
    // both are in the session folder.
    fs::create_hard_link(socket, m_dir / "runtime" / socket.filename(), linked);
    if (linked)
        return Status<>::failure("cannot give the display a name in the runtime folder: " + linked.message());
    // From here on m_display is a bare name such as "wayland-1", which clients look up in
    // XDG_RUNTIME_DIR, so env() now suits ordinary clients.
    m_display = socket.filename().string();
    // The sockets can exist a moment before the compositor serves them, so a real question has to
    // be answered first.
    if (!wait_until([&] { return run({"swaymsg", "-t", "get_outputs"}, 10s).exit_code == 0; }, 30s, 100ms))
        return Status<>::failure("sway does not answer: " + read_file(m_dir / "compositor.log"));
    return success();
}

Status<> Session::start_bus() {
    int fds[2];
    // Works as in start_x(): descriptor 3 carries the address, and closing the write end here
    // turns an early death into the end of input.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Status<>::failure("pipe failed");
    auto bus = Process::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                              env(), m_dir / "dbus.log", fds[1]);
    ::close(fds[1]);
    if (!bus) {
        ::close(fds[0]);
        return Status<>::failure("cannot start dbus-daemon: " + bus.error());
    }
    m_bus = std::move(*bus);
    Waiting note("the session bus to start");
    auto address = read_line(fds[0], 30s);
    ::close(fds[0]);
    if (!address || address->empty())
        return Status<>::failure("the session bus did not start: " + read_file(m_dir / "dbus.log"));
    m_bus_address = *address;
    return success();
}

Status<> Session::start_window_manager() {
    auto wm = Process::spawn({"openbox", "--sm-disable"}, env(), m_dir / "openbox.log");
    if (!wm)
        return Status<>::failure("cannot start openbox: " + wm.error());
    m_window_manager = std::move(*wm);
    Waiting note("openbox to start");
    // wmctrl -m fails until a window manager has announced itself on the display, so its success
    // shows that window requests will be served.
    if (!wait_until([&] { return run({"wmctrl", "-m"}, 10s).exit_code == 0; }, 30s, 200ms))
        return Status<>::failure("the window manager did not start: " + read_file(m_dir / "openbox.log"));
    return success();
}

Status<> Session::start_server(const ServerSpec& spec) {
    // The serial gives each start its own report and log, so a server started again on the same
    // port does not mix with the earlier one.
    const auto serial = ++m_log_serial;
    const auto report =
        m_dir / ("report-" + std::to_string(spec.port) + "-" + std::to_string(serial) + ".txt");
    const auto log = m_dir / ("server-" + std::to_string(spec.port) + "-" + std::to_string(serial) + ".log");
    std::vector<std::string> argv = {server_path().string(), "--port", std::to_string(spec.port), "--report",
                                     report.string()};
    if (!spec.dashboard.empty())
        argv.insert(argv.end(), {"--root", spec.dashboard.string()});
    if (!spec.pages.empty())
        argv.insert(argv.end(), {"--pages", spec.pages.string()});
    argv.insert(argv.end(), spec.extra_args.begin(), spec.extra_args.end());
    Waiting note("the development server to listen on port " + std::to_string(spec.port));
    // A server from an earlier session of this test may still hold the port for a moment: try again
    // until it is free.
    std::string last_log;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        // Logs are opened for appending, so text left from the last try could make the search
        // below find an old "listening on".
        fs::remove(log);
        auto server = Process::spawn(argv, env(), log);
        if (!server)
            return Status<>::failure("cannot start the development server: " + server.error());
        bool listening = wait_until(
            [&] { return read_file(log).find("listening on") != std::string::npos || !server->running(); },
            30s, 50ms);
        // The wait also ends when the server exits, for example because the port is taken, so both
        // conditions have to hold before it counts as started.
        if (listening && server->running()) {
            m_servers.push_back(std::move(*server));
            // The report file stays in the list after stop_servers(), so reports() still finds
            // what a stopped server wrote.
            m_report_files.push_back(report);
            return success();
        }
        last_log = read_file(log);
        server->stop();
        std::this_thread::sleep_for(500ms);
    }
    return Status<>::failure("the development server did not start on port " + std::to_string(spec.port) +
                             ": " + last_log);
}

void Session::stop_servers() {
    for (auto& server : m_servers)
        server.stop();
    m_servers.clear();
}

Status<> Session::start_program(const std::vector<std::string>& args, const fs::path& program) {
    std::vector<std::string> argv = {(program.empty() ? program_path() : program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Env environment = env();
    // The test's own variables come last and replace those of the session.
    for (auto& [key, value] : m_options.extra_env)
        environment[key] = value;
    auto started = Process::spawn(argv, environment, m_dir / "program.log");
    if (!started)
        return Status<>::failure("cannot start the program: " + started.error());
    // Assigning ends a program started earlier in this session. Its output stays, as the new one
    // appends to the same log.
    m_program = std::move(*started);
    return success();
}

std::optional<int> Session::wait_program_exit(std::chrono::milliseconds timeout) {
    Waiting note("the program (process " + std::to_string(m_program.pid()) + ") to end, within " +
                 std::to_string(timeout.count()) + " ms");
    return m_program.wait_exit(timeout);
}

std::string Session::program_log() const {
    return read_file(m_dir / "program.log");
}

// Reads all files anew on each call, in the order the servers were started. A line that is not
// JSON is kept as a string; if it was only half written, the next call sees it whole.
std::vector<nlohmann::json> Session::reports() const {
    std::vector<nlohmann::json> lines;
    for (auto& file : m_report_files) {
        std::istringstream text(read_file(file));
        for (std::string line; std::getline(text, line);) {
            if (line.empty())
                continue;
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
        }
    }
    return lines;
}

// Unlike a queue, nothing is used up: a matching line from before the call ends the wait at once,
// and the first match in file order is returned.
std::optional<nlohmann::json> Session::wait_report(const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds timeout) const {
    Waiting note("a report line that the test looks for, within " + std::to_string(timeout.count()) + " ms");
    std::optional<nlohmann::json> found;
    wait_until(
        [&] {
            for (auto& line : reports())
                if (match(line)) {
                    found = line;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::vector<nlohmann::json> Session::report_steps(const std::string& step) const {
    std::vector<nlohmann::json> found;
    // Lines kept as strings have no members, and value() would throw on them, so the type is
    // checked first.
    for (auto& line : reports())
        if (line.is_object() && line.value("step", std::string()) == step)
            found.push_back(line);
    return found;
}

std::optional<nlohmann::json> Session::wait_report_step(const std::string& step,
                                                        std::chrono::milliseconds timeout) const {
    Waiting note("the report of the step \"" + step + "\"");
    return wait_report(
        [&](const nlohmann::json& line) {
            return line.is_object() && line.value("step", std::string()) == step;
        },
        timeout);
}

// Runs the tool with the session's environment and returns its two outputs together. A tool that
// overruns `timeout` is stopped and gets exit code -1, with the output it had written so far.
CommandResult Session::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    CommandResult result;
    char name[] = "/tmp/varnok-e2e-run-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return result;
    ::close(fd);
    {
        std::string command;
        for (const auto& arg : argv)
            command += (command.empty() ? "" : " ") + arg;
        Waiting note("the command `" + command + "`, within " + std::to_string(timeout.count()) + " ms");
        auto process = Process::spawn(argv, env(), name);
        if (process) {
            auto code = process->wait_exit(timeout);
            // Also ends whatever the tool left in its group, so nothing writes to the file when it
            // is read below.
            process->stop(1s);
            result.exit_code = code.value_or(-1);
        }
    }
    result.output = read_file(name);
    ::unlink(name);
    return result;
}

namespace {

// The compositor's windows: every view that a client shows, with its title, id and geometry.
std::vector<nlohmann::json> sway_windows(const Session& session) {
    // A failed query gives an empty list, the same as no windows; callers that wait simply ask
    // again. Text that is not JSON parses to a value that is no object, and walk() returns at
    // once.
    std::vector<nlohmann::json> found;
    auto tree = session.run({"swaymsg", "-r", "-t", "get_tree"}, 10s);
    if (tree.exit_code != 0)
        return found;
    auto root = nlohmann::json::parse(tree.output, nullptr, false);
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
        if (!node.is_object())
            return;
        // Containers that only arrange others have no "pid", so its presence marks a client's
        // view.
        if (node.contains("pid") && node.value("type", "") != "workspace")
            found.push_back(node);
        // Tiled and floating children are kept in separate lists, and both can nest.
        for (const char* children : {"nodes", "floating_nodes"})
            if (node.contains(children))
                for (auto& child : node[children])
                    walk(child);
    };
    walk(root);
    return found;
}

std::optional<nlohmann::json> sway_window(const Session& session, const std::string& id) {
    // Ids travel as decimal text, the form that windows() hands out, so the numbers are turned
    // into text for the comparison.
    for (auto& window : sway_windows(session))
        if (std::to_string(window.value("id", -1)) == id)
            return window;
    return std::nullopt;
}

} // namespace

std::vector<std::string> Session::windows(const std::string& title, bool only_visible) const {
    // The ids are sway container ids on Wayland and X window ids otherwise. Both are passed as
    // text to the other window methods, which choose their tool in the same way.
    std::vector<std::string> ids;
    if (on_wayland()) {
        for (auto& window : sway_windows(*this))
            if (window["name"].is_string() && window["name"] == title)
                ids.push_back(std::to_string(window.value("id", -1)));
        return ids;
    }
    return x11_windows(m_display, title, only_visible);
}

std::optional<std::string> Session::wait_window(const std::string& title,
                                                std::chrono::milliseconds timeout) const {
    Waiting note("a visible window titled \"" + title + "\", within " + std::to_string(timeout.count()) +
                 " ms");
    std::optional<std::string> id;
    wait_until(
        [&] {
            auto found = windows(title, true);
            // If several windows share the title, the first one listed is taken.
            if (!found.empty())
                id = found.front();
            return id.has_value();
        },
        timeout, 200ms);
    return id;
}

std::optional<std::pair<int, int>> Session::window_size(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        if (!window)
            return std::nullopt;
        auto& rect = (*window)["window_rect"];
        return std::make_pair(rect.value("width", -1), rect.value("height", -1));
    }
    auto info = run({"xwininfo", "-id", window_id}, 10s);
    if (info.exit_code != 0)
        return std::nullopt;
    int width = -1, height = -1;
    std::istringstream lines(info.output);
    for (std::string line; std::getline(lines, line);) {
        // In "  Width: 800" the number starts after the six characters of "Width:", and atoi skips
        // the blank. "Border width:" does not match because of its small letter.
        if (auto at = line.find("Width:"); at != std::string::npos)
            width = std::atoi(line.c_str() + at + 6);
        if (auto at = line.find("Height:"); at != std::string::npos)
            height = std::atoi(line.c_str() + at + 7);
    }
    // Still -1 when a line was missing, so half a size is never returned.
    if (width < 0 || height < 0)
        return std::nullopt;
    return std::make_pair(width, height);
}

// Asks the window to close, as its close button would. True means that the request was sent; the
// window may still be there, so a test has to wait for it to go.
bool Session::close_window(const std::string& window_id) const {
    if (on_wayland())
        return run({"swaymsg", "[con_id=" + window_id + "]", "kill"}).exit_code == 0;
    return run({"wmctrl", "-i", "-c", window_id}).exit_code == 0;
}

// True means only that the request was accepted. The size the window ends up with comes from
// window_size() and may lag behind.
bool Session::resize_window(const std::string& window_id, int width, int height) const {
    if (on_wayland())
        return run({"swaymsg", "[con_id=" + window_id + "]", "resize", "set", std::to_string(width) + " px",
                    std::to_string(height) + " px"})
                   .exit_code == 0;
    return run({"xdotool", "windowsize", window_id, std::to_string(width), std::to_string(height)})
               .exit_code == 0;
}

// On Wayland one focus command is enough. On X11 the method asks, watches for a second and asks
// again, and returns only when the root window names this window as active.
Status<> Session::activate_window(const std::string& window_id) const {
    if (on_wayland()) {
        auto focused = run({"swaymsg", "[con_id=" + window_id + "]", "focus"});
        if (focused.exit_code != 0)
            return Status<>::failure("swaymsg focus: " + focused.output);
        return success();
    }
    // std::stoul throws on text without a number, so anything but plain digits is turned away
    // first.
    if (window_id.empty() || window_id.find_first_not_of("0123456789") != std::string::npos)
        return Status<>::failure("not a window id: \"" + window_id + "\"");
    const unsigned long wanted = std::stoul(window_id);
    Waiting note("window " + window_id + " to become the active one");
    // The window manager can pass through a moment with no active window, or get the request before
    // it manages the window: the request is made again each second until it names the window active.
    std::string seen = "nothing yet";
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        auto asked = run({"xdotool", "windowactivate", window_id}, 10s);
        if (asked.exit_code != 0)
            seen = "xdotool windowactivate: " + asked.output;
        // The inner loop watches for one second at most and never past the deadline itself.
        const auto next_request = std::min(deadline, Clock::now() + 1s);
        while (Clock::now() < next_request) {
            // "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x400007", "# 0x0" while none is.
            auto active = run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, 10s);
            auto at = active.output.find("# 0x");
            if (active.exit_code == 0 && at != std::string::npos) {
                // Two characters past the '#' the text reads "0x400007"; read as hex that is
                // 4194311, the decimal form in which `window_id` comes.
                if (std::strtoul(active.output.c_str() + at + 2, nullptr, 16) == wanted)
                    return success();
                // Kept only if the request went through; otherwise the xdotool message stays as
                // the more useful cause in the final error.
                if (asked.exit_code == 0)
                    seen = active.output;
            } else {
                seen = "xprop -root _NET_ACTIVE_WINDOW: " + active.output;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    while (!seen.empty() && seen.back() == '\n')
        seen.pop_back();
    return Status<>::failure("window " + window_id +
                             " did not become active within 15 s; last seen: " + seen);
}

CommandResult Session::press_keys(const std::string& window_id, const std::string& keys) const {
    // Keys go to whatever has the focus, so on both systems the window is activated first, and
    // nothing is typed if that fails.
    if (!on_wayland()) {
        if (auto active = activate_window(window_id); !active)
            return {1, active.error()};
        // Typed as on the keyboard, into the window that has the focus now.
        return run({"xdotool", "key", "--clearmodifiers", keys});
    }
    if (auto focused = activate_window(window_id); !focused)
        return {1, focused.error()};
    // Modifiers held around the last key; key names are the same keysyms.
    std::vector<std::string> parts;
    // "ctrl+shift+t" gives three parts: the last is the key itself, those before it are modifiers
    // to be held.
    std::istringstream text(keys);
    for (std::string part; std::getline(text, part, '+');)
        parts.push_back(part);
    // Each run is a new virtual keyboard; its first event says that no modifier is held, so that the
    // state of the last one never carries over, and a pause lets the window take its key map.
    std::vector<std::string> argv = {"wtype", "-m", "ctrl", "-s", "200"};
    // For the same example this presses ctrl, then shift. wtype calls the super key "logo".
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        argv.insert(argv.end(), {"-M", parts[i] == "super" ? "logo" : parts[i]});
    argv.insert(argv.end(), {"-k", parts.empty() ? keys : parts.back()});
    // Releases in reverse order: with three parts `i` starts at 2 and is lowered before use, so
    // the body sees 1 and then 0, shift and then ctrl. The test before the subtraction keeps an
    // empty list from wrapping round.
    for (size_t i = parts.size() > 0 ? parts.size() - 1 : 0; i-- > 0;)
        argv.insert(argv.end(), {"-m", parts[i] == "super" ? "logo" : parts[i]});
    return run(argv);
}

bool Session::window_fullscreen(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        return window && window->value("fullscreen_mode", 0) != 0;
    }
    // If xprop fails, its output lacks the state name and the answer is simply false.
    return run({"xprop", "-id", window_id, "_NET_WM_STATE"}).output.find("_NET_WM_STATE_FULLSCREEN") !=
           std::string::npos;
}

std::optional<std::string> Session::window_app_id(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        if (!window || !(*window)["app_id"].is_string())
            return std::nullopt;
        return (*window)["app_id"].get<std::string>();
    }
    // WM_CLASS(STRING) = "instance", "class"
    auto wm_class = run({"xprop", "-id", window_id, "WM_CLASS"});
    const std::string& text = wm_class.output;
    // For `"term", "Term"` the last `, "` lies before the class, three characters on is its first
    // letter, and the last quote ends it, giving Term. An empty or missing class fails the test
    // below.
    auto open = text.rfind(", \"");
    auto close = text.rfind('"');
    if (wm_class.exit_code != 0 || open == std::string::npos || close <= open + 3)
        return std::nullopt;
    return text.substr(open + 3, close - open - 3);
}

std::optional<pid_t> Session::window_pid(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        if (!window || !(*window)["pid"].is_number_integer())
            return std::nullopt;
        return static_cast<pid_t>((*window)["pid"].get<int>());
    }
    auto pid = run({"xdotool", "getwindowpid", window_id});
    // The tool's error messages land in the same output, so the first character has to be a digit
    // before the text is read as a number.
    if (pid.exit_code != 0 || pid.output.empty() || !std::isdigit(static_cast<unsigned char>(pid.output[0])))
        return std::nullopt;
    return static_cast<pid_t>(std::atoi(pid.output.c_str()));
}

Status<> Session::screenshot(const fs::path& png) const {
    auto shot = on_wayland() ? run({"grim", png.string()}, 60s)
                             : run({"import", "-window", "root", png.string()}, 60s);
    if (shot.exit_code != 0)
        return Status<>::failure("the screenshot failed: " + shot.output);
    return success();
}

// The script appends its first argument to the returned file, one line for each call, so a test
// can see what was opened. The file does not exist until the first call. The entry and the
// defaults lie in the data and config folders that env() names, so only this session's programs
// find them.
Result<fs::path> Session::install_stand_in_opener(const std::vector<std::string>& types) const {
    const fs::path log = m_dir / "opened.txt";
    const fs::path script = m_dir / "stand-in-opener";
    const fs::path entry = data_home() / "applications" / "varnok-test-opener.desktop";
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    fs::create_directories(m_dir / "config", error);
    std::string mime_types, defaults = "[Default Applications]\n";
    for (auto& type : types) {
        // For "text/html" this adds "text/html;" to the entry's types and the line
        // "text/html=varnok-test-opener.desktop" to the defaults.
        mime_types += type + ";";
        defaults += type + "=varnok-test-opener.desktop\n";
    }
    // Each stream is a temporary that is closed at the end of this statement, so the files are
    // complete before the script is made executable.
    bool written =
        static_cast<bool>(std::ofstream(script)
                          << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n") &&
        static_cast<bool>(std::ofstream(entry)
                          << "[Desktop Entry]\nType=Application\nName=Stand-in opener\nExec="
                          << script.string() << " %u\nMimeType=" << mime_types << "\nNoDisplay=true\n") &&
        static_cast<bool>(std::ofstream(m_dir / "config" / "mimeapps.list") << defaults);
    fs::permissions(script, fs::perms::owner_all, error);
    if (!written || error)
        return Result<fs::path>::failure("cannot write the stand-in opener");
    return log;
}

} // namespace varnok::e2e
