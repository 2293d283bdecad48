// The window-state file with the real window: moved and resized by the window manager, the program
// quit through the page, the file checked, and the geometry found again at the next start.

#include "e2e_fixture.h"
#include "single_instance_private_tmp.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace varnok::e2e {
namespace {

using nlohmann::json;

// Reports "loaded", then quits the program once the test puts "quit-now" (holding "quit") beside the
// page.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window state</title><script src="/report.js"></script></head>
<body><h1>window state</h1>
<script>
(async () => {
  await report({ step: 'loaded' });
  for (;;) {
    const answer = await fetch('/pishkhan/quit-now', { cache: 'no-store' }).catch(() => null);
    // Unknown paths may answer with the page itself; only the file's own text counts.
    if (answer && answer.ok && (await answer.text()) === 'quit') break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  await window.varnokDesktop.invoke('quit-application');
})();
</script>
</body></html>
)";

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

class WindowState : public PrivateTmpSessionTest {
  protected:
    void SetUp() override {
        if (!PrivateTmp::supported())
            GTEST_SKIP() << "a private /tmp needs root";
        m_page = std::make_unique<test::TempFolder>();
        ASSERT_FALSE(m_page->path().empty());
        test::write_file(m_page->path() / "index.html", kPage);

        SessionOptions options;
        options.dashboard = m_page->path();
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        ASSERT_NO_FATAL_FAILURE(open_private_session(std::move(options)));
    }

    void TearDown() override {
        PrivateTmpSessionTest::TearDown();
        m_page.reset();
    }

    // Starts the program and waits for its window; `id` becomes the window's X id. A failure ends the
    // test (wrap the call in ASSERT_NO_FATAL_FAILURE).
    void start(std::string& id) {
        std::filesystem::remove(m_page->path() / "quit-now");
        auto argv = m_tmp->wrap({program_path().string()});
        auto started = m_session->start_program({argv.begin() + 1, argv.end()}, argv.front());
        ASSERT_TRUE(started) << started.error();
        auto window = m_session->wait_window("Varnok", kWait);
        ASSERT_TRUE(window) << "no window within " << kWait.count() << " s";
        id = *window;
    }

    // Has the page quit the program. A failure ends the test.
    void quit() {
        test::write_file(m_page->path() / "quit-now", "quit");
        auto code = m_session->wait_program_exit(kWait);
        ASSERT_TRUE(code) << "the program did not quit within " << kWait.count()
                          << " s of the page's request";
        EXPECT_EQ(code, 0);
    }

    // Calls `look` until it returns true, for at most kWait. `look` describes what it saw; when time
    // runs out, the test fails with what was expected and what was seen last.
    bool poll(const std::string& expected, const std::function<bool(std::string& seen)>& look) {
        std::string seen = "nothing";
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        do {
            if (look(seen))
                return true;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "expected " << expected << " within " << kWait.count() << " s; last seen: " << seen;
        return false;
    }

    // Where X shows the window's content, and its size; or why xwininfo could not tell.
    std::optional<Geometry> geometry(const std::string& id, std::string& seen) const {
        auto info = m_session->run({"xwininfo", "-id", id}, kToolWait);
        if (info.exit_code != 0) {
            seen = "xwininfo -id " + id +
                   (info.exit_code < 0 ? " did not end within " + std::to_string(kToolWait.count()) + " s"
                                       : " ended with " + std::to_string(info.exit_code)) +
                   ": " + info.output;
            return std::nullopt;
        }
        Geometry g;
        const std::pair<const char*, int Geometry::*> fields[] = {{"Absolute upper-left X:", &Geometry::x},
                                                                  {"Absolute upper-left Y:", &Geometry::y},
                                                                  {"Width:", &Geometry::width},
                                                                  {"Height:", &Geometry::height}};
        std::istringstream lines(info.output);
        for (std::string line; std::getline(lines, line);)
            for (auto& [label, member] : fields)
                if (auto at = line.find(label); at != std::string::npos)
                    g.*member = std::atoi(line.c_str() + at + std::strlen(label));
        std::ostringstream text;
        text << g;
        seen = text.str();
        return g;
    }

    // Polls the geometry until it is as `expected` says (`done`); nothing, and a failure saying what
    // was seen, when it never is.
    std::optional<Geometry> wait_geometry(const std::string& id, const std::string& expected,
                                          const std::function<bool(const Geometry&)>& done) {
        std::optional<Geometry> last;
        bool reached = poll("window " + id + ": " + expected, [&](std::string& seen) {
            last = geometry(id, seen);
            return last && done(*last);
        });
        return reached ? last : std::nullopt;
    }

    bool maximized(const std::string& id, std::string& seen) const {
        auto state = m_session->run({"xprop", "-id", id, "_NET_WM_STATE"}, kToolWait).output;
        seen = state;
        return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    }

    std::filesystem::path state_file() const {
        return m_session->data_home() / "net.varnok.desktop" / ".window-state.json";
    }
    json saved() const {
        return json::parse(read_file(state_file()), nullptr, false);
    }

    // Runs an X tool; a failure shows its output.
    void tool(const std::vector<std::string>& argv) {
        auto result = m_session->run(argv, kToolWait);
        EXPECT_EQ(result.exit_code, 0) << argv[0] << " " << argv[1] << ": " << result.output;
    }

    // Each wait of these tests ends within this, so that a failure comes with what was seen instead
    // of the test's time limit; a run of one X tool ends within kToolWait.
    static constexpr std::chrono::seconds kWait{30};
    static constexpr std::chrono::seconds kToolWait{10};

    std::unique_ptr<test::TempFolder> m_page;
};

TEST_F(WindowState, MovedAndResizedWindowComesBackWhereItWasLeft) {
    VARNOK_E2E_SKIP_ON_WAYLAND("a window's position can be neither set nor known");
    std::string id;
    ASSERT_NO_FATAL_FAILURE(start(id));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(m_session->wait_report_step("loaded", kWait));
    auto opened = wait_geometry(id, "1280x820, the configured size",
                                [](const Geometry& g) { return g.width == 1280 && g.height == 820; });
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->width, 1280) << "first start, no file: the configured size";

    ASSERT_NO_FATAL_FAILURE(tool({"xdotool", "windowsize", id, "1000", "700"}));
    ASSERT_NO_FATAL_FAILURE(tool({"xdotool", "windowmove", id, "130", "90"}));
    std::ostringstream moved;
    moved << "1000x700 away from where it opened (" << *opened << ")";
    auto left = wait_geometry(id, moved.str(), [&](const Geometry& g) {
        return g.width == 1000 && g.height == 700 && (g.x != opened->x || g.y != opened->y);
    });
    ASSERT_TRUE(left);
    ASSERT_EQ(left->width, 1000);
    ASSERT_NO_FATAL_FAILURE(quit());

    // The file, pretty-printed, with the window's values.
    const std::string text = read_file(state_file());
    EXPECT_EQ(text.rfind("{\n  \"main\": {\n    \"width\": 1000,\n    \"height\": 700,\n    \"x\": ", 0), 0u)
        << text;
    auto record = saved()["main"];
    EXPECT_EQ(record["maximized"], false);
    EXPECT_EQ(record["visible"], true);
    EXPECT_EQ(record["decorated"], true);
    EXPECT_EQ(record["fullscreen"], false);

    ASSERT_NO_FATAL_FAILURE(start(id));
    ASSERT_FALSE(id.empty());
    std::ostringstream where;
    where << *left << ", where it was left";
    auto again = wait_geometry(id, where.str(), [&](const Geometry& g) { return g == *left; });
    EXPECT_EQ(again, left) << "the window did not come back where it was left";
    ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(WindowState, QuitWhileMaximizedKeepsTheSizeFromBeforeAndMaximizesAgain) {
    VARNOK_E2E_SKIP_ON_WAYLAND("the compositor has no maximized state to set or see");
    std::string id;
    ASSERT_NO_FATAL_FAILURE(start(id));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(m_session->wait_report_step("loaded", kWait));
    ASSERT_NO_FATAL_FAILURE(tool({"xdotool", "windowsize", id, "1100", "720"}));
    ASSERT_TRUE(
        wait_geometry(id, "1100x720", [](const Geometry& g) { return g.width == 1100 && g.height == 720; }));
    ASSERT_NO_FATAL_FAILURE(tool({"wmctrl", "-i", "-r", id, "-b", "add,maximized_vert,maximized_horz"}));
    auto big =
        wait_geometry(id, "wider than 1100, maximized", [](const Geometry& g) { return g.width > 1100; });
    ASSERT_TRUE(big && big->width > 1100) << "the window manager did not maximize the window";
    ASSERT_NO_FATAL_FAILURE(quit());

    auto record = saved()["main"];
    EXPECT_EQ(record["maximized"], true);
    EXPECT_EQ(record["width"], 1100);
    EXPECT_EQ(record["height"], 720);

    ASSERT_NO_FATAL_FAILURE(start(id));
    ASSERT_FALSE(id.empty());
    poll("window " + id + " maximized in both directions",
         [&](std::string& seen) { return maximized(id, seen); });
    std::string state;
    EXPECT_TRUE(maximized(id, state));
    ASSERT_NO_FATAL_FAILURE(quit());
}

// A Wayland window can neither be placed nor tell where it is: the saved position stays as it was,
// while the size and full screen come back and a new size is saved.
TEST_F(WindowState, UnderWaylandThePositionIsKeptWhileSizeAndFullScreenComeBack) {
    if (!on_wayland())
        GTEST_SKIP() << "a Wayland case; the tests above hold the geometry under X11";
    auto write_record = [&](bool fullscreen) {
        std::filesystem::create_directories(state_file().parent_path());
        std::ofstream(state_file()) << json{{"main",
                                             {{"width", 1000},
                                              {"height", 700},
                                              {"x", 130},
                                              {"y", 90},
                                              {"prev_x", 120},
                                              {"prev_y", 80},
                                              {"maximized", false},
                                              {"visible", true},
                                              {"decorated", true},
                                              {"fullscreen", fullscreen}}}};
    };
    auto wait_size = [&](const std::string& id, std::pair<int, int> size) {
        std::optional<std::pair<int, int>> last;
        std::ostringstream expected;
        expected << "window " << id << " " << size.first << "x" << size.second;
        poll(expected.str(), [&](std::string& seen) {
            last = m_session->window_size(id);
            seen = last ? std::to_string(last->first) + "x" + std::to_string(last->second) : "no such window";
            return last == size;
        });
        return last;
    };

    write_record(false);
    std::string id;
    ASSERT_NO_FATAL_FAILURE(start(id));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(m_session->wait_report_step("loaded", kWait));
    EXPECT_EQ(wait_size(id, {1000, 700}), std::make_pair(1000, 700)) << "the saved size did not come back";
    ASSERT_TRUE(m_session->resize_window(id, 1100, 720));
    ASSERT_EQ(wait_size(id, {1100, 720}), std::make_pair(1100, 720));
    ASSERT_NO_FATAL_FAILURE(quit());
    auto record = saved()["main"];
    EXPECT_EQ(record["width"], 1100);
    EXPECT_EQ(record["height"], 720);
    EXPECT_EQ(record["x"], 130) << record;
    EXPECT_EQ(record["y"], 90) << record;
    EXPECT_EQ(record["prev_x"], 120) << record;

    write_record(true);
    ASSERT_NO_FATAL_FAILURE(start(id));
    ASSERT_FALSE(id.empty());
    bool fullscreen = poll("window " + id + " full screen", [&](std::string& seen) {
        bool shown = m_session->window_fullscreen(id);
        seen = shown ? "full screen" : "not full screen";
        return shown;
    });
    EXPECT_TRUE(fullscreen) << "the window did not come back full screen";
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(saved()["main"]["fullscreen"], true);
    EXPECT_EQ(saved()["main"]["x"], 130);
}

} // namespace
} // namespace varnok::e2e
