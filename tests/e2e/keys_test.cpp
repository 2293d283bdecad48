// The window's browser keys and its context menu, typed and clicked with xdotool: Ctrl+Q quits
// through the exit request (the window state is saved, the code is 0), Ctrl+R and F5 reload, the
// zoom keys and Ctrl+scroll zoom, and the menu holds only what works in one window.

#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTitle = "Varnok";

class KeysE2eTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionOptions options;
        options.dashboard = pages_dir() / "keys";
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        ASSERT_NO_FATAL_FAILURE(open_session(options));
        auto opened = m_session->install_stand_in_opener({"x-scheme-handler/https", "x-scheme-handler/http"});
        ASSERT_TRUE(opened) << opened.error();
        m_opened = *opened;
        ASSERT_NO_FATAL_FAILURE(start_program());
        auto window = m_session->wait_window(kTitle);
        ASSERT_TRUE(window);
        m_window = *window;
        auto loaded = m_session->wait_report_step("loaded");
        ASSERT_TRUE(loaded);
        m_first_width = (*loaded)["width"];
    }

    // Keys go to the focused window, as the user types them.
    void press(const std::string& keys) {
        auto result = m_session->press_keys(m_window, keys);
        ASSERT_EQ(result.exit_code, 0) << result.output;
    }

    std::vector<json> steps(const std::string& name) const { return m_session->report_steps(name); }

    // Waits until the page has reported `count` lines of the step.
    std::optional<json> wait_step_count(const std::string& name, size_t count) {
        auto line = m_session->wait_report([&](const json&) { return steps(name).size() >= count; }, 30s);
        if (!line)
            return std::nullopt;
        return steps(name).at(count - 1);
    }

    // The page's layout width once the zoom that `act` set is in. The zoom may change the layout more
    // than once; an address handed to the page afterwards goes the same way into the page's process,
    // so the page answers it with every change of the zoom in place.
    std::optional<int> width_after(const std::function<void()>& act) {
        const size_t before = steps("zoom").size();
        act();
        if (!wait_step_count("zoom", before + 1))
            return std::nullopt;
        const size_t probes = steps("probe").size();
        auto call =
            m_session->run({"gdbus", "call", "--session", "--dest", "net.varnok.desktop", "--object-path",
                            "/net/varnok/desktop", "--method", "org.freedesktop.Application.Open",
                            "['https://varnok.net/probe/" + std::to_string(probes + 1) + "']", "{}"});
        EXPECT_EQ(call.exit_code, 0) << call.output;
        auto probe = wait_step_count("probe", probes + 1);
        if (!probe)
            return std::nullopt;
        return (*probe)["width"].get<int>();
    }

    std::string m_window;
    int m_first_width = 0;
    fs::path m_opened; // what the desktop's handler for web addresses was asked to open
};

TEST_F(KeysE2eTest, CtrlRAndF5ReloadThePage) {
    press("ctrl+r");
    auto second = wait_step_count("loaded", 2);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["loads"], 2);
    press("F5");
    auto third = wait_step_count("loaded", 3);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)["loads"], 3);
}

TEST_F(KeysE2eTest, ZoomKeysAndCtrlScrollScaleThePage) {
    auto zoomed_in = width_after([&] { press("ctrl+equal"); });
    ASSERT_TRUE(zoomed_in);
    EXPECT_LT(*zoomed_in, m_first_width);
    auto reset = width_after([&] { press("ctrl+0"); });
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, m_first_width);
    auto zoomed_out = width_after([&] { press("ctrl+minus"); });
    ASSERT_TRUE(zoomed_out);
    EXPECT_GT(*zoomed_out, m_first_width);
    ASSERT_TRUE(width_after([&] { press("ctrl+0"); }));

    // A wheel notch up with Ctrl held zooms in, as the key does.
    VARNOK_E2E_SKIP_ON_WAYLAND("no pointer can be moved into a Wayland client from outside");
    auto scrolled = width_after([&] {
        auto active = m_session->activate_window(m_window);
        ASSERT_TRUE(active) << active.error();
        auto result = m_session->run({"xdotool", "mousemove", "--window", m_window, "200", "200", "keydown",
                                      "ctrl", "click", "4", "keyup", "ctrl"});
        ASSERT_EQ(result.exit_code, 0) << result.output;
    });
    ASSERT_TRUE(scrolled);
    EXPECT_EQ(*scrolled, *zoomed_in);
}

TEST_F(KeysE2eTest, CtrlQQuitsThroughTheExitRequest) {
    const fs::path state = m_session->data_home() / "net.varnok.desktop" / ".window-state.json";
    ASSERT_FALSE(fs::exists(state));
    press("ctrl+q");
    EXPECT_EQ(m_session->wait_program_exit(60s), 0);
    EXPECT_TRUE(fs::exists(state)) << "the services' exit handling saved the window state";
}

// "Open Link" is the first entry of a link's menu; it follows the link rules as a click does.
TEST_F(KeysE2eTest, OpenLinkFromTheMenuFollowsTheLinkRules) {
    VARNOK_E2E_SKIP_ON_WAYLAND("no pointer can be moved into a Wayland client from outside");
    auto loaded = m_session->wait_report_step("loaded");
    ASSERT_TRUE(loaded);
    // The keys go to the menu once it is shown (it takes the keyboard as it opens), in order: Down
    // selects the first entry, Return takes it, and the menu closes.
    auto open_from_menu = [&](const json& at, const std::string& shot) {
        auto result =
            m_session->run({"xdotool", "mousemove", "--window", m_window, std::to_string(at[0].get<int>()),
                            std::to_string(at[1].get<int>()), "click", "3"});
        ASSERT_EQ(result.exit_code, 0) << result.output;
        ASSERT_TRUE(m_session->wait_menu(true)) << "no context menu opened";
        if (const char* dir = std::getenv("VARNOK_E2E_SCREENSHOTS"))
            (void)m_session->screenshot(fs::path(dir) / shot);
        result = m_session->run({"xdotool", "key", "Down", "key", "Return"});
        ASSERT_EQ(result.exit_code, 0) << result.output;
        ASSERT_TRUE(m_session->wait_menu(false)) << "the context menu stayed open";
    };

    // An outside address goes to the desktop's handler; the window stays where it is.
    ASSERT_NO_FATAL_FAILURE(open_from_menu((*loaded)["outside"], "menu-outside-link.png"));
    auto opened_outside = [&] {
        std::ifstream file(m_opened);
        std::string line;
        return std::getline(file, line) && line == "https://example.com/page";
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!opened_outside() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(opened_outside());

    // A path of the dashboard loads in the window.
    ASSERT_NO_FATAL_FAILURE(open_from_menu((*loaded)["inside"], "menu-inside-link.png"));
    auto moved = wait_step_count("loaded", 2);
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["path"], "/pishkhan/other");
    EXPECT_EQ(steps("loaded").size(), 2u);
}

} // namespace
} // namespace varnok::e2e
