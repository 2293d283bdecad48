// Child processes in groups of their own, and the waits and reads the harness builds on.

#include "e2e.h"
#include "e2e_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace varnok::e2e {

using namespace internal;

namespace internal {

Registry& registry() {
    // Built on first use, so it is ready for code that runs before main, whatever the order in
    // which the files' static objects are set up.
    static Registry instance;
    return instance;
}

// errno is read at the time of the call, so call this before anything else that may change it,
// such as a close.
std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Reads one line from `fd` within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    // Reads a byte at a time, so that nothing after the newline is taken from the descriptor and a
    // later call finds the next line whole. An empty line gives an empty string, which differs
    // from no line at all.
    std::string line;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // At least 1 ms, because the time left may round down to 0 or have just run out. A timeout
        // or an interrupted poll goes back to the deadline check.
        if (poll(&p, 1, int(std::max<long long>(1, left.count()))) <= 0)
            continue;
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        // At the end of input a last line without a newline still counts; on a timeout, by
        // contrast, the part read so far is dropped.
        if (n <= 0)
            return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    // `done` is asked before the clock is looked at, so it runs at least once even with a timeout
    // of zero, and once more after the last sleep. The wait can therefore overrun by about one
    // step.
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
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "ns" / "mnt", unreadable) != own)
            continue;
        const std::string environ = read_file(entry.path() / "environ");
        size_t start = 0;
        while (start < environ.size()) {
            size_t end = environ.find('\0', start);
            if (end == std::string::npos)
                end = environ.size();
            // The whole entry must match, not just its beginning: HOME=/tmp/a does not hit a
            // process with HOME=/tmp/ab. The entries are separated by null bytes.
            if (environ.compare(start, end - start, marker) == 0) {
                ::kill(pid_t(std::stol(name)), SIGKILL);
                break;
            }
            start = end + 1;
        }
    }
}

} // namespace internal

namespace {

std::optional<pid_t> parent_of(pid_t pid) {
    // The command name in parentheses may hold spaces: the fields after its last ')' are fixed.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // For "12 (a b) S 7 ..." the text after the last ')' is " S 7 ...", so the state is "S" and
    // the parent is 7.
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
        // The kernel cuts a command name to 15 characters, so the final "s" of WebKitWebProcess is
        // missing here.
        if (read_file(entry.path() / "comm").rfind("WebKitWebProces", 0) != 0)
            continue;
        const pid_t pid = pid_t(std::stol(name));
        // Climbs the chain of parents, as the program need not be the direct parent. The climb
        // ends at process 1, or when a process on the way has gone and its stat cannot be read.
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
    // The source no longer has a process, so its destructor's stop() does nothing to the child
    // that has moved here.
    other.m_pid = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // A child this object still has is ended first; overwriting m_pid would leave it running
        // with nobody to stop or reap it.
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

Result<Process> Process::spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& log,
                               int pass_fd) {
    if (argv.empty())
        return Result<Process>::failure("nothing to run");
    std::vector<std::string> env_text;
    for (auto& [key, value] : env)
        env_text.push_back(key + "=" + value);
    // These pointers lead into the strings of argv and env_text, so env_text must be complete
    // before the first one is taken: growing it later would move its strings.
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return Result<Process>::failure("cannot open " + log.string() + ": " + std::strerror(errno));
    // Found before the fork: only async-signal-safe calls may follow it.
    std::string program = argv[0];
    // execve does not search PATH. The search uses the PATH of the child's environment, not the
    // harness's own; a name found nowhere stays as it is.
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
        // Parent and child both set the group, so it exists whichever of them runs first: before
        // the program starts, and before stop() signals the group.
        setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        if (pass_fd >= 0)
            dup2(pass_fd, 3); // dup2 clears close-on-exec on the copy
        // A signal mask survives execve, so signals blocked in the harness would stay blocked in
        // the program, SIGTERM included.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), args.data(), envp.data());
        // A program that cannot be executed is seen only as exit code 127; spawn itself has
        // succeeded by then.
        _exit(127);
    }
    setpgid(pid, pid);
    ::close(log_fd);
    {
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
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        // waitpid reaps the child here, and its code is kept for later calls. A death by signal is
        // told as in a shell: SIGKILL, number 9, gives 137.
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return m_exit;
    wait_until([&] { return !running(); }, timeout, 50ms);
    return m_exit;
}

// Ends the whole group, politely first, and returns the exit code of its first process. Calling it
// again is harmless: m_pid is -1 by then and the stored code is returned.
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
        std::lock_guard hold(registry().lock);
        registry().groups.erase(m_pid);
    }
    m_pid = -1;
    return m_exit;
}


} // namespace varnok::e2e
