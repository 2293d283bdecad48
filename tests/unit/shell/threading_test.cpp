// The shell's threading rules: every "main thread" contract is checked where assertions are on, a
// restart asked on the main thread does not hang, and the in-memory backend calls back on the
// threads the desktop backend uses, so that a callback racing in the product races in tests too.

#include "shell/headless/headless.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace varnok::shell {
namespace {

using headless::HeadlessBackend;

ShellConfig one_window() {
    ShellConfig config;
    config.identifier = "net.example.threads";
    WindowConfig main;
    main.label = "main";
    main.url = "https://example.invalid/";
    main.width = 800;
    main.height = 600;
    config.windows.push_back(main);
    return config;
}

// Builds a shell with one window, runs `drive` inside its loop, then ends the run.
void with_shell(const std::function<void(HeadlessBackend&, Shell&)>& drive, HeadlessBackend::Sink sink = {}) {
    auto backend = std::make_shared<HeadlessBackend>(std::move(sink));
    auto app = Builder(backend).build(one_window());
    ASSERT_TRUE(app.ok()) << app.error();
    backend->set_driver([&](HeadlessBackend& b) {
        Shell shell = b.shell();
        drive(b, shell);
        (void)shell.request_exit(0);
        b.run_until_idle();
    });
    app->run([](Shell&, const RunEvent&) {});
}

TEST(HeadlessThreads, APostIsAnsweredOffTheMainThreadAsTheDesktopAnswersIt) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a failing post" : "a post");
        std::thread::id main;
        std::optional<std::thread::id> answered_on;
        bool answer_ok = !failing;
        with_shell([&](HeadlessBackend& b, Shell& app) {
            main = std::this_thread::get_id();
            if (failing)
                b.fail_next_post();
            app.notifications().post({1, "Title", "Body"}, [&](const Status<>& outcome) {
                answered_on = std::this_thread::get_id();
                answer_ok = outcome.ok();
            });
            // Waits for the answer: a post not yet answered counts as pending work.
            b.run_until_idle();
        });
        ASSERT_TRUE(answered_on) << "the post was never answered";
        EXPECT_NE(*answered_on, main);
        EXPECT_EQ(answer_ok, !failing);
    }
}

TEST(HeadlessThreads, AMarkAskedForOnAWorkerIsShownOnTheMainThread) {
    std::mutex lock;
    std::vector<std::pair<std::string, std::thread::id>> marks;
    std::thread::id main;
    with_shell(
        [&](HeadlessBackend& b, Shell& app) {
            main = std::this_thread::get_id();
            auto item = app.tray().create_item({"background", "Run in the background", true, false});
            ASSERT_TRUE(item.ok()) << item.error();
            TraySpec spec;
            spec.menu = {*item};
            ASSERT_TRUE(app.tray().create_tray(std::move(spec)).ok());
            b.run_on_worker([&] { EXPECT_TRUE((*item)->set_checked(true).ok()); });
            b.run_until_idle();
        },
        [&](const Json& line) {
            if (!line.contains("mark"))
                return;
            std::lock_guard guard(lock);
            marks.emplace_back(line.dump(), std::this_thread::get_id());
        });
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].first, R"({"mark":{"id":"background","checked":true}})");
    EXPECT_EQ(marks[0].second, main) << "the mark was shown on the thread that asked for it";
}

// ---- the checks ----

class ThreadContracts : public ::testing::Test {
  protected:
    void SetUp() override {
        // The shell's threads exist when the check fires: the child starts afresh rather than forked.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ThreadContracts, EachMainThreadCallOffTheMainThreadIsStopped) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked in builds with assertions";
#endif
    struct Case {
        const char* name;
        std::function<void(HeadlessBackend&, Shell&)> call;
    };
    const Case cases[] = {
        {"the desktop's languages",
         [](HeadlessBackend&, Shell& app) { (void)app.desktop().user_languages(); }},
        {"the desktop's colour scheme",
         [](HeadlessBackend&, Shell& app) { app.desktop().watch_color_scheme([](ColorScheme) {}); }},
        {"the desktop's dark preference",
         [](HeadlessBackend&, Shell& app) { app.desktop().set_prefer_dark(true); }},
        {"spelling",
         [](HeadlessBackend&, Shell& app) { (void)app.desktop().set_spelling_languages({"en"}); }},
        {"showing a file in its folder",
         [](HeadlessBackend&, Shell& app) { app.opener().show_in_folder("/nonexistent/file"); }},
        {"a window's hook", [](HeadlessBackend&, Shell& app) { (void)app.window("main")->hooks().show(); }},
        {"a run event",
         [](HeadlessBackend& b, Shell&) {
             b.core()->window_event(RunEvent{.kind = RunEvent::Kind::WindowFocused});
         }},
        {"a window forgotten", [](HeadlessBackend& b, Shell&) { b.core()->forget_window("main"); }},
        {"a tray menu's own flip",
         [](HeadlessBackend&, Shell& app) {
             auto item = app.tray().create_item({"check", "Check", true, false});
             (*item)->flip_if_check();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                alarm(20); // a hang fails the case instead of holding up the suite
                with_shell(
                    [&](HeadlessBackend& b, Shell& app) { std::thread([&] { c.call(b, app); }).join(); });
            },
            "thread contract broken");
    }
}

TEST_F(ThreadContracts, RestartOnTheMainThreadEndsTheProgramInsteadOfWaitingForItself) {
    auto restart_on_main = [] {
        alarm(20); // the old wait for the loop's end hung here for good
        with_shell([](HeadlessBackend&, Shell& app) { app.restart(); });
    };
#ifdef NDEBUG
    // Without the check the program restarts as it does where no loop runs.
    EXPECT_EXIT(restart_on_main(), ::testing::ExitedWithCode(kRestartCode & 0xff), "");
#else
    EXPECT_DEATH(restart_on_main(), "Shell::restart on the main thread");
#endif
}

} // namespace
} // namespace varnok::shell
