// The task runner owns its jobs: each is joined before the program's run ends, a restart unwinds the
// job that asked for it, and nothing the shell owns outlives the run in a forgotten thread.

#include "app/app.h"
#include "shell/headless/headless.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace varnok::shell {
namespace {

using namespace std::chrono_literals;

// Sets the flag when the job that holds it is unwound or ends.
struct Ended {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    struct Guard {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Guard() { flag->store(true); }
    };
    Guard guard() const { return Guard{flag}; }
    bool operator()() const { return flag->load(); }
};

// Builds a headless shell, lets `drive` start jobs, asks for the exit and runs the loop to its end.
// Returns the shell as a weak reference, with the run's exit code.
std::pair<std::weak_ptr<Core>, int> run_shell(const std::function<void(Shell&)>& drive) {
    auto backend = std::make_shared<headless::HeadlessBackend>();
    Builder builder(backend);
    auto app = varnok::build_shell(builder, config::build_config());
    EXPECT_TRUE(app.ok());
    if (!app.ok())
        return {{}, -1};
    std::weak_ptr<Core> core = backend->core();
    backend->set_driver([&](headless::HeadlessBackend& b) {
        auto handle = b.shell();
        drive(handle);
        (void)handle.request_exit(0);
        b.run_until_idle();
    });
    int code = app->run([](Shell&, const RunEvent&) {}).exit_code;
    return {core, code};
}

// Returns once the loop has ended: only then does the core refuse a call to the main thread.
void wait_for_loop_end(const Shell& app) {
    while (app.core().call_on_main<Unit>([] { return success(); }))
        std::this_thread::yield();
}

TEST(TaskRunner, RunEndsOnlyAfterItsJobsAndLeavesNoReferenceToTheShell) {
    Ended slow, uncounted;
    auto [core, code] = run_shell([&](Shell& app) {
        // Still at work when the loop ends; it reaches the shell at its end.
        app.spawn([app, slow, guard = std::make_shared<Ended::Guard>(slow.guard())] {
            wait_for_loop_end(app);
            (void)app.emit("late", Json());
        });
        app.core().spawn(
            [app, guard = std::make_shared<Ended::Guard>(uncounted.guard())] {
                wait_for_loop_end(app);
                (void)app.window("main");
            },
            /*counted=*/false);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(slow()) << "run() returned before a job ended";
    EXPECT_TRUE(uncounted());
    EXPECT_TRUE(core.expired()) << "a job still holds the shell after the run";
}

TEST(TaskRunner, RestartUnwindsTheJobThatAskedForIt) {
    Ended restarted;
    std::atomic<bool> went_on{false};
    auto [core, code] = run_shell([&](Shell& app) {
        app.spawn([app, &restarted, &went_on] {
            auto guard = restarted.guard();
            app.restart();
            went_on = true;
        });
        // The job's request comes first; the driver's own exit request then joins it.
        while (!app.core().exiting())
            std::this_thread::sleep_for(1ms);
    });
    EXPECT_EQ(code, kRestartCode);
    EXPECT_TRUE(restarted()) << "the restarting job was parked instead of unwound";
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(core.expired());
}

TEST(TaskRunner, JobsStartedAfterTheEndAreDroppedUnrun) {
    std::atomic<bool> ran{false};
    Ended released;
    TaskRunner runner;
    EXPECT_TRUE(runner.stop(1s));
    runner.spawn([&ran, guard = std::make_shared<Ended::Guard>(released.guard())] { ran = true; }, true);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(released()) << "the dropped job's captures are released at once";
    EXPECT_EQ(runner.pending(), 0u);
}

TEST(TaskRunner, StopWaitsWithABoundAndTheRunnerJoinsTheRest) {
    std::atomic<bool> release{false}, ended{false};
    {
        TaskRunner runner;
        runner.spawn(
            [&] {
                while (!release)
                    std::this_thread::sleep_for(1ms);
                ended = true;
            },
            true);
        EXPECT_EQ(runner.pending(), 1u);
        EXPECT_FALSE(runner.stop(20ms)) << "a job still running is reported";
        release = true;
    }
    EXPECT_TRUE(ended) << "the runner's end joins the job";
}

TEST(TaskRunner, AJobThatSpawnsAsTheRunnerEndsDoesNotHoldUpItsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20); // the end joined the job under the lock its spawn waits for: a hang
            {
                TaskRunner runner;
                runner.spawn(
                    [&runner] {
                        runner.wait_for_stop();
                        // Many times, so that some call meets the end while it holds the runner.
                        for (int i = 0; i < 100000; ++i)
                            runner.spawn([] {}, true);
                    },
                    true);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace varnok::shell
