// The dashboard as users live in it: logins and web data that survive a restart, the service's own
// error pages shown as served, a page whose process died coming back, and the page's process in
// WebKit's sandbox.

#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kIdentifier = "net.varnok.desktop";

SessionOptions on_page(const std::string& name) {
    SessionOptions options;
    options.dashboard = pages_dir() / name;
    options.pages = pages_dir() / "shared";
    return options;
}

// "a=1; b=2" as a set of pairs: the order of a Cookie header is no promise.
std::set<std::string> cookie_set(const std::string& header) {
    std::set<std::string> pairs;
    std::istringstream text(header);
    for (std::string pair; std::getline(text, pair, ';');) {
        const auto start = pair.find_first_not_of(' ');
        if (start != std::string::npos)
            pairs.insert(pair.substr(start));
    }
    return pairs;
}

// The value of one "Key:\tvalue" line of /proc/PID/status.
std::string status_value(pid_t pid, const std::string& key) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) {
            const auto start = line.find_first_not_of(" \t", key.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    return "(none)";
}

// Whether every process of the group has ended within the time.
bool group_gone(pid_t group, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::kill(-group, 0) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void save_screenshot(const Session& session, const std::string& name) {
    // For a person to look at, once the window had a moment to paint.
    if (const char* dir = std::getenv("VARNOK_E2E_SCREENSHOTS")) {
        std::this_thread::sleep_for(1s);
        (void)session.screenshot(fs::path(dir) / name);
    }
}

class DashboardTest : public SessionTest {
  protected:
    std::vector<json> steps(const std::string& name) const { return m_session->report_steps(name); }

    // The `count`-th report of the step.
    json nth_step(const std::string& name, size_t count, std::chrono::milliseconds timeout = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto found = steps(name);
            if (found.size() >= count)
                return found[count - 1];
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no report " << count << " of " << name << "\nprogram log:\n"
                      << m_session->program_log();
        return json();
    }

    void kill_web_processes() {
        auto pids = web_processes_of(m_session->program().pid());
        ASSERT_FALSE(pids.empty()) << "no web process of the program";
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
    }

    bool log_has(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_session->program_log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

TEST_F(DashboardTest, LoginsAndWebDataSurviveARestartAndSessionCookiesDoNot) {
    ASSERT_NO_FATAL_FAILURE(open_session(on_page("webdata")));
    ASSERT_NO_FATAL_FAILURE(start_program());

    auto fresh = nth_step("state", 1);
    EXPECT_EQ(fresh, json::parse(R"({"step":"state","scriptCookies":{},"sentCookies":"","local":null,
        "record":null})"));
    auto stored = nth_step("stored", 1);
    EXPECT_EQ(stored["scriptCookies"], json::parse(R"({"script_kept":"s1","script_session":"s2"})"))
        << stored;
    EXPECT_EQ(
        cookie_set(stored.value("sentCookies", "")),
        (std::set<std::string>{"script_kept=s1", "script_session=s2", "http_kept=h1", "http_session=h2"}));
    // The page quits the program the way a user does.
    const pid_t first_run = m_session->program().pid();
    auto code = m_session->wait_program_exit(90s);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, 0);
    // WebKit's helper processes outlive the program for a moment while they write what they hold;
    // starting again stops the old process group, so let them finish first, as a user's next start would.
    EXPECT_TRUE(group_gone(first_run, 30s)) << "WebKit's processes of the first run did not end";

    // In the program's own folders, none named after the executable.
    const fs::path data = m_session->data_home() / kIdentifier / "web";
    const fs::path cache = m_session->dir() / "cache" / kIdentifier / "web";
    EXPECT_TRUE(fs::is_regular_file(data / "cookies.sqlite"));
    EXPECT_TRUE(fs::is_directory(cache));
    for (const fs::path& base : {m_session->data_home(), m_session->dir() / "cache"})
        for (auto& entry : fs::directory_iterator(base))
            EXPECT_EQ(entry.path().filename().string().find("varnok-desktop"), std::string::npos)
                << entry.path();

    ASSERT_NO_FATAL_FAILURE(start_program());
    auto next = nth_step("state", 2);
    EXPECT_EQ(next["scriptCookies"], json::parse(R"({"script_kept":"s1"})")) << next;
    EXPECT_EQ(cookie_set(next.value("sentCookies", "")),
              (std::set<std::string>{"script_kept=s1", "http_kept=h1"}))
        << next;
    EXPECT_EQ(next["local"], "kept");
    EXPECT_EQ(next["record"], json::parse(R"({"user":"سارا","id":7})"));
    EXPECT_TRUE(steps("error").empty()) << steps("error")[0];
}

TEST_F(DashboardTest, TheServicesOwnErrorPageIsShownAsServed) {
    SessionOptions options = on_page("maintenance");
    options.start_server = false;
    ASSERT_NO_FATAL_FAILURE(open_session(options));
    ASSERT_TRUE(m_session->start_server(
        {3000, pages_dir() / "maintenance", pages_dir() / "shared", {"--dashboard-status", "503"}}));
    ASSERT_NO_FATAL_FAILURE(start_program());

    // The page's own script runs on its own address, and its text is in the page.
    auto shown = nth_step("maintenance", 1);
    EXPECT_EQ(shown["href"], "http://localhost:3000/pishkhan");
    EXPECT_EQ(shown["text"], "سرویس برای نگهداری موقتاً در دسترس نیست.");
    ASSERT_TRUE(m_session->wait_window("Varnok"));
    save_screenshot(*m_session, "service-503-page.png");
}

TEST_F(DashboardTest, APageWhoseProcessDiedComesBackAndStopsAfterASecondDeathSoonAfter) {
    ASSERT_NO_FATAL_FAILURE(open_session(on_page("crash")));
    ASSERT_NO_FATAL_FAILURE(start_program());
    auto first = nth_step("ready", 1);
    ASSERT_EQ(first["product"], "Varnok") << first;

    ASSERT_NO_FATAL_FAILURE(kill_web_processes());
    // Loaded again in a new process, with listeners and commands working.
    auto again = nth_step("ready", 2, 60s);
    EXPECT_NE(again["load"], first["load"]);
    EXPECT_EQ(again["ping"], json({{"load", again["load"]}})) << again;
    EXPECT_EQ(again["product"], "Varnok") << again;
    EXPECT_TRUE(log_has("crashed; loading it again"));

    // A second death soon after: the stopped page, not another reload. The program says which it chose
    // when it chooses, so its line is the proof that no reload was chosen.
    ASSERT_NO_FATAL_FAILURE(kill_web_processes());
    EXPECT_TRUE(log_has("showing a local page"));
    const std::string log = m_session->program_log();
    const auto first_reload = log.find("loading it again");
    EXPECT_EQ(log.find("loading it again", first_reload + 1), std::string::npos)
        << "the page was loaded again by itself";
    auto id = m_session->wait_window("Varnok");
    ASSERT_TRUE(id);
    save_screenshot(*m_session, "dashboard-stopped-page.png");

    // Its retry button has the focus: Return brings the dashboard back.
    for (int i = 0; i < 30 && steps("ready").size() < 3; ++i) {
        if (on_wayland()) {
            m_session->press_keys(*id, "Return");
        } else {
            m_session->run({"xdotool", "windowfocus", "--sync", *id}, 10s);
            m_session->run({"xdotool", "key", "--window", *id, "Return"}, 10s);
        }
        for (int wait = 0; wait < 20 && steps("ready").size() < 3; ++wait)
            std::this_thread::sleep_for(100ms);
    }
    auto back = steps("ready");
    ASSERT_GE(back.size(), 3u) << "the stopped page did not go back to the dashboard";
    EXPECT_EQ(back[2]["product"], "Varnok") << back[2];
}

// The window's top frame may reach any site: its web process runs under bubblewrap with a seccomp
// filter and can gain no privileges.
TEST_F(DashboardTest, TheWebProcessRunsInWebKitsSandbox) {
    ASSERT_NO_FATAL_FAILURE(open_session(on_page("plain")));
    ASSERT_NO_FATAL_FAILURE(start_program());
    // The page that reported runs in a web process by now.
    ASSERT_TRUE(m_session->wait_report_step("loaded")) << m_session->program_log();
    auto pids = web_processes_of(m_session->program().pid());
    ASSERT_FALSE(pids.empty()) << "no web process below the program";
    for (pid_t pid : pids) {
        SCOPED_TRACE("web process " + std::to_string(pid));
        EXPECT_EQ(status_value(pid, "Seccomp"), "2");
        EXPECT_EQ(status_value(pid, "NoNewPrivs"), "1");
    }
    EXPECT_FALSE(log_has("without their sandbox", 0s));
}

// WebKit's own switch, for machines without namespaces, still turns it off; the program says so once.
TEST_F(DashboardTest, WebKitsSwitchTurnsTheSandboxOffWithOneLine) {
    auto options = on_page("plain");
    options.extra_env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    ASSERT_NO_FATAL_FAILURE(open_session(options));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(m_session->wait_report_step("loaded")) << m_session->program_log();
    auto pids = web_processes_of(m_session->program().pid());
    ASSERT_FALSE(pids.empty()) << "no web process below the program";
    for (pid_t pid : pids)
        EXPECT_EQ(status_value(pid, "Seccomp"), "0");
    const std::string log = m_session->program_log();
    const std::string line =
        "web pages run without their sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set\n";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said more than once";
}

} // namespace
} // namespace varnok::e2e
