// The window-state file and service: the file's format, the restore as the main window comes up,
// tracking of moves and resizes, and the save at exit — through the program on the in-memory shell.

#include "app/app.h"
#include "services/window_state.h"
#include "shell/headless/headless.h"

#include "files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <unistd.h>

namespace {

using varnok::shell::Monitor;
using varnok::shell::PhysicalPosition;
using varnok::shell::PhysicalSize;
using varnok::shell::RunEvent;
using varnok::shell::headless::HeadlessBackend;
using varnok::shell::headless::HeadlessWindow;
using namespace varnok::windowstate;

const char* kFullRecord = R"({"main": {"width": 1000, "height": 700, "x": 320, "y": 140, "prev_x": 300,
    "prev_y": 120, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})";

// ---- the file ----

TEST(StateFile, ReadsAllTenMembers) {
    auto cache = parse_state(kFullRecord);
    ASSERT_TRUE(cache);
    WindowRecord expected{1000, 700, 320, 140, 300, 120, false, true, true, false};
    EXPECT_EQ(cache->at("main"), expected);
}

TEST(StateFile, RejectsTheWholeFileForAnyFaultyRecord) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    auto with = [](const std::string& from, const std::string& to) {
        std::string text = kFullRecord;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"empty object", "{}", true},
        {"smallest and largest values",
         with(R"("width": 1000, "height": 700, "x": 320)",
              R"("width": 4294967295, "height": 0, "x": -2147483648)"),
         true},
        {"missing prev_x", with(R"("prev_x": 300,)", ""), false},
        {"width as a string", with(R"("width": 1000)", R"("width": "1000")"), false},
        {"negative width", with(R"("width": 1000)", R"("width": -1)"), false},
        {"width above 32 bits", with(R"("width": 1000)", R"("width": 4294967296)"), false},
        {"x above 31 bits", with(R"("x": 320)", R"("x": 2147483648)"), false},
        {"x below the signed range", with(R"("x": 320)", R"("x": -2147483649)"), false},
        {"fractional height", with(R"("height": 700)", R"("height": 700.5)"), false},
        {"number for a boolean", with(R"("visible": true)", R"("visible": 1)"), false},
        {"null member", with(R"("maximized": false)", R"("maximized": null)"), false},
        {"record not an object", R"({"main": [1000, 700]})", false},
        {"second record faulty", with("}}", R"(}, "other": {"width": 1})") + "}", false},
        {"top level an array", "[]", false},
        {"not JSON", "{\"main\": ", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_state(c.text).has_value(), c.accepted);
    }
}

TEST(StateFile, WritesPrettyTextInTheMembersOrder) {
    StateCache cache{{"main", {1280, 820, 320, 140, 320, 140, false, true, true, false}}};
    EXPECT_EQ(serialize_state(cache), R"({
  "main": {
    "width": 1280,
    "height": 820,
    "x": 320,
    "y": 140,
    "prev_x": 320,
    "prev_y": 140,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})");
    EXPECT_EQ(parse_state(serialize_state(cache)), cache);
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }
    varnok::test::TempFolder m_temp;
    const std::filesystem::path m_dir = m_temp.path();
};

using SaveFile = TempDir;

TEST_F(SaveFile, CreatesTheFolderAndReplacesTheOldFileLeavingNoTemporaryFile) {
    auto path = m_dir / "a" / "b" / ".window-state.json";
    StateCache first{{"main", {1, 2, 3, 4, 5, 6, true, false, true, false}}};
    ASSERT_TRUE(save_state_file(path, first));
    StateCache second{{"main", {10, 20, 30, 40, 50, 60, false, true, false, true}}};
    ASSERT_TRUE(save_state_file(path, second));
    EXPECT_EQ(load_state_file(path), second);
    size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        files += entry.exists() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(SaveFile, FailureLeavesTheOldFile) {
    // The folder cannot be created: a file stands where it should be.
    varnok::test::write_file(m_dir / "blocked", "x");
    EXPECT_FALSE(save_state_file(m_dir / "blocked" / ".window-state.json", {}));
    // The target is a folder: the rename fails and the folder stays as it was.
    std::filesystem::create_directories(m_dir / "taken" / ".window-state.json" / "inside");
    EXPECT_FALSE(save_state_file(m_dir / "taken" / ".window-state.json", {}));
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "taken" / ".window-state.json" / "inside"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir / "taken"), {}), 1);
}

TEST_F(SaveFile, MissingOrMalformedFileLoadsAsNoState) {
    EXPECT_TRUE(load_state_file(m_dir / "absent.json").empty());
    varnok::test::write_file(m_dir / "bad.json", "{\"main\": {}}");
    EXPECT_TRUE(load_state_file(m_dir / "bad.json").empty());
}

TEST(CornerTest, LeftAndTopEdgesAreInsideRightAndBottomOutside) {
    const Monitor screen{{0, 0}, {1920, 1080}};
    struct Case {
        const char* name;
        int32_t x, y;
        uint32_t width, height;
        bool on;
    };
    const Case cases[] = {
        {"inside", 100, 100, 800, 600, true},
        {"top-left corner on the origin", 0, 0, 10, 10, true},
        {"left edge at the right edge", 1920, 100, 100, 100, false},
        {"top edge at the bottom edge", 100, 1080, 100, 100, false},
        {"only the right-bottom corner inside", -99, -99, 100, 100, true},
        {"right-bottom corner on the screen's origin", -100, -100, 100, 100, true},
        {"right edge on the screen's left edge, above", -100, -200, 100, 100, false},
        {"straddles without a corner on it", -10, -10, 3000, 3000, false},
        {"far away", 5000, 5000, 10, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRecord r{c.width, c.height, c.x, c.y, 0, 0, false, true, true, false};
        EXPECT_EQ(has_corner_on(r, screen), c.on);
    }
    // A screen that does not start at the origin.
    WindowRecord r{100, 100, 2000, 10, 0, 0, false, true, true, false};
    EXPECT_TRUE(has_corner_on(r, Monitor{{1920, 0}, {1280, 1024}}));
}

// ---- the service in the running program ----

class Program : public TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    }
    std::filesystem::path state_file() const {
        return m_dir / "data" / "net.varnok.desktop" / ".window-state.json";
    }

    struct Seen {
        HeadlessWindow::State state;
        std::vector<std::string> requests;
    };

    // Runs the program until `drive` returns; the program then exits normally.
    Seen run(const std::function<void(HeadlessBackend&, HeadlessWindow&)>& drive = {},
             std::vector<Monitor> monitors = {{{0, 0}, {1920, 1080}}}, bool placeable = true) {
        Seen seen;
        auto backend = std::make_shared<HeadlessBackend>();
        backend->set_monitors(std::move(monitors));
        backend->set_windows_placeable(placeable);
        backend->set_driver([&](HeadlessBackend& running) {
            auto window = running.window("main");
            ASSERT_TRUE(window);
            seen.state = window->state();
            seen.requests = window->requests();
            if (drive)
                drive(running, *window);
        });
        varnok::RunOptions options;
        options.single_instance_dir = (m_dir / "socket").string() + "/";
        std::filesystem::create_directories(m_dir / "socket");
        EXPECT_EQ(varnok::run(backend, options).exit_code, 0);
        return seen;
    }
    static void event(HeadlessBackend& backend, RunEvent::Kind kind, PhysicalPosition position,
                      PhysicalSize size = {}) {
        backend.core()->window_event(
            RunEvent{.kind = kind, .label = "main", .position = position, .size = size});
    }
};

using Restore = Program;

TEST_F(Restore, AppliesTheSavedRecordByTheTable) {
    struct Case {
        const char* name;
        std::string file; // empty: no file
        std::vector<Monitor> monitors;
        PhysicalPosition position;
        PhysicalSize size;
        bool maximized, fullscreen, decorated;
        std::vector<std::string> requests;
    };
    const std::vector<Monitor> one{{{0, 0}, {1920, 1080}}};
    auto record = [](std::string members) { return R"({"main": {)" + members + "}}"; };
    const std::string base =
        R"("width": 1000, "height": 700, "x": 320, "y": 140, "prev_x": 300, "prev_y": 120)";
    const Case cases[] = {
        {"no file: configured size where the system puts it",
         "",
         one,
         {100, 100},
         {1280, 820},
         false,
         false,
         true,
         {"show", "focus"}},
        {"empty record counts as none",
         record(R"("width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false,
                   "visible": false, "decorated": false, "fullscreen": false)"),
         one,
         {100, 100},
         {1280, 820},
         false,
         false,
         true,
         {"show", "focus"}},
        {"record on a connected screen",
         record(base + R"(, "maximized": false, "visible": true, "decorated": true, "fullscreen": false)"),
         one,
         {320, 140},
         {1000, 700},
         false,
         false,
         true,
         {"set_decorations", "set_position", "set_size", "set_fullscreen", "show", "focus"}},
        {"record on a screen that is gone",
         record(base + R"(, "maximized": false, "visible": true, "decorated": true, "fullscreen": false)"),
         {{{-5000, 0}, {1280, 1024}}},
         {100, 100},
         {1000, 700},
         false,
         false,
         true,
         {"set_decorations", "set_size", "set_fullscreen", "show", "focus"}},
        {"record on the second of two screens",
         record(
             R"("width": 800, "height": 600, "x": 2000, "y": 50, "prev_x": 0, "prev_y": 0, "maximized": false,
                   "visible": true, "decorated": true, "fullscreen": false)"),
         {{{0, 0}, {1920, 1080}}, {{1920, 0}, {1280, 1024}}},
         {2000, 50},
         {800, 600},
         false,
         false,
         true,
         {"set_decorations", "set_position", "set_size", "set_fullscreen", "show", "focus"}},
        {"maximized: placed at the position before maximizing, then maximized",
         record(base + R"(, "maximized": true, "visible": true, "decorated": true, "fullscreen": false)"),
         one,
         {300, 120},
         {1000, 700},
         true,
         false,
         true,
         {"set_decorations", "set_position", "set_size", "maximize", "set_fullscreen", "show", "focus"}},
        {"full screen without a frame",
         record(base + R"(, "maximized": false, "visible": true, "decorated": false, "fullscreen": true)"),
         one,
         {320, 140},
         {1000, 700},
         false,
         true,
         false,
         {"set_decorations", "set_position", "set_size", "set_fullscreen", "show", "focus"}},
        {"hidden at the last exit: neither shown nor focused",
         record(base + R"(, "maximized": false, "visible": false, "decorated": true, "fullscreen": false)"),
         one,
         {320, 140},
         {1000, 700},
         false,
         false,
         true,
         {"set_decorations", "set_position", "set_size", "set_fullscreen"}},
        {"missing prev_x rejects the file",
         record(R"("width": 1000, "height": 700, "x": 320, "y": 140, "prev_y": 120, "maximized": false,
                   "visible": true, "decorated": true, "fullscreen": false)"),
         one,
         {100, 100},
         {1280, 820},
         false,
         false,
         true,
         {"show", "focus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(state_file());
        if (!c.file.empty())
            varnok::test::write_file(state_file(), c.file);
        auto seen = run({}, c.monitors);
        EXPECT_EQ(seen.requests, c.requests);
        EXPECT_EQ(seen.state.position, c.position);
        EXPECT_EQ(seen.state.size, c.size);
        EXPECT_EQ(seen.state.maximized, c.maximized);
        EXPECT_EQ(seen.state.fullscreen, c.fullscreen);
        EXPECT_EQ(seen.state.decorated, c.decorated);
        EXPECT_TRUE(seen.state.visible) << "the window is created visible";
    }
}

// A window that fails one chosen request, and reports a move during the restore.
class FakeWindow : public varnok::shell::WindowHooks {
  public:
    explicit FakeWindow(std::string failing) : m_failing(std::move(failing)) {}
    bool is_open() const override { return true; }
    void deliver_event(const std::string&, const varnok::shell::Json&) override {}
    varnok::Status<> show() override { return request("show"); }
    varnok::Status<> hide() override { return request("hide"); }
    varnok::Status<> set_focus() override { return request("focus"); }
    varnok::Result<PhysicalSize> inner_size() override { return PhysicalSize{640, 480}; }
    varnok::Result<PhysicalPosition> outer_position() override { return PhysicalPosition{7, 8}; }
    varnok::Result<bool> is_maximized() override { return false; }
    varnok::Result<bool> is_minimized() override { return false; }
    varnok::Result<bool> is_fullscreen() override { return false; }
    varnok::Result<bool> is_decorated() override { return true; }
    varnok::Result<bool> is_resizable() override { return true; }
    varnok::Result<bool> is_visible() override { return true; }
    varnok::Status<> set_decorations(bool) override { return request("set_decorations"); }
    varnok::Status<> set_position(PhysicalPosition) override {
        if (on_move)
            on_move();
        return request("set_position");
    }
    varnok::Status<> set_size(PhysicalSize) override { return request("set_size"); }
    varnok::Status<> minimize() override { return request("minimize"); }
    varnok::Status<> unminimize() override { return request("unminimize"); }
    varnok::Status<> maximize() override { return request("maximize"); }
    varnok::Status<> set_fullscreen(bool) override { return request("set_fullscreen"); }
    std::vector<Monitor> available_monitors() override { return {{{0, 0}, {1920, 1080}}}; }

    std::vector<std::string> requests;
    std::function<void()> on_move;

  private:
    varnok::Status<> request(const std::string& name) {
        requests.push_back(name);
        if (name == m_failing)
            return varnok::Status<>::failure("refused");
        return varnok::success();
    }
    std::string m_failing;
};

TEST_F(Restore, StopsAtTheFirstFailingRequest) {
    varnok::test::write_file(state_file(), R"({"main": {"width": 1000, "height": 700, "x": 320, "y": 140, "prev_x": 300,
        "prev_y": 120, "maximized": true, "visible": true, "decorated": true, "fullscreen": false}})");
    WindowStateService plugin(kAll, ".window-state.json");
    auto backend = std::make_shared<HeadlessBackend>();
    varnok::shell::Builder builder(backend);
    auto app = varnok::build_shell(builder, varnok::config::build_config());
    ASSERT_TRUE(app);
    auto handle = *app;
    ASSERT_TRUE(plugin.start(handle));
    auto fake = std::make_shared<FakeWindow>("set_size");
    varnok::shell::Window window(handle.weak(), "main", fake);
    plugin.window_created(handle, window);
    EXPECT_EQ(fake->requests, (std::vector<std::string>{"set_decorations", "set_position", "set_size"}));
}

TEST_F(Restore, MovesCausedByTheRestoreAreNotRecorded) {
    varnok::test::write_file(state_file(), kFullRecord);
    run([&](HeadlessBackend& backend, HeadlessWindow&) {
        auto* plugin = backend.shell().service<WindowStateService>();
        ASSERT_TRUE(plugin);
        auto app = backend.shell();
        // Restore a stand-in window labelled "main" that reports a move while being placed.
        auto fake = std::make_shared<FakeWindow>("");
        fake->on_move = [&] { event(backend, RunEvent::Kind::WindowMoved, {999, 999}); };
        varnok::shell::Window window(app.weak(), "main", fake);
        plugin->window_created(app, window);
        ASSERT_EQ(fake->requests.front(), "set_decorations");
        EXPECT_EQ(plugin->record("main")->x, 320);
        // After the restore, moves count again.
        event(backend, RunEvent::Kind::WindowMoved, {999, 999});
        EXPECT_EQ(plugin->record("main")->x, 999);
        EXPECT_EQ(plugin->record("main")->prev_x, 320);
    });
}

// The restore calls out to the window under no lock of the service's: what a window request sets off
// may come back to the service on the same thread. Before that rule such a return hung for good.
TEST_F(Restore, AWindowRequestThatReachesTheServiceAgainDoesNotHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            WindowStateService* service = nullptr;
            std::weak_ptr<varnok::shell::Core> core;
            bool reentered = false;
            auto backend = std::make_shared<HeadlessBackend>([&](const varnok::shell::Json& line) {
                if (reentered || line.value("request", "") != "show")
                    return;
                reentered = true;
                varnok::shell::Shell app(core.lock());
                service->window_created(app, *app.window("main"));
            });
            varnok::shell::Builder builder(backend);
            auto owned = std::make_unique<WindowStateService>(kAll, ".window-state.json");
            service = owned.get();
            builder.service(std::move(owned));
            varnok::shell::ShellConfig config;
            config.identifier = "net.example.state";
            varnok::shell::WindowConfig main;
            main.label = "main";
            main.url = "https://example.invalid/";
            main.width = 800;
            main.height = 600;
            config.windows.push_back(main);
            auto app = builder.build(config);
            if (!app)
                std::_Exit(2);
            core = backend->core();
            backend->set_driver([](HeadlessBackend&) {});
            app->run([](varnok::shell::Shell&, const RunEvent&) {});
            std::_Exit(reentered ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

using Tracking = Program;

TEST_F(Tracking, MovesAndResizesAreSavedAtExitAndRestoredAtTheNextStart) {
    run([](HeadlessBackend& backend, HeadlessWindow& window) {
        auto state = window.state();
        state.position = {400, 200};
        state.size = {900, 600};
        window.set_state(state);
        event(backend, RunEvent::Kind::WindowMoved, {400, 200});
        event(backend, RunEvent::Kind::WindowResized, {}, {900, 600});
    });
    auto saved = load_state_file(state_file());
    ASSERT_EQ(saved.count("main"), 1u);
    EXPECT_EQ(saved["main"], (WindowRecord{900, 600, 400, 200, 100, 100, false, true, true, false}));

    auto seen = run();
    EXPECT_EQ(seen.state.position, (PhysicalPosition{400, 200}));
    EXPECT_EQ(seen.state.size, (PhysicalSize{900, 600}));
}

TEST_F(Tracking, EventsWhileMinimizedOrMaximizedAreIgnoredByTheRules) {
    WindowRecord after_events;
    run([&](HeadlessBackend& backend, HeadlessWindow& window) {
        auto* plugin = backend.shell().service<WindowStateService>();
        window.set_minimized(true);
        event(backend, RunEvent::Kind::WindowMoved, {-32000, -32000});
        event(backend, RunEvent::Kind::WindowResized, {}, {160, 28});
        window.set_minimized(false);

        auto state = window.state();
        state.maximized = true;
        window.set_state(state);
        event(backend, RunEvent::Kind::WindowMoved, {0, 0});             // moves still count
        event(backend, RunEvent::Kind::WindowResized, {}, {1920, 1080}); // the maximized size does not
        after_events = *plugin->record("main");

        // Without a frame a maximized window counts as not maximized for resizes.
        state.decorated = false;
        window.set_state(state);
        event(backend, RunEvent::Kind::WindowResized, {}, {1920, 1080});
        EXPECT_EQ(plugin->record("main")->width, 1920u);
    });
    EXPECT_EQ(after_events, (WindowRecord{1280, 820, 0, 0, 100, 100, false, true, true, false}));
}

TEST_F(Tracking, QuitWhileMaximizedKeepsTheGeometryFromBefore) {
    run([](HeadlessBackend& backend, HeadlessWindow& window) {
        event(backend, RunEvent::Kind::WindowMoved, {250, 150});
        // Maximizing moves the window to the screen's corner and resizes it.
        auto state = window.state();
        state.maximized = true;
        state.position = {0, 0};
        state.size = {1920, 1080};
        window.set_state(state);
        event(backend, RunEvent::Kind::WindowMoved, {0, 0});
        event(backend, RunEvent::Kind::WindowResized, {}, {1920, 1080});
    });
    auto saved = load_state_file(state_file())["main"];
    EXPECT_EQ(saved, (WindowRecord{1280, 820, 0, 0, 250, 150, true, true, true, false}));

    auto seen = run();
    EXPECT_EQ(seen.state.position, (PhysicalPosition{250, 150}));
    EXPECT_EQ(seen.state.size, (PhysicalSize{1280, 820}));
    EXPECT_TRUE(seen.state.maximized);
}

TEST_F(Tracking, QuitWhileMinimizedKeepsTheValuesFromBefore) {
    run([](HeadlessBackend& backend, HeadlessWindow& window) {
        event(backend, RunEvent::Kind::WindowMoved, {250, 150});
        auto state = window.state();
        state.position = {-32000, -32000};
        state.size = {160, 28};
        state.minimized = true;
        window.set_state(state);
    });
    EXPECT_EQ(load_state_file(state_file())["main"],
              (WindowRecord{1280, 820, 250, 150, 100, 100, false, true, true, false}));
}

// As under Wayland: a window that can neither be placed nor tell where it is gets the saved size and
// states, and the saved position stays as it was.
TEST_F(Tracking, AWindowThatCannotBePlacedGetsItsSizeAndStatesAndKeepsTheSavedPosition) {
    struct Case {
        const char* name;
        bool maximized, fullscreen;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"maximized",
         true,
         false,
         {"set_decorations", "set_position", "set_size", "maximize", "set_fullscreen", "show", "focus"}},
        {"full screen",
         false,
         true,
         {"set_decorations", "set_position", "set_size", "set_fullscreen", "show", "focus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varnok::test::write_file(state_file(), R"({"main": {"width": 1000, "height": 700, "x": 320, "y": 140, "prev_x": 300,
            "prev_y": 120, "maximized": )" +
                                std::string(c.maximized ? "true" : "false") +
                                R"(, "visible": true, "decorated": true, "fullscreen": )" +
                                (c.fullscreen ? "true" : "false") + "}}");
        auto seen = run(
            [](HeadlessBackend& backend, HeadlessWindow& window) {
                // The user leaves the state and resizes the window.
                auto state = window.state();
                state.maximized = state.fullscreen = false;
                state.size = {1100, 720};
                window.set_state(state);
                event(backend, RunEvent::Kind::WindowResized, {}, {1100, 720});
            },
            {{{0, 0}, {1920, 1080}}}, /*placeable=*/false);
        EXPECT_EQ(seen.requests, c.requests);
        EXPECT_EQ(seen.state.size, (PhysicalSize{1000, 700}));
        EXPECT_EQ(seen.state.maximized, c.maximized);
        EXPECT_EQ(seen.state.fullscreen, c.fullscreen);
        EXPECT_EQ(load_state_file(state_file())["main"],
                  (WindowRecord{1100, 720, 320, 140, 300, 120, false, true, true, false}));
    }
}

TEST_F(Tracking, CloseRequestUpdatesTheRecordAndHiddenAtExitIsNotShownNextTime) {
    varnok::test::write_file(m_dir / "data" / "net.varnok.desktop" / "desktop-settings.json", R"({"backgroundEnabled": true})");
    run([](HeadlessBackend& backend, HeadlessWindow& window) {
        auto state = window.state();
        state.position = {640, 360}; // a move the shell did not report
        window.set_state(state);
        EXPECT_TRUE(backend.close_window("main")); // cancelled and hidden in background mode
        EXPECT_EQ(backend.shell().service<WindowStateService>()->record("main")->x, 640);
    });
    auto saved = load_state_file(state_file())["main"];
    EXPECT_FALSE(saved.visible);
    EXPECT_EQ(saved.x, 640);

    auto seen = run();
    EXPECT_TRUE(seen.state.visible) << "created visible";
    EXPECT_EQ(std::count(seen.requests.begin(), seen.requests.end(), "show"), 0);
    EXPECT_EQ(std::count(seen.requests.begin(), seen.requests.end(), "focus"), 0);
}

} // namespace

// The exit handling may run on any thread (a task that ends the program), while the main thread
// handles window events that take the cache. A window request waits for the main thread, so the
// cache's lock is never held across one. Before that rule this hung.
TEST_F(Tracking, ExitOffTheMainThreadWhileWindowEventsArriveDoesNotHang) {
    run([](HeadlessBackend& running, HeadlessWindow&) {
        auto app = running.shell();
        auto* service = app.service<WindowStateService>();
        ASSERT_TRUE(service);
        std::atomic<bool> saving{false};
        // The main thread holds its queue until the worker is on its way into the exit handling, then
        // meets a run of moves, each taking the cache.
        running.dispatch([&saving] {
            while (!saving)
                std::this_thread::yield();
        });
        for (int32_t i = 0; i < 200; ++i)
            running.dispatch([&running, i] { event(running, RunEvent::Kind::WindowMoved, {i, i}); });
        running.run_on_worker([&] {
            saving = true;
            service->exit(app);
        });
        EXPECT_TRUE(service->record("main"));
    });
}
