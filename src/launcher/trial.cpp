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

namespace varnok::launcher {
namespace fs = std::filesystem;
namespace {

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
        exec_gui(start.gui, argv); // nowhere to count the runs: an ordinary start
    trial::Runs runs{record.device, record.inode, record.version, 0, false};
    if (auto known = trial::read_runs(*data_dir); known && same_bundle(*known, record))
        runs = *known;
    if (runs.proven)
        exec_gui(start.gui, argv);

    forward_termination();
    for (;;) {
        if (runs.failures >= trial::kFailuresBeforeRollback) {
            std::fprintf(stderr,
                         "varnok-desktop: version %s ended abnormally %d times in a row before its window "
                         "loaded a page; putting version %s back\n",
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
            hand_claim_on(claim);
            exec_gui(start.gui, argv);
        }
        // Counted before the start: a launcher killed with its child has seen an abnormal end too.
        ++runs.failures;
        (void)trial::write_runs(*data_dir, runs);
        hand_claim_on(claim);
        g_forwarded = 0;
        pid_t pid = start_child(start.gui, argv);
        if (pid < 0) {
            std::fprintf(stderr, "varnok-desktop: cannot start %s: %s\n", start.gui.c_str(),
                         std::strerror(errno));
            return 127;
        }
        g_child = pid;
        if (g_forwarded)
            kill(pid, g_forwarded);
        // The child holds the listening socket now. Kept here too, it would take the launch of a restart
        // that the child makes after its proof, which then nobody would read.
        if (claim.kind == instance::Claim::Kind::Listening)
            close(claim.listener.fd);
        int status = wait_child(pid);
        g_child = 0;

        if (trial_over(start, record, *data_dir))
            return pass_on(status);
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // An end asked for from outside (the session ending, say) says nothing about the version.
        if (clean || g_forwarded) {
            --runs.failures;
            (void)trial::write_runs(*data_dir, runs);
            return pass_on(status);
        }
        std::fprintf(stderr,
                     "varnok-desktop: version %s ended abnormally before its window loaded a page (%s)\n",
                     record.version.c_str(), describe_end(status).c_str());
        // The next start, or the rollback, becomes the running instance again, unless a launch meanwhile
        // did; then this one hands over and ends.
        claim = instance::claim_or_hand_over(start.socket_path, start.launch_message, /*inheritable=*/true);
        if (claim.kind == instance::Claim::Kind::HandedOver)
            return 0;
    }
}

} // namespace varnok::launcher
