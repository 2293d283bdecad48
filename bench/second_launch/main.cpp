// A second launch of the program while it runs, against /bin/true, in the same run. The running
// instance is the real program under a private X server; this process joins its private /tmp, so
// that each launch costs only itself. Rounds alternate between the contenders so that a change in the
// machine's load hits all of them alike. For reference, the GUI executable started directly (which
// hands over only after its libraries are loaded) is measured too.

#include "e2e.h"
#include "single_instance_private_tmp.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varnok::e2e;

namespace {

struct Contender {
    std::string name;
    std::vector<std::string> argv;
    int every = 1; // runs in every n-th round only (slow contenders)
    std::vector<double> samples_ms;
    int failures = 0;
};

// Runs the program to its end; its time in milliseconds, or a negative value when it did not end with 0.
double time_run(const std::vector<std::string>& argv, char** envp) {
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double mean(const std::vector<double>& values) {
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: varnok-bench-second-launch [--rounds N]\n");
            return 2;
        }
    }
    if (!PrivateTmp::supported()) {
        std::fprintf(stderr, "the program under test runs in a private /tmp, which needs root\n");
        return 2;
    }

    SessionOptions options;
    options.dashboard = pages_dir() / "plain";
    options.pages = pages_dir() / "shared";
    Session session(options);
    if (!session.ok()) {
        std::fprintf(stderr, "session: %s\n", session.error().c_str());
        return 1;
    }
    PrivateTmp tmp(session);
    if (!tmp.ok()) {
        std::fprintf(stderr, "%s\n", tmp.error().c_str());
        return 1;
    }
    auto first = tmp.wrap({program_path().string()});
    if (auto started = session.start_program({first.begin() + 1, first.end()}, first.front()); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    if (!session.wait_window("Varnok")) {
        std::fprintf(stderr, "the running instance shows no window:\n%s\n", session.program_log().c_str());
        return 1;
    }

    // Join the private /tmp, so that no launch pays for entering it.
    int ns = open(("/proc/" + std::to_string(tmp.holder_pid()) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "cannot join the private /tmp: %s\n", std::strerror(errno));
        return 1;
    }
    close(ns);
    struct stat socket_file {};
    if (stat((session.dir() / "runtime" / "net_varnok_desktop_si.sock").c_str(), &socket_file) != 0 ||
        !S_ISSOCK(socket_file.st_mode)) {
        std::fprintf(stderr, "the running instance does not listen\n");
        return 1;
    }

    std::vector<std::string> env_text;
    for (auto& [key, value] : session.env())
        env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const fs::path gui = program_path().parent_path() / "varnok-desktop-gui";
    std::vector<Contender> contenders = {
        {"/bin/true", {"/bin/true"}},
        {"second launch (varnok-desktop)", {program_path().string()}},
        {"second launch of the GUI executable directly", {gui.string()}, 10},
    };
    // Warm the caches.
    for (auto& contender : contenders)
        for (int i = 0; i < 5; ++i)
            time_run(contender.argv, envp.data());
    for (int round = 0; round < rounds; ++round)
        for (auto& contender : contenders) {
            if (round % contender.every != 0)
                continue;
            double ms = time_run(contender.argv, envp.data());
            if (ms < 0)
                ++contender.failures;
            else
                contender.samples_ms.push_back(ms);
        }

    const double baseline = median(contenders[0].samples_ms);
    std::printf("%-48s %8s %8s %6s %9s\n", "contender", "median", "mean", "runs", "ratio");
    for (auto& contender : contenders) {
        double m = median(contender.samples_ms);
        std::printf("%-48s %6.2fms %6.2fms %6zu %8.2fx%s\n", contender.name.c_str(), m,
                    mean(contender.samples_ms), contender.samples_ms.size(),
                    baseline > 0 ? m / baseline : 0.0,
                    contender.failures ? "  (some runs did not end with 0)" : "");
    }
    const double ratio = baseline > 0 ? median(contenders[1].samples_ms) / baseline : 0;
    std::printf("second launch / /bin/true (median): %.2f (goal: at most 3)\n", ratio);
    if (!session.program().running()) {
        std::fprintf(stderr, "the running instance ended during the run\n");
        return 1;
    }
    return contenders[1].failures ? 1 : 0;
}
