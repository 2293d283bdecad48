// Start-up to page loaded, idle memory of all processes (shown, and hidden in the tray with the page
// still live), and the command round trip of the program, each against a bare WebKitGTK window loading
// the same page in the same run. Rounds alternate between the contenders so that a change in the
// machine's load hits all of them alike.
//
// A third contender, the bare window with acceleration off (as the program runs without a render
// node) and hidden the same way, is the engine's own floor: what any program showing this page with
// this engine and renderer costs before adding anything of its own.

#include "e2e.h"

#include <algorithm>
#include <csignal>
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
    enum class Hide {
        No,
        Close,  // closing its window hides it to the tray instead of ending it
        Signal, // SIGUSR1 hides its window (the bare window)
    };
    std::string name;
    fs::path program;
    std::vector<std::string> args;
    std::string title;
    Hide hide = Hide::No;
};

struct Sample {
    double startup_ms = 0;
    double roundtrip_ms = 0;
    double roundtrip_min_ms = 0;
    double pss_mib = 0;
    double hidden_pss_mib = 0;
};

constexpr auto kHiddenFor = 30s;

bool g_detail = false; // --detail: each process's share, by kind of memory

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
        std::string detail;
        for (std::string line; std::getline(rollup, line);) {
            if (line.rfind("Pss:", 0) == 0)
                kib += std::atof(line.c_str() + 4);
            if (g_detail && line.rfind("Pss", 0) == 0)
                detail += "  " + line.substr(0, line.find(':') + 1) +
                          std::to_string(std::atol(line.c_str() + line.find(':') + 1) / 1024) + "M";
        }
        if (g_detail) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            std::printf("    %-24s%s\n", name.c_str(), detail.c_str());
        }
    }
    return kib / 1024.0;
}

bool wait_hidden(const Session& session, const std::string& title) {
    for (int i = 0; i < 600; ++i) {
        if (session.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).exit_code != 0)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<Sample> measure(const Contender& contender) {
    SessionOptions options;
    options.dashboard = VARNOK_BENCH_PAGE;
    options.window_manager = true; // for every contender alike; it is no child of theirs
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
    if (contender.hide != Contender::Hide::No) {
        auto window = session.wait_window(contender.title);
        const bool asked = contender.hide == Contender::Hide::Close
                               ? window && session.run({"wmctrl", "-i", "-c", *window}).exit_code == 0
                               : window && ::kill(session.program().pid(), SIGUSR1) == 0;
        if (!asked || !wait_hidden(session, contender.title)) {
            std::fprintf(stderr, "%s: the window did not hide\n%s\n", contender.name.c_str(),
                         session.program_log().c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(kHiddenFor);
        if (!session.program().running()) {
            std::fprintf(stderr, "%s: ended while hidden\n%s\n", contender.name.c_str(),
                         session.program_log().c_str());
            return std::nullopt;
        }
        sample.hidden_pss_mib = tree_pss_mib(session.program().pid());
    }
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void print_ratio(const char* what, double ratio, double goal) {
    std::printf("  %-46s %.2f (goal <= %.2f: %s)\n", what, ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--detail") == 0)
            g_detail = true;
    }

    const std::string url = "http://localhost:3000/pishkhan";
    using Hide = Contender::Hide;
    std::vector<Contender> contenders = {
        {"bare", VARNOK_BENCH_BARE, {"--echo", url}, "Bare", Hide::No},
        {"floor", VARNOK_BENCH_BARE, {"--echo", "--never", url}, "Bare", Hide::Signal},
        {"program", varnok::e2e::program_path(), {}, "Varnok", Hide::Close},
    };
    std::map<std::string, std::vector<Sample>> samples;
    for (int round = 0; round < rounds; ++round) {
        for (auto& contender : contenders) {
            auto sample = measure(contender);
            if (!sample)
                return 1;
            std::printf("round %d %-10s start-up %7.1f ms  idle PSS %6.1f MiB", round + 1,
                        contender.name.c_str(), sample->startup_ms, sample->pss_mib);
            if (contender.hide != Hide::No)
                std::printf("  hidden PSS %6.1f MiB", sample->hidden_pss_mib);
            std::printf("  round trip %7.4f ms\n", sample->roundtrip_ms);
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
    const double startup_bare = med("bare", &Sample::startup_ms),
                 startup_program = med("program", &Sample::startup_ms);
    const double pss_bare = med("bare", &Sample::pss_mib), pss_program = med("program", &Sample::pss_mib),
                 pss_hidden = med("program", &Sample::hidden_pss_mib);
    const double rt_bare = med("bare", &Sample::roundtrip_ms),
                 rt_program = med("program", &Sample::roundtrip_ms);
    const double rt_min_bare = med("bare", &Sample::roundtrip_min_ms),
                 rt_min_program = med("program", &Sample::roundtrip_min_ms);

    std::printf("\nmedians of %d rounds\n", rounds);
    std::printf(
        "PSS of all processes: bare default window %.1f MiB; program shown and idle %.1f MiB, hidden in the "
        "tray for %lld s %.1f MiB\n",
        pss_bare, pss_program, (long long)kHiddenFor.count(), pss_hidden);
    print_ratio("hidden in the tray / bare", pss_hidden / pss_bare, 0.50);
    print_ratio("shown and idle / bare", pss_program / pss_bare, 0.65);
    std::printf("start-up to page loaded: bare %.0f ms, program %.0f ms\n", startup_bare, startup_program);
    print_ratio("program / bare", startup_program / startup_bare, 1.05);
    std::printf("command round trip (sequential calls, 16 batches of 400): median batch echo %.4f ms, "
                "desktop-context "
                "%.4f ms; quickest batch echo %.4f ms, desktop-context %.4f ms\n",
                rt_bare, rt_program, rt_min_bare, rt_min_program);
    print_ratio("median batch, program / echo", rt_program / rt_bare, 1.10);
    // On a loaded machine the quickest batch is the one least disturbed by other work.
    print_ratio("quickest batch, program / echo", rt_min_program / rt_min_bare, 1.05);
    const double floor_shown = med("floor", &Sample::pss_mib), floor_hidden = med("floor", &Sample::hidden_pss_mib);
    std::printf("the engine's floor, the bare window with acceleration off: shown %.1f MiB (%.2f x bare), "
                "hidden %.1f MiB (%.2f x bare); the program over it: shown %.2f x, hidden %.2f x\n",
                floor_shown, floor_shown / pss_bare, floor_hidden, floor_hidden / pss_bare,
                pss_program / floor_shown, pss_hidden / floor_hidden);
    // For reference: the echo of the window that renders as the program does.
    std::printf("its echo: median batch %.4f ms, quickest %.4f ms; the program over it: %.2f x, %.2f x\n",
                med("floor", &Sample::roundtrip_ms), med("floor", &Sample::roundtrip_min_ms),
                rt_program / med("floor", &Sample::roundtrip_ms),
                rt_min_program / med("floor", &Sample::roundtrip_min_ms));
    return 0;
}
