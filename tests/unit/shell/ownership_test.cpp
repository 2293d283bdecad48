// Who holds the shell, and on which thread it ends: the run says how it ended instead of being read
// afterwards, nothing reaches the shell once it has ended, a reference lent to another thread comes
// back before run() returns, and the headless output sink may call the backend again.

#include "app/app.h"
#include "shell/headless/headless.h"

#include <gtest/gtest.h>

#include <future>

namespace varnok::shell {
namespace {

// Notes the thread its destructor runs on: the thread on which the shell ended.
class EndProbe final : public Service {
  public:
    explicit EndProbe(std::shared_ptr<std::thread::id> ended_on) : m_ended_on(std::move(ended_on)) {}
    ~EndProbe() override { *m_ended_on = std::this_thread::get_id(); }
    std::string_view name() const override { return "end-probe"; }
    Status<> start(Shell&) override { return success(); }

  private:
    std::shared_ptr<std::thread::id> m_ended_on;
};

TEST(Ownership, TheRunSaysHowItEndedAndNothingReachesTheShellAfterIt) {
    auto backend = std::make_shared<headless::HeadlessBackend>();
    std::optional<WeakShell> weak;
    {
        Builder builder(backend);
        auto app = varnok::build_shell(builder, config::build_config());
        ASSERT_TRUE(app.ok());
        weak = app->weak();
        backend->set_driver([](headless::HeadlessBackend& b) {
            // A task asks for the restart, as an installed update does.
            b.shell().spawn([weak = b.shell().weak()] {
                if (auto app = weak.lock())
                    app->restart();
            });
            b.run_until_idle();
        });
        auto end = app->run([](Shell&, const RunEvent&) {});
        EXPECT_EQ(end.exit_code, kRestartCode);
        EXPECT_TRUE(end.restart);
    }
    // The shell has gone with its last holder: the backend no longer reaches it, nor does anyone else.
    EXPECT_EQ(backend->core(), nullptr);
    EXPECT_FALSE(weak->lock());
}

TEST(Ownership, AReferenceLentToAnotherThreadComesBackBeforeTheRunEnds) {
    auto backend = std::make_shared<headless::HeadlessBackend>();
    auto ended_on = std::make_shared<std::thread::id>();
    std::promise<void> holding, loop_ended;
    std::atomic<bool> run_returned{false}, returned_before_release{false};
    std::thread listener;
    {
        Builder builder(backend);
        builder.service(std::make_unique<EndProbe>(ended_on));
        auto app = varnok::build_shell(builder, config::build_config());
        ASSERT_TRUE(app.ok());
        // A service's listener thread, as the notification service's: it holds the shell while it works,
        // and is still at it when the loop ends.
        listener = std::thread([weak = app->weak(), &holding, &run_returned, &returned_before_release,
                                ended = loop_ended.get_future()] {
            auto held = weak.lock();
            ASSERT_TRUE(held);
            holding.set_value();
            ended.wait();
            // At work until the shell is no longer lent out, or until run() returned without it.
            while (weak.lock() && !run_returned)
                std::this_thread::yield();
            returned_before_release = run_returned.load();
            held.reset();
        });
        holding.get_future().wait();
        backend->set_driver([](headless::HeadlessBackend& b) {
            (void)b.shell().request_exit(0);
            b.run_until_idle();
        });
        auto end = app->run([&](Shell&, const RunEvent& event) {
            if (event.kind == RunEvent::Kind::Exit)
                loop_ended.set_value();
        });
        run_returned = true;
        EXPECT_EQ(end.exit_code, 0);
        EXPECT_FALSE(end.restart);
        EXPECT_EQ(app->core().lent(), 0u);
    }
    listener.join();
    EXPECT_FALSE(returned_before_release) << "run() returned while another thread held the shell";
    EXPECT_EQ(*ended_on, std::this_thread::get_id()) << "the shell ended on another thread";
}

TEST(Ownership, TheHeadlessSinkMayCallTheBackendAgain) {
    std::shared_ptr<headless::HeadlessBackend> backend;
    std::vector<size_t> seen;
    // Each line asks the backend for what it recorded: the sink runs under no lock of the backend's.
    backend = std::make_shared<headless::HeadlessBackend>([&](const Json& line) {
        if (line.contains("event"))
            seen.push_back(backend->events().size());
    });
    Builder builder(backend);
    auto app = varnok::build_shell(builder, config::build_config());
    ASSERT_TRUE(app.ok());
    backend->set_driver([](headless::HeadlessBackend& b) {
        (void)b.shell().emit("first", nullptr);
        (void)b.shell().emit("second", nullptr);
        b.run_until_idle();
    });
    EXPECT_EQ(app->run([](Shell&, const RunEvent&) {}).exit_code, 0);
    EXPECT_EQ(seen, (std::vector<size_t>{1, 2}));
}

} // namespace
} // namespace varnok::shell
