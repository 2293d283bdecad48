// Start-up to page loaded, idle memory of all processes (shown, and hidden in the tray with the page
// still live), and the command round trip of the program, each against a bare WebKitGTK window loading
// the same page in the same run. Rounds alternate between the contenders so that a change in the
// machine's load hits all of them alike. The round trip is timed in one session holding every window:
// they take turns batch by batch, so that neighbouring batches meet the same machine.
//
// A third contender, the bare window with acceleration off (as the program runs without a render
// node) and hidden the same way, is the engine's own floor: what any program showing this page with
// this engine and renderer costs before adding anything of its own. A fourth is the program with the
// spelling dictionaries hidden from it (a private mount over their folders): the program with them
// installed must take no more, since they are loaded only once the user edits text. The program
// closes into a tray host on the session's bus, as on a desktop with a panel.

#include "e2e.h"
#include "peer_process.h"

#include <sys/mount.h>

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
        Signal, // SIGHUP hides its window (the bare window)
    };
    std::string name;
    fs::path program;
    std::vector<std::string> args;
    std::string title;
    Hide hide = Hide::No;
    bool without_dictionaries = false;
};

struct Sample {
    double startup_ms = 0;
    double pss_mib = 0;
    double hidden_pss_mib = 0;
    // The window's own process alone (the program's, the bare window's), shown and hidden.
    double own_pss_mib = 0;
    double own_hidden_pss_mib = 0;
};

// Where the spelling dictionaries are installed.
const char* const kDictionaryFolders[] = {"/usr/share/hunspell", "/usr/share/myspell"};

// Empty folders over the dictionaries' while it lives, in this process's own mount namespace (the
// harness gives every process that links it one), which the sessions' processes share.
class DictionariesHidden {
  public:
    DictionariesHidden() {
        for (const char* folder : kDictionaryFolders)
            if (fs::is_directory(folder) && ::mount("varnok-bench-no-dictionaries", folder, "tmpfs", MS_RDONLY,
                                                    nullptr) == 0)
                m_mounted.push_back(folder);
    }
    ~DictionariesHidden() {
        for (const char* folder : m_mounted)
            ::umount(folder);
    }
    bool hid_any() const { return !m_mounted.empty(); }

  private:
    std::vector<const char*> m_mounted;
};

constexpr auto kHiddenFor = 30s;
// Start-ups vary by a tenth from one to the next: each round adds this many sessions that only start
// each contender, taking turns, to the one of its memory session.
constexpr int kExtraStartsPerRound = 3;

bool g_detail = false; // --detail: each process's share, by kind of memory

// Proportional set size of the process and every descendant (web, network and helper processes);
// `own`: the root process's alone.
double tree_pss_mib(pid_t root, double* own = nullptr) {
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
            if (line.rfind("Pss:", 0) == 0) {
                kib += std::atof(line.c_str() + 4);
                if (own && pid == root)
                    *own = std::atof(line.c_str() + 4) / 1024.0;
            }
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
        if (!session.window_visible(title))
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<Sample> measure(const Contender& contender, bool startup_only = false) {
    SessionOptions options;
    options.dashboard = VARNOK_BENCH_PAGE;
    options.window_manager = true; // for every contender alike; it is no child of theirs
    Session session(options);
    if (!session.ok()) {
        std::fprintf(stderr, "%s: %s\n", contender.name.c_str(), session.error().c_str());
        return std::nullopt;
    }
    std::optional<DictionariesHidden> hidden_dictionaries;
    if (contender.without_dictionaries)
        hidden_dictionaries.emplace();
    // A panel that shows tray icons, so that a close hides the program's window into the tray.
    std::unique_ptr<varnok::testing::PeerProcess> tray_host;
    if (contender.hide == Contender::Hide::Close) {
        tray_host = varnok::testing::PeerProcess::start({varnok::testing::peer_program("varnok-test-tray-host")},
                                                        {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}});
        if (!tray_host || !tray_host->wait_event("ready")) {
            std::fprintf(stderr, "%s: the tray host did not start\n", contender.name.c_str());
            return std::nullopt;
        }
    }
    const auto started = std::chrono::system_clock::now();
    if (auto s = session.start_program(contender.args, contender.program); !s) {
        std::fprintf(stderr, "%s: %s\n", contender.name.c_str(), s.error().c_str());
        return std::nullopt;
    }
    auto loaded = session.wait_report_step("loaded", 120s);
    if (!loaded) {
        std::fprintf(stderr, "%s: the page did not report\n%s\n", contender.name.c_str(),
                     session.program_log().c_str());
        return std::nullopt;
    }
    Sample sample;
    const double started_ms =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count());
    sample.startup_ms = (*loaded)["at"].get<double>() - started_ms;
    if (tray_host && !tray_host->wait_event("registered")) {
        std::fprintf(stderr, "%s: the program's tray icon did not come\n%s\n", contender.name.c_str(),
                     session.program_log().c_str());
        return std::nullopt;
    }
    if (startup_only)
        return sample;
    // Idle: the page is done; let the processes settle as a user's idle window would.
    std::this_thread::sleep_for(8s);
    sample.pss_mib = tree_pss_mib(session.program().pid(), &sample.own_pss_mib);
    if (contender.hide != Contender::Hide::No) {
        auto window = session.wait_window(contender.title);
        const bool asked = contender.hide == Contender::Hide::Close
                               ? window && session.run({"wmctrl", "-i", "-c", *window}).exit_code == 0
                               : window && ::kill(session.program().pid(), SIGHUP) == 0;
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
        sample.hidden_pss_mib = tree_pss_mib(session.program().pid(), &sample.own_hidden_pss_mib);
    }
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double quickest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

bool place_side_by_side(const Session& session) {
    auto ids = session.windows("Bare", true);
    auto program = session.windows("Varnok", true);
    ids.insert(ids.end(), program.begin(), program.end());
    if (ids.size() != 3)
        return false;
    for (size_t i = 0; i < ids.size(); ++i)
        if (session.run({"xdotool", "windowmove", "--sync", ids[i], std::to_string(1320 * i), "0"})
                .exit_code != 0)
            return false;
    return true;
}

// The time of one call in each batch (of 400 sequential calls), by window: the program, and the bare
// window's echo with acceleration on ("echo") and off ("echo-never", as the program renders here).
using RoundTrips = std::map<std::string, std::vector<double>>;

std::optional<RoundTrips> measure_round_trips(int batches) {
    const std::vector<std::string> windows = {"echo", "echo-never", "program"};
    // The turn file, served at /turn: "wait", then "<window> <batch>", then "done".
    char pages_template[] = "/tmp/varnok-bench-turn-XXXXXX";
    if (!mkdtemp(pages_template)) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    const fs::path pages = pages_template;
    auto set_turn = [&](const std::string& text) {
        std::ofstream(pages / "turn.next") << text;
        fs::rename(pages / "turn.next", pages / "turn");
    };
    set_turn("wait");
    std::optional<RoundTrips> result;
    {
        SessionOptions options;
        options.dashboard = VARNOK_BENCH_PAGE;
        options.pages = pages;
        options.window_manager = true;
        // Side by side, each window wholly in view: none of the pages runs as one in the background.
        options.screen_width = 4000;
        Session session(options);
        const std::string url = "http://localhost:3000/pishkhan?who=";
        std::vector<varnok::e2e::Process> bare;
        auto start = [&]() -> varnok::Status<> {
            if (!session.ok())
                return varnok::Status<>::failure(session.error());
            for (auto [who, extra] : {std::pair{"echo", ""}, std::pair{"echo-never", "--never"}}) {
                std::vector<std::string> argv = {VARNOK_BENCH_BARE, "--echo"};
                if (*extra)
                    argv.push_back(extra);
                argv.push_back(url + who);
                auto spawned = varnok::e2e::Process::spawn(argv, session.env(),
                                                           session.dir() / (std::string(who) + ".log"));
                if (!spawned)
                    return varnok::Status<>::failure(spawned.error());
                bare.push_back(std::move(*spawned));
            }
            return session.start_program({}, varnok::e2e::program_path());
        };
        auto reported = [&](const std::string& step, const std::string& who, int batch) {
            return session.wait_report(
                [&](const nlohmann::json& line) {
                    return line.is_object() && line.value("step", "") == step &&
                           line.value("who", "") == who && (batch < 0 || line.value("batch", -1) == batch);
                },
                60s);
        };
        if (auto started = start(); !started) {
            std::fprintf(stderr, "round trip: %s\n", started.error().c_str());
        } else if (!std::all_of(
                       windows.begin(), windows.end(),
                       [&](const std::string& who) { return reported("ready", who, -1).has_value(); }) ||
                   !place_side_by_side(session)) {
            std::fprintf(stderr, "round trip: a window did not get ready\n%s\n",
                         session.program_log().c_str());
        } else {
            RoundTrips times;
            bool whole = true;
            for (int batch = 0; whole && batch < batches; ++batch) {
                // Each window's batch comes first, second and last in turn.
                for (size_t i = 0; whole && i < windows.size(); ++i) {
                    const std::string& who = windows[(batch + i) % windows.size()];
                    set_turn(who + " " + std::to_string(batch));
                    auto line = reported("batch", who, batch);
                    if (line) {
                        times[who].push_back((*line)["perCall"].get<double>());
                    } else {
                        whole = false;
                        std::fprintf(stderr, "round trip: %s did not time batch %d\n%s\n", who.c_str(), batch,
                                     varnok::e2e::read_file(session.dir() / (who + ".log")).c_str());
                    }
                }
            }
            if (whole)
                result = std::move(times);
        }
        set_turn("done");
        for (auto& process : bare)
            process.stop();
    }
    fs::remove_all(pages);
    return result;
}

void print_ratio(const char* what, double ratio, double goal) {
    std::printf("  %-46s %.2f (goal <= %.2f: %s)\n", what, ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool round_trip_only = false; // --round-trip: the round-trip session alone, a minute instead of seven
    bool with_update_stack = false; // --with-update-stack: also the program with the update stack loaded
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--detail") == 0)
            g_detail = true;
        else if (std::strcmp(argv[i], "--round-trip") == 0)
            round_trip_only = true;
        else if (std::strcmp(argv[i], "--with-update-stack") == 0)
            with_update_stack = true;
    }

    const std::string url = "http://localhost:3000/pishkhan";
    using Hide = Contender::Hide;
    std::vector<Contender> contenders = {
        {"bare", VARNOK_BENCH_BARE, {"--echo", url}, "Bare", Hide::No},
        {"floor", VARNOK_BENCH_BARE, {"--echo", "--never", url}, "Bare", Hide::Signal},
        {"program", varnok::e2e::program_path(), {}, "Varnok", Hide::Close},
        {"no-dict", varnok::e2e::program_path(), {}, "Varnok", Hide::Close, true},
    };
    if (!DictionariesHidden().hid_any())
        std::printf("no spelling dictionaries are installed: the program and no-dict are the same\n");
    if (with_update_stack)
        contenders.push_back({"stack", VARNOK_BENCH_WITH_UPDATE_STACK, {}, "Varnok", Hide::Close});
    std::map<std::string, std::vector<Sample>> samples;
    std::map<std::string, std::vector<double>> startups;
    for (int round = 0; !round_trip_only && round < rounds; ++round) {
        // Every other round goes the other way, so that no contender always starts right after the
        // same other one (a start warms what the next one finds).
        if (round > 0)
            std::reverse(contenders.begin(), contenders.end());
        for (auto& contender : contenders) {
            auto sample = measure(contender);
            if (!sample)
                return 1;
            std::printf("round %d %-10s start-up %7.1f ms  idle PSS %6.1f MiB (own %5.1f)", round + 1,
                        contender.name.c_str(), sample->startup_ms, sample->pss_mib, sample->own_pss_mib);
            if (contender.hide != Hide::No)
                std::printf("  hidden PSS %6.1f MiB (own %5.1f)", sample->hidden_pss_mib,
                            sample->own_hidden_pss_mib);
            std::printf("\n");
            std::fflush(stdout);
            samples[contender.name].push_back(*sample);
            startups[contender.name].push_back(sample->startup_ms);
        }
        std::printf("round %d start-ups:", round + 1);
        for (int start = 0; start < kExtraStartsPerRound; ++start) {
            for (size_t i = 0; i < contenders.size(); ++i) {
                const auto& contender = contenders[(start + i) % contenders.size()];
                auto sample = measure(contender, true);
                if (!sample)
                    return 1;
                std::printf(" %s %.0f ms", contender.name.c_str(), sample->startup_ms);
                startups[contender.name].push_back(sample->startup_ms);
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const int batches = 10 * rounds;
    auto trips = measure_round_trips(batches);
    if (!trips)
        return 1;

    if (!round_trip_only) {
        auto med = [&](const std::string& name, double Sample::*field) {
            std::vector<double> values;
            for (auto& s : samples[name])
                values.push_back(s.*field);
            return median(values);
        };
        const double startup_bare = median(startups["bare"]), startup_program = median(startups["program"]),
                     startup_floor = median(startups["floor"]);
        const double pss_bare = med("bare", &Sample::pss_mib), pss_program = med("program", &Sample::pss_mib),
                     pss_hidden = med("program", &Sample::hidden_pss_mib);

        std::printf("\nmedians of %d rounds\n", rounds);
        std::printf("PSS of all processes: bare default window %.1f MiB; program shown and idle %.1f MiB, "
                    "hidden in the tray for %lld s %.1f MiB\n",
                    pss_bare, pss_program, (long long)kHiddenFor.count(), pss_hidden);
        print_ratio("hidden in the tray / bare", pss_hidden / pss_bare, 0.50);
        print_ratio("shown and idle / bare", pss_program / pss_bare, 0.65);
        const double floor_shown = med("floor", &Sample::pss_mib),
                     floor_hidden = med("floor", &Sample::hidden_pss_mib);
        std::printf(
            "  the engine's floor, the bare window with acceleration off: shown %.1f MiB (%.2f x bare), "
            "hidden %.1f MiB (%.2f x bare); the program over it: shown %.2f x, hidden %.2f x\n",
            floor_shown, floor_shown / pss_bare, floor_hidden, floor_hidden / pss_bare,
            pss_program / floor_shown, pss_hidden / floor_hidden);
        print_ratio("program shown / the floor shown", pss_program / floor_shown, 1.00);
        print_ratio("program hidden in the tray / the floor shown", pss_hidden / floor_shown, 0.97);
        std::printf("  the program hidden over the floor hidden: %.2f x\n", pss_hidden / floor_hidden);
        // The window's own process: where the program's additions live (the web and network processes
        // are the engine's).
        const double own_program = med("program", &Sample::own_pss_mib),
                     own_hidden = med("program", &Sample::own_hidden_pss_mib),
                     own_floor = med("floor", &Sample::own_pss_mib),
                     own_floor_hidden = med("floor", &Sample::own_hidden_pss_mib),
                     own_bare = med("bare", &Sample::own_pss_mib);
        std::printf("the window's own process: program shown %.1f MiB, hidden %.1f MiB; the floor's shown %.1f MiB, "
                    "hidden %.1f MiB; the bare window's %.1f MiB; program over the floor's: shown %.2f x, hidden "
                    "%.2f x\n",
                    own_program, own_hidden, own_floor, own_floor_hidden, own_bare, own_program / own_floor,
                    own_hidden / own_floor_hidden);
        const double pss_no_dict = med("no-dict", &Sample::pss_mib),
                     hidden_no_dict = med("no-dict", &Sample::hidden_pss_mib),
                     own_no_dict = med("no-dict", &Sample::own_pss_mib);
        std::printf("spelling dictionaries installed / hidden from the program: shown %.1f / %.1f MiB (own "
                    "process %.1f / %.1f), hidden %.1f / %.1f MiB\n",
                    pss_program, pss_no_dict, own_program, own_no_dict, pss_hidden, hidden_no_dict);
        // Loaded only once the user edits, they cost an idle window nothing but the noise of a run (a few
        // MiB); loaded at start they took some 35 MiB of its 50 to 80.
        print_ratio("own process shown, with / without the dictionaries", own_program / own_no_dict, 1.10);
        std::printf("start-up to page loaded, median of %zu starts each: bare %.0f ms, program %.0f ms (the "
                    "floor %.0f ms)\n",
                    startups["program"].size(), startup_bare, startup_program, startup_floor);
        print_ratio("program / bare", startup_program / startup_bare, 1.05);
        if (with_update_stack) {
            const double pss_stack = med("stack", &Sample::pss_mib), startup_stack = median(startups["stack"]);
            std::printf("the program with the update stack loaded in its process (as before the updater ran on "
                        "its own): PSS %.1f MiB, start-up %.0f ms; the program saves %.1f MiB and %.0f ms\n",
                        pss_stack, startup_stack, pss_stack - pss_program, startup_stack - startup_program);
            print_ratio("PSS, program / with the update stack", pss_program / pss_stack, 1.0);
            print_ratio("start-up, program / with the update stack", startup_program / startup_stack, 1.0);
        }
    }

    auto& t = *trips;
    std::printf(
        "command round trip, %d batches of 400 sequential calls per window, taking turns: median batch "
        "echo %.4f ms, desktop-context %.4f ms; quickest batch echo %.4f ms, desktop-context %.4f ms\n",
        batches, median(t["echo"]), median(t["program"]), quickest(t["echo"]), quickest(t["program"]));
    print_ratio("median batch, program / echo", median(t["program"]) / median(t["echo"]), 1.10);
    // On a loaded machine the quickest batch is the one least disturbed by other work.
    print_ratio("quickest batch, program / echo", quickest(t["program"]) / quickest(t["echo"]), 1.05);
    // For reference: the echo of the window that renders as the program does here.
    std::printf(
        "  the echo with acceleration off: median batch %.4f ms, quickest %.4f ms; the program over it: "
        "%.2f x, %.2f x\n",
        median(t["echo-never"]), quickest(t["echo-never"]), median(t["program"]) / median(t["echo-never"]),
        quickest(t["program"]) / quickest(t["echo-never"]));
    return 0;
}
