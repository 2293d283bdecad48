#include "launcher/trial.h"

#include "update/root_owned.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace varnok::launcher {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// The child on trial, for the signal handler that passes an outside request to end on to it.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_forwarded = 0;

void forward_signal(int signal) {
    g_forwarded = signal;
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), signal);
}

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void forward_termination() {
    struct sigaction action {};
    action.sa_handler = forward_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kForwarded)
        sigaction(signal, &action, nullptr);
}

// The end of a child is waited for as a signal, so that the wait can also have a time limit. Blocked
// while this process watches; what it starts gets the mask it had.
sigset_t child_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

void block_child_signal() {
    sigset_t set = child_signal();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void unblock_child_signal() {
    sigset_t set = child_signal();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Waits until a child may have ended, an outside signal came, or the time passed (none: no limit).
void wait_for_child_signal(std::optional<Clock::duration> timeout) {
    sigset_t set = child_signal();
    if (!timeout) {
        siginfo_t info;
        (void)sigwaitinfo(&set, &info);
        return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
    if (ms < 1)
        ms = 1;
    timespec span{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    (void)sigtimedwait(&set, nullptr, &span);
}

// Reaps every child that has ended; the status of `pid` if it is among them.
std::optional<int> reap(pid_t pid) {
    std::optional<int> ended;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, WNOHANG);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return ended;
        if (got == pid)
            ended = status;
    }
}

std::string describe_end(int status) {
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Ends this process the way the child ended.
int pass_on(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        std::fflush(nullptr);
        std::signal(signal, SIG_DFL);
        unblock_child_signal();
        raise(signal);
        return 128 + signal;
    }
    return 1;
}

// Starts the GUI as a child; -1 when it cannot be started.
pid_t start_child(const std::string& gui, char** argv) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    unblock_child_signal();
    // The GUI must not outlive a launcher that is killed: it would run on unwatched, as a trial.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(1);
    execv(gui.c_str(), argv);
    std::fprintf(stderr, "varnok-desktop: cannot start %s: %s\n", gui.c_str(), std::strerror(errno));
    _exit(127);
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return W_EXITCODE(1, 0);
    }
    return status;
}

[[noreturn]] void exec_gui(const std::string& gui, char** argv) {
    unblock_child_signal();
    execv(gui.c_str(), argv);
    std::fprintf(stderr, "varnok-desktop: cannot start %s: %s\n", gui.c_str(), std::strerror(errno));
    std::exit(127);
}

bool same_bundle(const trial::Runs& runs, const trial::Record& record) {
    return runs.device == record.device && runs.inode == record.inode && runs.version == record.version;
}

// The trial is over (proven, or another install followed) when the bundle no longer stands on trial
// under this record, or this user's runs say proven.
bool trial_over(const TrialStart& start, const trial::Record& record, const fs::path& data_dir) {
    auto now = trial::inspect(start.bundle);
    if (now.state != trial::State::OnTrial || now.record != record)
        return true;
    auto runs = trial::read_runs(data_dir);
    return runs && same_bundle(*runs, record) && runs->proven;
}

// How the watched child ended, and what the watch saw.
struct RunEnd {
    int status = 0;
    bool page = false;      // its main window loaded a page
    bool timed_out = false; // no page within kPageTimeLimit: ended by the launcher
    bool hung = false;      // it needed the KILL after a TERM
};

// What the watch knows of the version on trial; none for a child that is not on trial.
struct TrialWatch {
    const TrialStart& start;
    const trial::Record& record;
    const fs::path& data_dir;
    int pages_before; // runs with a page before this one
};

// How often the watch looks for the page while the start is under its time limit: the program records
// its page in the runs, and no event tells the launcher.
constexpr std::chrono::milliseconds kPagePoll{200};

// Waits for the child `pid`, reaping every other child meanwhile. On trial, a start that loads no page
// within the time limit is ended; a run that stays up kProvingUptime after its page proves the version.
RunEnd watch(pid_t pid, const TrialWatch* trial) {
    RunEnd end;
    const auto started = Clock::now();
    std::optional<Clock::time_point> page_at, term_at, forwarded_at;
    bool proven = trial == nullptr, killed = false;
    for (;;) {
        if (auto status = reap(pid)) {
            end.status = *status;
            return end;
        }
        const auto now = Clock::now();
        if (!proven && !end.page) {
            auto runs = trial::read_runs(trial->data_dir);
            if (trial_over(trial->start, trial->record, trial->data_dir))
                end.page = proven = true;
            else if (runs && same_bundle(*runs, trial->record) && runs->pages > trial->pages_before)
                end.page = true;
            if (end.page)
                page_at = now;
        }
        if (!proven && end.page && now - *page_at >= kProvingUptime) {
            // Only this trial: the run may have installed another version since, which is on trial now.
            if (!trial_over(trial->start, trial->record, trial->data_dir))
                trial::prove(trial->start.bundle, trial->data_dir);
            proven = true;
        }
        if (!proven && !end.page && !term_at && now - started >= kPageTimeLimit) {
            std::fprintf(stderr, "varnok-desktop: version %s loaded no page within %lld s; ending it\n",
                         trial->record.version.c_str(),
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::seconds>(kPageTimeLimit).count()));
            end.timed_out = true;
            term_at = now;
            kill(pid, SIGTERM);
        }
        if (g_forwarded && !forwarded_at)
            forwarded_at = now;
        auto asked = term_at ? term_at : forwarded_at;
        if (asked && !killed && now - *asked >= kEndGrace) {
            kill(pid, SIGKILL);
            killed = true;
            end.hung = true;
        }

        // The next moment the watch has to act at, if any.
        std::optional<Clock::time_point> next;
        auto sooner = [&](Clock::time_point at) {
            if (!next || at < *next)
                next = at;
        };
        if (!proven && !end.page) {
            sooner(now + kPagePoll);
            sooner(started + kPageTimeLimit);
        }
        if (!proven && end.page)
            sooner(*page_at + kProvingUptime);
        if (asked && !killed)
            sooner(*asked + kEndGrace);
        if (next)
            wait_for_child_signal(std::max(*next - Clock::now(), Clock::duration::zero()));
        else
            wait_for_child_signal(std::nullopt);
    }
}

// Runs the argument vector with its standard error read into `err`; the exit status, 128 + a signal.
int run_capturing(const std::vector<std::string>& argv, std::string& err) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        err = std::strerror(errno);
        return -1;
    }
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        unblock_child_signal();
        dup2(pipe_fds[1], STDERR_FILENO);
        execv(args[0], args.data());
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        err = std::strerror(errno);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (err.size() < 65536)
            err.append(buffer, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = wait_child(pid);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
        err.pop_back();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

void hand_claim_on(const instance::Claim& claim) {
    std::string decision = claim.kind == instance::Claim::Kind::Listening ? std::to_string(claim.listener.fd)
                                                                          : std::string(instance::kUnguarded);
    setenv(instance::kListenerFdVariable, decision.c_str(), 1);
}

namespace {

// Starts the GUI as the child this process watches, with the claim handed on; a termination forwarded
// meanwhile reaches it. The child holds the listening socket then: kept here too, it would take the
// launch of a restart that the child makes, which nobody would read. -1 once said on standard error.
pid_t start_watched(const std::string& gui, char** argv, const instance::Claim& claim) {
    hand_claim_on(claim);
    g_forwarded = 0;
    pid_t pid = start_child(gui, argv);
    if (pid < 0) {
        std::fprintf(stderr, "varnok-desktop: cannot start %s: %s\n", gui.c_str(), std::strerror(errno));
        return -1;
    }
    g_child = pid;
    if (g_forwarded)
        kill(pid, g_forwarded);
    if (claim.kind == instance::Claim::Kind::Listening)
        close(claim.listener.fd);
    return pid;
}

} // namespace

Status<> elevated_rollback(const fs::path& bundle, const std::vector<std::string>& elevate) {
    const fs::path helper = trial::previous_of(bundle) / "libexec" / "varnok-update-install";
    // Nothing another user could have placed is run with the administrator's rights: the same rule as the
    // install's prompt.
    if (auto checked = update::check_root_owned_path(helper); !checked)
        return checked;
    if (elevate.empty())
        return Status<>::failure("no way to ask for the administrator's rights");
    std::vector<std::string> argv = elevate;
    argv.push_back(helper.string());
    argv.push_back(std::string(trial::kRollbackArgument));
    std::string err;
    int code = run_capturing(argv, err);
    if (code == 0)
        return success();
    if (code == 126 || err.find("Not authorized") != std::string::npos)
        return Status<>::failure("the administrator's password was not given (" + elevate.front() +
                                 " was cancelled or refused)");
    if (err.find("No authentication agent") != std::string::npos)
        return Status<>::failure("no program is there to ask for the administrator's password");
    if (code < 0)
        return Status<>::failure("cannot start " + elevate.front() + ": " + err);
    return Status<>::failure(err.empty() ? elevate.front() + " ended with exit code " + std::to_string(code)
                                         : err);
}

int run_on_trial(const TrialStart& start, const trial::Record& record, instance::Claim claim, char** argv) {
    auto data_dir = trial::data_dir_for(start.identifier);
    if (!data_dir)
        return start_gui(start.gui, claim, argv); // nowhere to count the runs: an ordinary start
    trial::Runs runs{record.device, record.inode, record.version, 0, false, 0};
    if (auto known = trial::read_runs(*data_dir); known && same_bundle(*known, record))
        runs = *known;
    if (runs.proven)
        return start_gui(start.gui, claim, argv);

    forward_termination();
    block_child_signal();
    for (;;) {
        if (runs.failures >= trial::kFailuresBeforeRollback) {
            std::fprintf(stderr,
                         "varnok-desktop: version %s ended abnormally %d times in a row before it proved "
                         "itself; putting version %s back\n",
                         record.version.c_str(), runs.failures, record.previous.c_str());
            Status<> undone = trial::may_change_beside(start.bundle)
                                  ? trial::swap_back(start.bundle, record)
                                  : elevated_rollback(start.bundle, start.elevate);
            if (!undone) {
                std::fprintf(stderr,
                             "varnok-desktop: version %s could not be put back: %s\nThe previous version "
                             "stays at %s; version %s is not started again.\n",
                             record.previous.c_str(), undone.error().c_str(),
                             trial::previous_of(start.bundle).c_str(), record.version.c_str());
                return 1;
            }
            (void)trial::write_rolled_back(*data_dir, {record.version, record.previous, false});
            trial::remove_runs(*data_dir);
            return start_gui(start.gui, claim, argv);
        }
        // Counted before the start: a launcher killed with its child has seen an abnormal end too.
        ++runs.failures;
        (void)trial::write_runs(*data_dir, runs);
        pid_t pid = start_watched(start.gui, argv, claim);
        if (pid < 0)
            return 127;
        const TrialWatch trial{start, record, *data_dir, runs.pages};
        RunEnd end = watch(pid, &trial);
        g_child = 0;

        if (trial_over(start, record, *data_dir))
            return pass_on(end.status);
        // The program counts its pages in the same file.
        if (auto known = trial::read_runs(*data_dir); known && same_bundle(*known, record))
            runs.pages = known->pages;
        const bool clean = WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
        // A quit by the user, or an end asked for from outside (the session ending, say), says nothing
        // about the version, unless the version hung: it loaded no page in time, or did not end when asked.
        if ((clean || g_forwarded) && !end.timed_out && !end.hung) {
            --runs.failures;
            (void)trial::write_runs(*data_dir, runs);
            return pass_on(end.status);
        }
        std::string why =
            end.timed_out
                ? "no page within " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(kPageTimeLimit).count()) +
                      " s"
            : end.hung ? "it did not end when asked; killed"
                       : describe_end(end.status);
        std::fprintf(stderr, "varnok-desktop: version %s ended abnormally before %s (%s)\n",
                     record.version.c_str(), end.page ? "it proved itself" : "its window loaded a page",
                     why.c_str());
        (void)trial::write_runs(*data_dir, runs);
        // Asked to end from outside: the count stays for the next start.
        if (g_forwarded)
            return pass_on(end.status);
        // The next start, or the rollback, becomes the running instance again, unless a launch meanwhile
        // did; then this one hands over and ends.
        claim = instance::claim_or_hand_over(start.socket_path, start.launch_message, /*inheritable=*/true);
        if (claim.kind == instance::Claim::Kind::HandedOver)
            return 0;
    }
}

bool has_children() {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, WNOHANG);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return got == 0;
    }
}

int run_reaping(const std::string& gui, instance::Claim claim, char** argv) {
    forward_termination();
    block_child_signal();
    pid_t pid = start_watched(gui, argv, claim);
    if (pid < 0)
        return 127;
    RunEnd end = watch(pid, nullptr);
    g_child = 0;
    return pass_on(end.status);
}

int start_gui(const std::string& gui, instance::Claim claim, char** argv) {
    if (has_children())
        return run_reaping(gui, claim, argv);
    hand_claim_on(claim);
    exec_gui(gui, argv);
}

void tell_of_trial(const fs::path& bundle, std::string_view identifier) {
    struct stat st {};
    if (lstat(bundle.c_str(), &st) != 0 || !trial::is_owned_bundle(bundle, st.st_uid))
        return;
    auto inspection = trial::inspect(bundle);
    if (inspection.state != trial::State::OnTrial)
        return;
    if (auto data_dir = trial::data_dir_for(identifier)) {
        auto runs = trial::read_runs(*data_dir);
        if (runs && same_bundle(*runs, inspection.record) && runs->proven)
            return;
    }
    std::fprintf(
        stderr,
        "varnok-desktop: handed over to the running version %s, which an update has just installed "
        "and which is still on trial. If its window does not appear within %lld seconds it is "
        "ended and started again, and after a second failed start version %s is put back.\n",
        inspection.record.version.c_str(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPageTimeLimit).count()),
        inspection.record.previous.c_str());
}

} // namespace varnok::launcher
