/*
 * Starts the program on an in-memory shell and checks what start-up produces: the services
 * installed, the lines sent to the shell's sink, the exit status, and the error of a build that
 * fails. Two tests go through start_program, which sets a driver before the run, reads the
 * services from inside the running loop and hands back copies. The endpoint tests stop at
 * build_shell, so no loop runs in them. Each test uses the Startup fixture, which points
 * XDG_DATA_HOME at a temporary folder before the test body begins.
 */
#include "app/app.h"
#include "services/services.h"
#include "shell/headless/headless.h"
#include "update/updater.h"

#include "files.h"

#include <gtest/gtest.h>

namespace {

using varnok::shell::headless::HeadlessBackend;

// Holds copies, so a test can still read them after start_program has let go of its backend.
struct Started {
    std::vector<std::string> plugins;
    std::vector<std::string> lines;
    // 1 if the window "main" was found while the loop ran, otherwise 0; other windows are not
    // counted.
    size_t windows = 0;
};

// Starts the program on the in-memory shell and looks at it once it is running.
Started start_program(const std::function<void(HeadlessBackend&)>& prepare = {}) {
    // Declared before the backend, because the sink and the driver both write to it by reference.
    Started started;
    auto backend = std::make_shared<HeadlessBackend>(
        [&](const varnok::shell::Json& line) { started.lines.push_back(line.dump()); });
    // An empty std::function is false here, and calling it would throw std::bad_function_call.
    if (prepare)
        prepare(*backend);
    // The driver has to be in place before varnok::run, which returns only when the run is over.
    // Names are copied because the services belong to the core.
    backend->set_driver([&](HeadlessBackend& running) {
        for (auto& plugin : running.core()->services())
            started.plugins.emplace_back(plugin->name());
        started.windows = running.core()->find_window("main") ? 1 : 0;
    });
    // Each start gets its own single-instance folder, so it cannot meet another running copy. The
    // folder must last until the run has ended.
    varnok::test::TempFolder dir;
    varnok::RunOptions options;
    options.single_instance_dir = dir.path().string() + "/";
    EXPECT_EQ(varnok::run(backend, options).exit_code, 0);
    return started;
}

// m_temp is declared before m_data because members are initialized in that order and m_data is
// built from its path.
class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running with an empty XDG_DATA_HOME.
        ASSERT_FALSE(m_temp.path().empty());
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
    }
    varnok::test::TempFolder m_temp;
    const std::string m_data = m_temp.path().string();
};

TEST_F(Startup, InstallsTheServicesInOrderThenCreatesTheWindowThenTheTray) {
    auto started = start_program();
    // Comparing whole vectors fails on a missing or extra service as well as on a changed order.
    EXPECT_EQ(started.plugins,
              (std::vector<std::string>{"single-instance", "deep-link", "dialog", "notification", "opener",
                                        "updater", "update-trial", "window-state", "web-view"}));
    EXPECT_EQ(started.windows, 1u);
    // The window comes up (shown and focused) before the setup hook builds the tray.
    ASSERT_GE(started.lines.size(), 3u);
    EXPECT_EQ(started.lines[0], R"({"window":"main","request":"show"})");
    EXPECT_EQ(started.lines[1], R"({"window":"main","request":"focus"})");
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // tray's content open.
    EXPECT_EQ(started.lines[2].rfind(R"({"tray":)", 0), 0u);
}

TEST_F(Startup, FailingTrayItemEndsStartUpWithAFatalError) {
    // EXPECT_EXIT runs the start in a child process, so the exit does not end the test program;
    // the text is matched against the child's stderr.
    EXPECT_EXIT(start_program([](HeadlessBackend& backend) { backend.fail_tray_item("background"); }),
                ::testing::ExitedWithCode(1), "failed to create menu item `background`");
}

TEST_F(Startup, HttpUpdaterEndpointFailsTheBuild) {
    auto config = varnok::config::build_config();
    config.updater.endpoints = {"http://example.com/latest.json"};
    auto backend = std::make_shared<HeadlessBackend>();
    varnok::shell::Builder builder(backend);
    builder.service(varnok::services::make_updater_service());
    auto app = varnok::build_shell(builder, config);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(),
              "updater: The configured updater endpoint must use a secure protocol like `https`.");
}

// Start-up and the updater judge an endpoint by the same rule: the scheme is https, in any case.
TEST_F(Startup, StartUpAndUpdaterAgreeOnSecureEndpoints) {
    struct Case {
        const char* endpoint;
        bool secure;
    };
    // The "httpsx" case catches a comparison that stops after "https" without checking that the
    // scheme ends there.
    for (auto [endpoint, secure] : {Case{"https://cdn.example.com/latest.json", true},
                                    Case{"HTTPS://cdn.example.com/latest.json", true},
                                    Case{"Https://cdn.example.com/latest.json", true},
                                    Case{"http://cdn.example.com/latest.json", false},
                                    Case{"HTTP://cdn.example.com/latest.json", false},
                                    Case{"httpsx://cdn.example.com/latest.json", false},
                                    Case{"ftp://cdn.example.com/latest.json", false}}) {
        SCOPED_TRACE(endpoint);
        auto config = varnok::config::build_config();
        config.updater.endpoints = {endpoint};
        auto backend = std::make_shared<HeadlessBackend>();
        varnok::shell::Builder builder(backend);
        builder.service(varnok::services::make_updater_service());
        auto app = varnok::build_shell(builder, config);
        auto updater = varnok::update::Updater::create({config.updater.endpoints, "key", ""},
                                                       *varnok::update::Version::parse("0.1.5"));
        EXPECT_EQ(app.ok(), secure);
        EXPECT_EQ(updater.ok(), secure);
        if (!secure) {
            EXPECT_EQ(app.error(),
                      "updater: The configured updater endpoint must use a secure protocol like `https`.");
            // The updater gives the bare message; the build's error above carries the service's
            // name in front of it.
            EXPECT_EQ(updater.error(),
                      "The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
}

} // namespace
