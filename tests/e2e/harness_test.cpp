// The harness itself, which every test stands on: each test process's own /tmp and network; the
// watchdog that ends a hung test with what it waited for and the program's stacks; and the X11 window
// search, which, while other windows open and close as a starting program's short-lived ones do, gives
// the ids of the windows sought and nothing else.

#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace varnok::e2e {
namespace {

TEST(Harness, EachTestProcessHasItsOwnTmpAndLoopback) {
    ASSERT_EQ(isolation_error(), "");
    // /tmp is a tmpfs of this process's own mount namespace; the build and source folders stay reachable.
    std::ifstream mounts("/proc/self/mountinfo");
    bool private_tmp = false;
    for (std::string line; std::getline(mounts, line);)
        private_tmp = private_tmp || (line.find(" /tmp ") != std::string::npos &&
                                      line.find(" - tmpfs varnok-test-tmp ") != std::string::npos);
    EXPECT_TRUE(private_tmp) << read_file("/proc/self/mountinfo");
    EXPECT_TRUE(std::filesystem::exists(program_path()));
    EXPECT_TRUE(std::filesystem::exists(pages_dir()));

    // The network has the loopback device alone, up: the development server listens on it.
    Session session({.dashboard = pages_dir() / "plain"});
    ASSERT_TRUE(session.ok()) << session.error();
    auto links = session.run({"ip", "-o", "link"});
    ASSERT_EQ(links.exit_code, 0) << links.output;
    std::istringstream lines(links.output);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 …"
        const auto start = line.find(": ") + 2;
        names.push_back(line.substr(start, line.find(':', start) - start));
    }
    EXPECT_EQ(names, std::vector<std::string>{"lo"}) << links.output;
    EXPECT_NE(links.output.find("LOOPBACK,UP"), std::string::npos) << links.output;
}

// Run only by the next test, in a process of its own: it waits for a report that never comes.
TEST(Harness, DISABLED_WaitsForAReportThatNeverComes) {
    Session session({.dashboard = pages_dir() / "plain"});
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(session.start_program());
    ASSERT_TRUE(session.wait_window("Varnok"));
    (void)session.wait_report_step("never", 600s);
}

TEST(Harness, AHungTestEndsBeforeItsTimeoutWithWhatItWaitedForAndTheProgramsStacks) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto log = std::filesystem::path("/tmp") / ("hung-test-" + std::to_string(getpid()) + ".log");
    Env env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"VARNOK_E2E_TEST_TIMEOUT", "40"}};
    if (const char* display = std::getenv("VARNOK_E2E_DISPLAY"))
        env["VARNOK_E2E_DISPLAY"] = display;
    auto hung = Process::spawn({self, "--gtest_also_run_disabled_tests",
                                "--gtest_filter=Harness.DISABLED_WaitsForAReportThatNeverComes"},
                               env, log);
    ASSERT_TRUE(hung) << hung.error();
    // 40 s less the margin for the stacks, then gdb on each process.
    auto code = hung->wait_exit(200s);
    const std::string output = read_file(log);
    std::filesystem::remove(log);
    ASSERT_TRUE(code) << "the hung test was not ended:\n" << output;
    EXPECT_EQ(*code, 124) << output;
    EXPECT_NE(output.find("It was waiting for: the report of the step \"never\""), std::string::npos)
        << output;
    EXPECT_NE(output.find("---- threads of the program"), std::string::npos) << output;
    EXPECT_NE(output.find("---- threads of the test"), std::string::npos) << output;
    // gdb's own words for a thread's stack.
    EXPECT_NE(output.find("Thread 1 "), std::string::npos) << output;
}

TEST(Harness, WindowSearchGivesOnlyTheWindowsIdsWhileOtherWindowsComeAndGo) {
    VARNOK_E2E_SKIP_ON_WAYLAND(
        "the compositor's window list comes whole; no window vanishes in the middle of it");
    Session session({.start_server = false, .window_manager = true});
    ASSERT_TRUE(session.ok()) << session.error();
    auto steady = Process::spawn({"xmessage", "-title", "steady", "steady"}, session.env(),
                                 session.dir() / "steady.log");
    ASSERT_TRUE(steady) << steady.error();
    auto id = session.wait_window("steady", 30s);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->find_first_not_of("0123456789"), std::string::npos) << *id;

    auto churn = Process::spawn({"sh", "-c", "while :; do xmessage -timeout 1 passing & sleep 0.05; done"},
                                session.env(), session.dir() / "churn.log");
    ASSERT_TRUE(churn) << churn.error();
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (int search = 1; std::chrono::steady_clock::now() < end; ++search) {
        for (bool only_visible : {true, false})
            ASSERT_EQ(session.windows("steady", only_visible), std::vector<std::string>{*id})
                << "search " << search << (only_visible ? ", visible windows" : ", all windows");
        ASSERT_EQ(session.wait_window("steady", 10s), id) << "search " << search;
    }
}

} // namespace
} // namespace varnok::e2e
