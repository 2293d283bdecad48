// The program among the desktop's own: the colour scheme the settings portal publishes (the real
// xdg-desktop-portal with its GTK backend, fed by GSettings as GNOME's settings panel feeds it), its
// pages read and pressed over AT-SPI as a screen reader does, a close without any tray host, and
// spelling suggestions in the page's text fields.

#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kTitle = "Varnok";
const std::string kRetry = "تلاش دوباره";

void save_screenshot(const Session& session, const std::string& name) {
    // For a person to look at.
    if (const char* dir = std::getenv("VARNOK_E2E_SCREENSHOTS"))
        (void)session.screenshot(fs::path(dir) / name);
}

class DesktopCitizen : public SessionTest {
  protected:
    // `accessible`: the program exposes its tree on the accessibility bus, which the sessions
    // otherwise keep from starting.
    void open(const std::string& page, bool server = true, bool accessible = false) {
        SessionOptions options;
        if (accessible)
            options.extra_env["NO_AT_BRIDGE"] = "0";
        options.dashboard = pages_dir() / page;
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        options.start_server = server;
        ASSERT_NO_FATAL_FAILURE(open_session(options));
    }

    // The desktop's colour scheme as GNOME's settings panel sets it; the portal, started by the bus
    // on the first call, publishes it.
    void set_color_scheme(const std::string& scheme) {
        if (!m_portal_ready) {
            // Services the bus starts get the session's display and folders, and the desktop's name
            // that makes the portal pick its GTK backend.
            for (auto args : {std::vector<std::string>{"dbus-update-activation-environment", "--all"},
                              std::vector<std::string>{"dbus-update-activation-environment",
                                                       "XDG_CURRENT_DESKTOP=GNOME"}}) {
                auto updated = m_session->run(args);
                ASSERT_EQ(updated.exit_code, 0) << updated.output;
            }
            m_portal_ready = true;
        }
        auto set =
            m_session->run({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme", scheme});
        ASSERT_EQ(set.exit_code, 0) << set.output;
        const std::string value = scheme == "prefer-dark"    ? "uint32 1"
                                  : scheme == "prefer-light" ? "uint32 2"
                                                             : "uint32 0";
        std::string seen;
        for (int i = 0; i < 300; ++i) {
            auto read = m_session->run(
                {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                 "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.portal.Settings.Read",
                 "org.freedesktop.appearance", "color-scheme"},
                60s);
            seen = read.output;
            if (seen.find(value) != std::string::npos)
                return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the settings portal does not publish " << scheme << ": " << seen;
    }

    // Waits for the page's report of the scheme after the `count` reports before it.
    std::optional<bool> scheme_report(size_t count) {
        for (int i = 0; i < 600; ++i) {
            auto reports = m_session->report_steps("scheme");
            if (reports.size() > count)
                return reports[count].value("dark", false);
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Waits until the page's latest report says `dark`.
    bool wait_dark(bool dark) {
        for (int i = 0; i < 600; ++i) {
            auto reports = m_session->report_steps("scheme");
            if (!reports.empty() && reports.back().value("dark", !dark) == dark)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The probe's JSON answer; nothing when it did not find what it was asked for.
    std::optional<json> atspi(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> argv{"/usr/bin/python3", VARNOK_E2E_ATSPI_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = m_session->run(argv, 90s);
        if (output)
            *output = ran.output;
        if (ran.exit_code != 0)
            return std::nullopt;
        auto line =
            ran.output.substr(ran.output.rfind('{') == std::string::npos ? 0 : ran.output.rfind("\n{") + 1);
        auto parsed = json::parse(line, nullptr, false);
        if (parsed.is_discarded())
            return std::nullopt;
        return parsed;
    }

    // A local page read as a screen reader reads it, then its retry pressed through AT-SPI.
    void read_and_press(const std::string& heading) {
        std::string output;
        auto page = atspi({"page", kTitle}, &output);
        ASSERT_TRUE(page) << output;
        EXPECT_EQ((*page)["frame"], kTitle) << "the frame is named by the window's title";
        EXPECT_EQ((*page)["headings"], json::array({heading})) << *page;
        EXPECT_EQ((*page)["buttons"], json::array({kRetry})) << *page;
        EXPECT_EQ((*page)["documents"], json::array({heading})) << "the document is named by its title";
        auto pressed = atspi({"press", kTitle, kRetry}, &output);
        ASSERT_TRUE(pressed) << output;
    }

    std::string x11_window_state(const std::string& id) {
        auto state = m_session->run({"xprop", "-id", id, "WM_STATE"});
        return state.output;
    }

    bool m_portal_ready = false;
};

TEST_F(DesktopCitizen, ThePageFollowsTheDesktopsColourScheme) {
    ASSERT_NO_FATAL_FAILURE(open("color-scheme"));
    // Read at start: the page is dark from its first report on.
    ASSERT_NO_FATAL_FAILURE(set_color_scheme("prefer-dark"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(wait_dark(true)) << m_session->program_log();
    ASSERT_TRUE(m_session->wait_window(kTitle));
    save_screenshot(*m_session, "dark-dashboard.png");

    // Followed while running, both ways.
    ASSERT_NO_FATAL_FAILURE(set_color_scheme("default"));
    EXPECT_TRUE(wait_dark(false)) << "no preference: GTK's own light theme";
    ASSERT_NO_FATAL_FAILURE(set_color_scheme("prefer-dark"));
    EXPECT_TRUE(wait_dark(true));
    ASSERT_NO_FATAL_FAILURE(set_color_scheme("prefer-light"));
    EXPECT_TRUE(wait_dark(false));
}

TEST_F(DesktopCitizen, TheOfflinePageIsDarkAndReadAndRetriedThroughAtSpi) {
    ASSERT_NO_FATAL_FAILURE(open("offline", false, true));
    ASSERT_NO_FATAL_FAILURE(set_color_scheme("prefer-dark"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(m_session->wait_window(kTitle));
    std::string output;
    ASSERT_TRUE(atspi({"page", kTitle}, &output)) << output;
    save_screenshot(*m_session, "dark-offline-page.png");

    ASSERT_TRUE(m_session->start_server({3000, pages_dir() / "offline", pages_dir() / "shared", {}}));
    ASSERT_NO_FATAL_FAILURE(read_and_press("پیشخوان باز نشد"));
    auto loaded = m_session->wait_report_step("loaded", 60s);
    ASSERT_TRUE(loaded) << "pressing the retry button over AT-SPI did not bring the dashboard";
    EXPECT_EQ((*loaded)["href"], "http://localhost:3000/pishkhan");
}

TEST_F(DesktopCitizen, TheStoppedPageIsReadAndRetriedThroughAtSpi) {
    ASSERT_NO_FATAL_FAILURE(open("crash", true, true));
    ASSERT_NO_FATAL_FAILURE(start_program());
    for (size_t ends = 1; ends <= 2; ++ends) {
        for (int i = 0; i < 600 && m_session->report_steps("ready").size() < ends; ++i)
            std::this_thread::sleep_for(100ms);
        ASSERT_EQ(m_session->report_steps("ready").size(), ends) << "the dashboard did not load";
        auto pids = web_processes_of(m_session->program().pid());
        ASSERT_FALSE(pids.empty()) << "no web process of the program";
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
    }
    ASSERT_NO_FATAL_FAILURE(read_and_press("پیشخوان متوقف شد"));
    for (int i = 0; i < 600 && m_session->report_steps("ready").size() < 3; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_session->report_steps("ready").size(), 3u) << "pressing retry did not load the dashboard";
}

TEST_F(DesktopCitizen, WithoutATrayHostACloseMinimizesTheWindowAndActivateBringsItBack) {
    ASSERT_NO_FATAL_FAILURE(open("plain"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(m_session->wait_report_step("loaded"));
    auto id = m_session->wait_window(kTitle);
    ASSERT_TRUE(id);
    // Background running is on at a first start, and no StatusNotifierWatcher is on the bus.
    ASSERT_TRUE(m_session->close_window(*id));
    if (on_wayland()) {
        // The compositor has no minimized state to show (sway keeps the window in place): what
        // counts is that the window is still there for the user, not hidden. No answer of the program
        // shows that it has handled the close (it takes no size the compositor asks for after it), so
        // this waits a fixed time.
        std::this_thread::sleep_for(3s);
        EXPECT_FALSE(m_session->windows(kTitle, false).empty()) << "the window is no longer listed";
    } else {
        std::string state;
        for (int i = 0; i < 300 && state.find("Iconic") == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            state = x11_window_state(*id);
        }
        EXPECT_NE(state.find("window state: Iconic"), std::string::npos) << state;
        save_screenshot(*m_session, "minimized-window.png");
    }
    EXPECT_TRUE(m_session->program().running());

    auto activate =
        m_session->run({"gdbus", "call", "--session", "--dest", "net.varnok.desktop", "--object-path",
                        "/net/varnok/desktop", "--method", "org.freedesktop.Application.Activate", "{}"});
    ASSERT_EQ(activate.exit_code, 0) << activate.output;
    if (!on_wayland()) {
        std::string state;
        for (int i = 0; i < 300 && state.find("Normal") == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            state = x11_window_state(*id);
        }
        EXPECT_NE(state.find("window state: Normal"), std::string::npos) << state;
    }
    EXPECT_TRUE(m_session->wait_window(kTitle, 30s));
    EXPECT_EQ(m_session->report_steps("loaded").size(), 1u) << "the page kept running, not reloaded";
}

TEST_F(DesktopCitizen, AMisspeltWordsContextMenuOffersSuggestions) {
    VARNOK_E2E_SKIP_ON_WAYLAND("the pointer is moved and clicked with xdotool");
    ASSERT_NO_FATAL_FAILURE(open("spelling", true, true));
    ASSERT_NO_FATAL_FAILURE(start_program());
    auto field = m_session->wait_report_step("field");
    ASSERT_TRUE(field);
    auto id = m_session->wait_window(kTitle);
    ASSERT_TRUE(id);
    ASSERT_TRUE(m_session->activate_window(*id));
    ASSERT_EQ(m_session->run({"xdotool", "type", "--delay", "30", "helo "}).exit_code, 0);
    // On the word: a right click selects it and asks for the menu.
    const int x = int((*field)["left"].get<double>()) + 40;
    const int y = int((*field)["top"].get<double>()) + 35;
    std::optional<json> menu;
    std::string output;
    auto offers = [](const json& menu) {
        const auto& items = menu["items"];
        return std::find(items.begin(), items.end(), json("hello")) != items.end();
    };
    // The word is checked a moment after it is typed: a click before that finds no misspelling to
    // select, and its menu is the plain one.
    for (int i = 0; i < 5 && !(menu && offers(*menu)); ++i) {
        if (menu)
            m_session->run({"xdotool", "key", "Escape"});
        m_session->run(
            {"xdotool", "mousemove", "--window", *id, std::to_string(x), std::to_string(y), "click", "3"});
        menu = atspi({"menu"}, &output);
    }
    ASSERT_TRUE(menu) << "no context menu: " << output;
    save_screenshot(*m_session, "spelling-menu.png");
    const auto& items = (*menu)["items"];
    EXPECT_NE(std::find(items.begin(), items.end(), json("hello")), items.end()) << items;
    m_session->run({"xdotool", "key", "Escape"});
}

} // namespace
} // namespace varnok::e2e
