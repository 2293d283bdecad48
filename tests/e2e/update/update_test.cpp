// The signed self-update as a user meets it: the installed 0.1.5 program checks a local HTTPS feed,
// downloads the signed 0.2.0 archive while the page watches the progress, swaps its bundle folder and
// starts again as 0.2.0. A tampered archive is refused and leaves the installed bundle as it was. A 0.2.0
// that cannot start, hangs before its page or crashes after its first run is rolled back by the launcher,
// the restored version telling the first page that listens; and an install killed at any step leaves a
// bundle that starts.

#include "installed_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* kFailurePrefix = "بررسی یا نصب به\u200cروزرسانی ممکن نشد: ";

using test::snapshot;
using test::write_file;

// The paths whose entries differ between two snapshots (names only: the bytes are megabytes).
std::vector<std::string> differences(const std::map<std::string, std::string>& actual,
                                     const std::map<std::string, std::string>& expected) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : actual)
        if (auto other = expected.find(path); other == expected.end() || other->second != entry)
            paths.push_back(path);
    for (const auto& [path, entry] : expected)
        if (!actual.count(path))
            paths.push_back(path + " (missing)");
    return paths;
}

// The processes whose parent is `parent`, with their state letter ('Z': ended, not reaped).
std::map<pid_t, char> children_of(pid_t parent) {
    std::map<pid_t, char> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Read with plain calls: a process that ends meanwhile fails the read, which a stream would throw.
        std::string stat(1024, '\0');
        FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!file)
            continue;
        stat.resize(std::fread(stat.data(), 1, stat.size(), file));
        std::fclose(file);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            children[static_cast<pid_t>(std::stol(name))] = state;
    }
    return children;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& child : fs::directory_iterator(folder))
        names.push_back(child.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UpdateTest : public UpdatePageSessionTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBuilt / "feed" / "latest.json")) << "the test feed was not built";
        for (const auto& child : fs::directory_iterator(kBuilt / "feed"))
            if (child.path().filename().string().ends_with(".tar.gz"))
                m_archive_name = child.path().filename().string();
        ASSERT_FALSE(m_archive_name.empty()) << "no archive in the test feed";

        ASSERT_NO_FATAL_FAILURE(open_update_session());

        // The installed program: a copy of the 0.1.5 bundle in a folder of its own.
        m_apps = m_session->dir() / "apps";
        fs::create_directories(m_apps);
        fs::copy(kBuilt / "bundle-0.1.5" / "varnok-desktop", bundle(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        m_feed = m_session->dir() / "feed";
        fs::create_directories(m_feed);
        fs::copy(kBuilt / "feed", m_feed, fs::copy_options::recursive);
    }

    fs::path bundle() const { return m_apps / "varnok-desktop"; }
    fs::path archive() const { return m_feed / m_archive_name; }
    fs::path data_dir() const { return m_session->data_home() / "net.varnok.desktop"; }

    // Publishes another of the built feeds (feed-broken, feed-scripted) in place of the good one.
    void use_feed(const std::string& name) {
        fs::remove_all(m_feed);
        fs::copy(kBuilt / name, m_feed, fs::copy_options::recursive);
    }

    // The update page from a copy in the session, beside which `plan` says when it listens for the
    // rollback notice ("late", "never"; at once otherwise). Before the first start; later calls change
    // the plan for the next load.
    void serve_page_listening(const std::string& plan) {
        const auto page = m_session->dir() / "dashboard";
        if (!fs::exists(page)) {
            fs::copy(VARNOK_UPDATE_E2E_PAGES "/update", page, fs::copy_options::recursive);
            m_session->stop_servers();
            ASSERT_TRUE(m_session->start_server({3000, page, pages_dir() / "shared", {}}));
        }
        write_file(page / "listen-plan", plan);
    }

    // Ends the running program as the session would (TERM to its processes) and waits for the end.
    void end_program() { ASSERT_TRUE(m_session->program().stop(30s)) << "the program did not end"; }

    // `env` goes before the program's own environment for this start only.
    void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
               bool with_feed = true) {
        if (with_feed) {
            auto feed = start_feed(*m_session, m_feed);
            ASSERT_TRUE(feed) << feed.error();
        }
        std::vector<std::string> argv;
        if (!env.empty()) {
            argv.push_back("/usr/bin/env");
            argv.insert(argv.end(), env.begin(), env.end());
        }
        argv.push_back((bundle() / "bin" / "varnok-desktop").string());
        argv.insert(argv.end(), args.begin(), args.end());
        if (m_tmp)
            argv = m_tmp->wrap(argv);
        ASSERT_NO_FATAL_FAILURE(start_program({argv.begin() + 1, argv.end()}, argv.front()));
    }

    json wait_for(const std::function<bool(const json&)>& match, const std::string& what) {
        auto line = m_session->wait_report(match, 180s);
        EXPECT_TRUE(line) << "no report: " << what;
        return line.value_or(json());
    }

    json step(const std::string& name) {
        return wait_for([&](const json& line) { return line.is_object() && line.value("step", "") == name; },
                        name);
    }

    // The version the page found running, waiting for the `nth` report from exactly that version. (Counted
    // anew at each look: the reports are read again from the start every time.)
    bool context_reported(const std::string& version, int nth = 1) {
        auto of_version = [&](const json& line) {
            return line.is_object() && line.value("step", "") == "context" && line.contains("value") &&
                   line["value"].is_object() && line["value"].value("version", "") == version;
        };
        auto count = [&] {
            const auto contexts = m_session->report_steps("context");
            return std::count_if(contexts.begin(), contexts.end(), of_version);
        };
        auto line = wait_for([&](const json& line) { return of_version(line) && count() >= nth; },
                             "desktop-context of " + version);
        return !line.is_null();
    }

    // The progress events the page received, in order. The page logs them to its console, which a
    // development build writes to the program's output.
    std::vector<json> progress() const {
        const std::string marker = "CONSOLE LOG varnok-update-progress ";
        std::vector<json> payloads;
        std::istringstream log(m_session->program_log());
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find(marker);
            if (at == std::string::npos)
                continue;
            auto entry = json::parse(line.substr(at + marker.size()), nullptr, false);
            EXPECT_TRUE(entry.is_object() && entry.value("n", -1) == static_cast<int>(payloads.size()))
                << line;
            payloads.push_back(entry.is_object() ? entry["payload"] : json());
        }
        return payloads;
    }

    // Every event announces the archive's length; the count grows with each chunk up to that length.
    void expect_whole_download(const std::vector<json>& events) {
        const auto size = static_cast<std::uint64_t>(fs::file_size(archive()));
        ASSERT_FALSE(events.empty()) << "no progress event";
        std::uint64_t previous = 0;
        for (const auto& event : events) {
            ASSERT_TRUE(event.is_object() && event.size() == 2 && event["downloaded"].is_number_unsigned())
                << event;
            EXPECT_EQ(event["total"], size) << event;
            const auto downloaded = event["downloaded"].get<std::uint64_t>();
            EXPECT_GT(downloaded, previous) << event;
            previous = downloaded;
        }
        EXPECT_EQ(events.back()["downloaded"], size);
    }

    std::vector<json> rolled_back_events() const { return m_session->report_steps("rolled-back"); }

    std::string rolled_back_record() const {
        const auto path = data_dir() / "update-rolled-back";
        return fs::exists(path) ? read_file(path) : std::string("(none)");
    }

    // The update's swap has kept the previous bundle beside the new one; the restart follows at once.
    void wait_for_the_swap() {
        const auto previous = m_apps / "varnok-desktop.previous";
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (!fs::exists(previous) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(previous)) << "the update kept no previous bundle";
    }

    void expect_the_rollback_event() {
        auto rolled_back = wait_for(
            [](const json& line) { return line.is_object() && line.value("step", "") == "rolled-back"; },
            "the rolled-back event");
        EXPECT_EQ(rolled_back,
                  json::parse(R"({"step":"rolled-back","payload":{"failed":"0.2.0","running":"0.1.5"}})"));
    }

    void expect_the_summary() {
        EXPECT_EQ(step("check"), json::parse(R"({"step":"check","ok":true,"value":{"currentVersion":"0.1.5",
            "version":"0.2.0","notes":"Faster start","date":"2025-06-01 9:05:00.0 +00:00:00","target":"linux"}})"));
    }

    // The previous bundle goes once the new version's page has loaded, off the window's thread: waited for.
    void expect_nothing_left_beside_the_bundle() {
        const std::vector<std::string> alone = {"varnok-desktop"};
        for (int i = 0; i < 300 && folder_names(m_apps) != alone; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(folder_names(m_apps), alone);
    }

    fs::path m_apps, m_feed;
    std::string m_archive_name;
};

TEST_F(UpdateTest, InstallsTheSignedArchiveAndRestartsIntoTheNewVersion) {
    // Opened with an address, as a desktop entry's %U passes it.
    ASSERT_NO_FATAL_FAILURE(start({"https://varnok.net/item/7"}));
    ASSERT_TRUE(context_reported("0.1.5"));
    const auto pid = m_session->program().pid();
    // The web engine's processes, children of the program's process.
    const auto old_children = children_of(pid);
    EXPECT_FALSE(old_children.empty());
    ASSERT_NO_FATAL_FAILURE(expect_the_summary());

    // The restart replaces the process image: the same process now runs the new bundle's program.
    ASSERT_TRUE(context_reported("0.2.0"));
    EXPECT_TRUE(m_session->program().running());
    EXPECT_EQ(m_session->program().pid(), pid);

    EXPECT_EQ(differences(snapshot(bundle()), snapshot(kBuilt / "bundle-0.2.0" / "varnok-desktop")),
              std::vector<std::string>{});
    // The old program's children end once it is gone; the process that inherited them reaps them, so none
    // stays as a zombie.
    auto still_there = [&] {
        std::map<pid_t, char> left;
        for (const auto& [child, state] : children_of(pid))
            if (old_children.count(child))
                left[child] = state;
        return left;
    };
    for (int i = 0; i < 600 && !still_there().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    for (const auto& [child, state] : still_there())
        ADD_FAILURE() << "the previous program's child " << child << " is still there, state " << state;
    expect_whole_download(progress());
    // A successful install is never answered.
    for (auto& line : m_session->reports())
        EXPECT_FALSE(line.is_object() && line.value("step", "") == "install") << line;

    // The address reached the first run's page once; the new version starts without opening it again.
    // An address handed to the new version now comes to its page after any the start had held, and
    // the page reports in order: once this one is in, another would have been too.
    auto later = m_session->run({"gdbus", "call", "--session", "--dest", "net.varnok.desktop",
                                 "--object-path", "/net/varnok/desktop", "--method",
                                 "org.freedesktop.Application.Open", "['https://varnok.net/later']", "{}"});
    EXPECT_EQ(later.exit_code, 0) << later.output;
    wait_for(
        [](const json& line) {
            return line.is_object() && line.value("step", "") == "deep-link" &&
                   line["urls"] == json::parse(R"(["https://varnok.net/later"])");
        },
        "the address handed to the new version");
    EXPECT_EQ(
        m_session->report_steps("deep-link"),
        (std::vector<json>{json::parse(R"({"step":"deep-link","urls":["https://varnok.net/item/7"]})"),
                           json::parse(R"({"step":"deep-link","urls":["https://varnok.net/later"]})")}));

    // One run with a page is no proof: the previous bundle stays until a second run loads its page.
    EXPECT_EQ(folder_names(m_apps), (std::vector<std::string>{".varnok-desktop.trial", "varnok-desktop",
                                                              "varnok-desktop.previous"}));
    ASSERT_NO_FATAL_FAILURE(end_program());
    ASSERT_NO_FATAL_FAILURE(start({}, {}, /*with_feed=*/false));
    ASSERT_TRUE(context_reported("0.2.0", 2));
    expect_nothing_left_beside_the_bundle();
}

TEST_F(UpdateTest, TamperedArchiveIsRefusedAndTheBundleStaysAsItWas) {
    // One byte changed in the middle: same length, so the download looks whole.
    std::string bytes = read_file(archive());
    ASSERT_GT(bytes.size(), 1000u);
    bytes[bytes.size() / 2] ^= 0x5a;
    write_file(archive(), bytes);
    const auto before = snapshot(bundle());

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(context_reported("0.1.5"));
    ASSERT_NO_FATAL_FAILURE(expect_the_summary());
    EXPECT_EQ(step("install"),
              json({{"step", "install"},
                    {"ok", false},
                    {"error", std::string(kFailurePrefix) + "The signature verification failed"}}));

    expect_whole_download(progress());
    EXPECT_EQ(differences(snapshot(bundle()), before), std::vector<std::string>{});
    EXPECT_EQ(differences(snapshot(bundle()), snapshot(kBuilt / "bundle-0.1.5" / "varnok-desktop")),
              std::vector<std::string>{});
    expect_nothing_left_beside_the_bundle();
    // The program goes on as it was.
    EXPECT_TRUE(m_session->program().running());
}

// A 0.2.0 whose GUI cannot start (a library missing): the launcher runs it on trial, and after its second
// failed start puts 0.1.5 back, which tells its page and no longer offers 0.2.0. The page listens for the
// notice only 2 s after its load, and gets it then, once.
TEST_F(UpdateTest, AVersionThatCannotStartIsRolledBack) {
    use_feed("feed-broken");
    ASSERT_NO_FATAL_FAILURE(serve_page_listening("late"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(context_reported("0.1.5"));
    const auto pid = m_session->program().pid();
    ASSERT_NO_FATAL_FAILURE(expect_the_summary());
    ASSERT_NO_FATAL_FAILURE(wait_for_the_swap());
    const auto failed_start = std::chrono::steady_clock::now();

    ASSERT_TRUE(context_reported("0.1.5", 2));
    const auto page_back = std::chrono::steady_clock::now();
    EXPECT_TRUE(rolled_back_events().empty()) << "told before the page listened";
    ASSERT_NO_FATAL_FAILURE(expect_the_rollback_event());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(page_back - failed_start).count();
    std::cout << "rollback: " << took << " ms from the failed version's start to the restored page\n";
    RecordProperty("rollback_ms", std::to_string(took));
    // Marked told once a listener had it.
    for (int i = 0; i < 200 && rolled_back_record().find("announced yes") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rolled_back_record(),
              "varnok-desktop rolled back 1\nfailed 0.2.0\nrunning 0.1.5\nannounced yes\n");

    // The same process: the launcher replaced itself with the restored program.
    EXPECT_EQ(m_session->program().pid(), pid);
    EXPECT_TRUE(m_session->program().running());
    EXPECT_EQ(differences(snapshot(bundle()), snapshot(kBuilt / "bundle-0.1.5" / "varnok-desktop")),
              std::vector<std::string>{});
    expect_nothing_left_beside_the_bundle();
    const auto log = m_session->program_log();
    EXPECT_NE(log.find("varnok-desktop: version 0.2.0 ended abnormally before its window loaded a page (exit "
                       "code 127)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("putting version 0.1.5 back"), std::string::npos) << log;

    // The failed version is not offered again: the second check finds nothing.
    auto checks = [&] { return m_session->report_steps("check"); };
    for (int i = 0; i < 600 && checks().size() < 2; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(checks().size(), 2u);
    EXPECT_EQ(checks()[1], json::parse(R"({"step":"check","ok":true,"value":null})"));
    // The event came once.
    EXPECT_EQ(m_session->report_steps("rolled-back").size(), 1u);
}

// The restored page does not listen for the notice: it is kept for the next run, whose page listens.
TEST_F(UpdateTest, TheRollbackNoticeWaitsForAPageThatListens) {
    use_feed("feed-broken");
    ASSERT_NO_FATAL_FAILURE(serve_page_listening("never"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(context_reported("0.1.5"));
    ASSERT_NO_FATAL_FAILURE(expect_the_summary());
    ASSERT_TRUE(context_reported("0.1.5", 2));
    // The restored page's own check shows the program is done with its start.
    auto checks = [&] { return m_session->report_steps("check"); };
    for (int i = 0; i < 600 && checks().size() < 2; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(checks().size(), 2u);
    EXPECT_EQ(rolled_back_record(),
              "varnok-desktop rolled back 1\nfailed 0.2.0\nrunning 0.1.5\nannounced no\n");

    ASSERT_NO_FATAL_FAILURE(end_program());
    ASSERT_NO_FATAL_FAILURE(serve_page_listening("now"));
    ASSERT_NO_FATAL_FAILURE(start({}, {}, /*with_feed=*/false));
    ASSERT_TRUE(context_reported("0.1.5", 3));
    ASSERT_NO_FATAL_FAILURE(expect_the_rollback_event());
    for (int i = 0; i < 200 && rolled_back_record().find("announced yes") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rolled_back_events().size(), 1u);
    EXPECT_NE(rolled_back_record().find("announced yes"), std::string::npos) << rolled_back_record();
}

// A 0.2.0 that shows no window and ignores TERM: each start is ended after the test build's limit (20 s,
// KILL 2 s after the TERM), and the second brings 0.1.5 back. A launch meanwhile says what is going on.
TEST_F(UpdateTest, AVersionThatHangsBeforeItsPageIsRolledBack) {
    use_feed("feed-scripted");
    ASSERT_NO_FATAL_FAILURE(start({}, {"VARNOK_TEST_PLAN=hang"}));
    const auto first_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(context_reported("0.1.5"));
    ASSERT_NO_FATAL_FAILURE(expect_the_summary());
    ASSERT_NO_FATAL_FAILURE(wait_for_the_swap());
    const auto failed_start = std::chrono::steady_clock::now();

    // The launcher counts the start before it, so the count shows the version on trial is starting.
    for (int i = 0; i < 600 && !fs::exists(data_dir() / "update-trial"); ++i)
        std::this_thread::sleep_for(50ms);
    std::vector<std::string> second = {(bundle() / "bin" / "varnok-desktop").string()};
    if (m_tmp)
        second = m_tmp->wrap(second);
    auto handed = m_session->run(second);
    EXPECT_EQ(handed.exit_code, 0) << handed.output;
    EXPECT_NE(handed.output.find("handed over to the running version 0.2.0, which an update has just "
                                 "installed and which is still on trial"),
              std::string::npos)
        << handed.output;

    ASSERT_TRUE(context_reported("0.1.5", 2));
    const auto now = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(expect_the_rollback_event());
    EXPECT_LT(now - first_start, 5min);
    std::cout << "hang rollback: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(now - failed_start).count()
              << " ms from the hung version's start to the restored page\n";
    const auto log = m_session->program_log();
    EXPECT_NE(log.find("varnok-desktop: version 0.2.0 loaded no page within 20 s; ending it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("putting version 0.1.5 back"), std::string::npos) << log;
    EXPECT_EQ(differences(snapshot(bundle()), snapshot(kBuilt / "bundle-0.1.5" / "varnok-desktop")),
              std::vector<std::string>{});
    expect_nothing_left_beside_the_bundle();
}

// A 0.2.0 whose first run loads its page is still on trial: one that crashes at every later start is rolled
// back within two more starts; one that crashes once and then runs is kept.
TEST_F(UpdateTest, AVersionThatCrashesAfterItsFirstRunIsRolledBack) {
    use_feed("feed-scripted");
    ASSERT_NO_FATAL_FAILURE(start({}, {"VARNOK_TEST_PLAN=page,crash"}));
    ASSERT_TRUE(context_reported("0.1.5"));
    ASSERT_NO_FATAL_FAILURE(expect_the_summary());
    ASSERT_TRUE(context_reported("0.2.0"));
    ASSERT_NO_FATAL_FAILURE(end_program());

    ASSERT_NO_FATAL_FAILURE(start({}, {"VARNOK_TEST_PLAN=page,crash"}, /*with_feed=*/false));
    ASSERT_TRUE(context_reported("0.1.5", 2));
    ASSERT_NO_FATAL_FAILURE(expect_the_rollback_event());
    EXPECT_EQ(read_file(data_dir() / "test-plan-starts"), "3\n");
    EXPECT_EQ(differences(snapshot(bundle()), snapshot(kBuilt / "bundle-0.1.5" / "varnok-desktop")),
              std::vector<std::string>{});
    expect_nothing_left_beside_the_bundle();
}

TEST_F(UpdateTest, AVersionThatCrashesOnceIsKept) {
    use_feed("feed-scripted");
    ASSERT_NO_FATAL_FAILURE(start({}, {"VARNOK_TEST_PLAN=page,crash,page"}));
    ASSERT_TRUE(context_reported("0.1.5"));
    ASSERT_NO_FATAL_FAILURE(expect_the_summary());
    ASSERT_TRUE(context_reported("0.2.0"));
    ASSERT_NO_FATAL_FAILURE(end_program());

    ASSERT_NO_FATAL_FAILURE(start({}, {"VARNOK_TEST_PLAN=page,crash,page"}, /*with_feed=*/false));
    ASSERT_TRUE(context_reported("0.2.0", 2));
    expect_nothing_left_beside_the_bundle();
    EXPECT_EQ(read_file(data_dir() / "test-plan-starts"), "3\n");
    EXPECT_TRUE(rolled_back_events().empty());
    EXPECT_EQ(differences(snapshot(bundle()), snapshot(kBuilt / "bundle-0.2.0-scripted" / "varnok-desktop")),
              std::vector<std::string>{});
}

struct KillPoint {
    const char* step;
    const char* version_after; // the version that starts next
    bool in_updater;           // the step runs in the updater process, not in the program
};

void PrintTo(const KillPoint& point, std::ostream* out) {
    *out << point.step;
}

// The install is killed at each step (the 0.1.5 bundle here carries the test builds with fault points:
// the updater process for the steps up to the swap, the program for the restart), then the program is
// started again: it starts, old or new, whole, and nothing of the install is left over.
class KilledInstall : public UpdateTest, public testing::WithParamInterface<KillPoint> {};

TEST_P(KilledInstall, LeavesABundleThatStarts) {
    fs::copy_file(VARNOK_UPDATE_E2E_FAULTS_GUI, bundle() / "bin" / "varnok-desktop-gui",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(VARNOK_UPDATE_E2E_FAULTS_UPDATER, bundle() / "libexec" / "varnok-updater",
                  fs::copy_options::overwrite_existing);
    const auto old_bundle = snapshot(bundle());
    const auto new_bundle = snapshot(kBuilt / "bundle-0.2.0" / "varnok-desktop");

    // The updater inherits the program's environment, so the switch reaches it too.
    ASSERT_NO_FATAL_FAILURE(start({}, {std::string("VARNOK_FAULT_POINT=") + GetParam().step}));
    ASSERT_TRUE(context_reported("0.1.5"));
    if (GetParam().in_updater) {
        // The program outlives its updater and says how that ended; then it goes too, as both would at
        // a power cut.
        EXPECT_EQ(step("install"),
                  json({{"step", "install"},
                        {"ok", false},
                        {"error", std::string(kFailurePrefix) +
                                      "ابزار به\u200cروزرسانی ناتمام پایان یافت: سیگنال SIGKILL"}}));
        ASSERT_TRUE(m_session->program().stop());
    } else {
        auto code = m_session->wait_program_exit(180s);
        ASSERT_TRUE(code) << "the program was not killed at " << GetParam().step;
        EXPECT_EQ(*code, 128 + SIGKILL);
    }

    // Started again without the fault and without the feed, so that the old version does not update.
    m_session->stop_servers();
    ASSERT_TRUE(
        m_session->start_server({3000, VARNOK_UPDATE_E2E_PAGES "/update", pages_dir() / "shared", {}}));
    ASSERT_NO_FATAL_FAILURE(start({}, {}, /*with_feed=*/false));
    const std::string after = GetParam().version_after;
    ASSERT_TRUE(context_reported(after, after == "0.1.5" ? 2 : 1));
    EXPECT_EQ(differences(snapshot(bundle()), after == "0.1.5" ? old_bundle : new_bundle),
              std::vector<std::string>{});
    if (after == "0.1.5")
        expect_nothing_left_beside_the_bundle();
    else // on trial, its first run with a page: the previous bundle stays, and nothing else
        EXPECT_EQ(folder_names(m_apps), (std::vector<std::string>{".varnok-desktop.trial", "varnok-desktop",
                                                                  "varnok-desktop.previous"}));
    EXPECT_TRUE(m_session->program().running());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledInstall,
    testing::Values(KillPoint{"download", "0.1.5", true}, KillPoint{"verification", "0.1.5", true},
                    KillPoint{"extraction", "0.1.5", true}, KillPoint{"swap", "0.1.5", true},
                    KillPoint{"swapped", "0.2.0", true}, KillPoint{"restart", "0.2.0", false}),
    [](const auto& info) { return std::string(info.param.step); });

} // namespace
} // namespace varnok::e2e
