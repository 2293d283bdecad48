// Start-up to page loaded, idle memory of all processes, and the command round trip of the program,
// each against a bare WebKitGTK window loading the same page in the same run. Rounds alternate
// between the contenders so that a change in the machine's load hits all of them alike.

#include "e2e.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnok::e2e::Session;
using varnok::e2e::SessionOptions;

namespace {

struct Contender {
    std::string name;
    fs::path program;
    std::vector<std::string> args;
};

struct Sample {
    double startup_ms = 0;
    double roundtrip_ms = 0;
    double roundtrip_min_ms = 0;
    double pss_mib = 0;
};

// Proportional set size of the process and every descendant (web, network and helper processes).
double tree_pss_mib(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::set<pid_t> tree = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& [pid, ppid] : parent)
            if (tree.count(ppid) && tree.insert(pid).second)
                grew = true;
    }
    double kib = 0;
    for (pid_t pid : tree) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0)
                kib += std::atof(line.c_str() + 4);
    }
    return kib / 1024.0;
}

std::optional<Sample> measure(const Contender& contender) {
    SessionOptions options;
    options.dashboard = VARNOK_BENCH_PAGE;
    Session session(options);
    if (!session.ok()) {
        std::fprintf(stderr, "%s: %s\n", contender.name.c_str(), session.error().c_str());
        return std::nullopt;
    }
    const auto started = std::chrono::system_clock::now();
    if (auto s = session.start_program(contender.args, contender.program); !s) {
        std::fprintf(stderr, "%s: %s\n", contender.name.c_str(), s.error().c_str());
        return std::nullopt;
    }
    auto loaded = session.wait_report_step("loaded", 120s);
    auto roundtrip = session.wait_report_step("roundtrip", 120s);
    if (!loaded || !roundtrip) {
        std::fprintf(stderr, "%s: the page did not report\n%s\n", contender.name.c_str(),
                     session.program_log().c_str());
        return std::nullopt;
    }
    // Idle: the page is done; let the processes settle as a user's idle window would.
    std::this_thread::sleep_for(8s);
    Sample sample;
    const double started_ms =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count());
    sample.startup_ms = (*loaded)["at"].get<double>() - started_ms;
    sample.roundtrip_ms = (*roundtrip)["median"].get<double>();
    sample.roundtrip_min_ms = (*roundtrip)["min"].get<double>();
    sample.pss_mib = tree_pss_mib(session.program().pid());
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));

    const std::string url = "http://localhost:3000/pishkhan";
    const std::vector<Contender> contenders = {
        {"bare", VARNOK_BENCH_BARE, {"--echo", url}},
        {"bare-never", VARNOK_BENCH_BARE, {"--echo", "--never", url}},
        {"program", varnok::e2e::program_path(), {}},
    };
    std::map<std::string, std::vector<Sample>> samples;
    for (int round = 0; round < rounds; ++round) {
        for (auto& contender : contenders) {
            auto sample = measure(contender);
            if (!sample)
                return 1;
            std::printf("round %d %-10s start-up %7.1f ms  idle PSS %6.1f MiB  round trip %7.4f ms\n", round + 1,
                        contender.name.c_str(), sample->startup_ms, sample->pss_mib, sample->roundtrip_ms);
            std::fflush(stdout);
            samples[contender.name].push_back(*sample);
        }
    }

    auto med = [&](const std::string& name, double Sample::*field) {
        std::vector<double> values;
        for (auto& s : samples[name])
            values.push_back(s.*field);
        return median(values);
    };
    const double startup_bare = med("bare", &Sample::startup_ms), startup_never = med("bare-never", &Sample::startup_ms),
                 startup_program = med("program", &Sample::startup_ms);
    const double pss_bare = med("bare", &Sample::pss_mib), pss_never = med("bare-never", &Sample::pss_mib),
                 pss_program = med("program", &Sample::pss_mib);
    const double rt_bare = med("bare", &Sample::roundtrip_ms), rt_program = med("program", &Sample::roundtrip_ms);
    const double rt_min_bare = med("bare", &Sample::roundtrip_min_ms),
                 rt_min_program = med("program", &Sample::roundtrip_min_ms);

    std::printf("\nmedians of %d rounds\n", rounds);
    std::printf("start-up to page loaded: bare %.0f ms, bare without acceleration %.0f ms, program %.0f ms\n",
                startup_bare, startup_never, startup_program);
    std::printf("  ratio program / bare                          %.2f (target <= 1.10)\n", startup_program / startup_bare);
    std::printf("  ratio program / bare without acceleration     %.2f\n", startup_program / startup_never);
    std::printf("idle PSS of all processes: bare %.1f MiB, bare without acceleration %.1f MiB, program %.1f MiB\n",
                pss_bare, pss_never, pss_program);
    std::printf("  ratio program / bare                          %.2f (target <= 1.10)\n", pss_program / pss_bare);
    std::printf("  ratio program / bare without acceleration     %.2f\n", pss_program / pss_never);
    std::printf("command round trip (sequential calls, median of 40 batches of 50): echo %.4f ms, desktop-context %.4f ms\n",
                rt_bare, rt_program);
    std::printf("  ratio program / echo                          %.2f (target <= 1.25)\n", rt_program / rt_bare);
    // On a loaded machine the quickest batch is the one least disturbed by other work.
    std::printf("command round trip, quickest batch: echo %.4f ms, desktop-context %.4f ms\n", rt_min_bare,
                rt_min_program);
    std::printf("  ratio program / echo                          %.2f\n", rt_min_program / rt_min_bare);
    return 0;
}
