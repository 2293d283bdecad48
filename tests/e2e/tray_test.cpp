// The tray of the real program as a panel drives it: a StatusNotifierWatcher and host on the session
// bus reads the menu, clicks its items and activates the icon, with a window manager for closing.

#include "e2e_fixture.h"
#include "e2e_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnok::e2e {
namespace {

using testing::Json;
using testing::PeerProcess;

const std::string kTitle = "Varnok";
const std::string kOpen = "باز کردن ورنوک";
const std::string kCheckUpdate = "بررسی به\u200cروزرسانی";
const std::string kBackground = "اجرای پس\u200cزمینه";
const std::string kQuit = "خروج کامل";

class TrayE2eTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionOptions options;
        options.dashboard = pages_dir() / "tray-events";
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        ASSERT_NO_FATAL_FAILURE(open_session(options));
        m_host = testing::start_tray_host(*m_session);
        ASSERT_TRUE(m_host);
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_TRUE(m_host->wait_event("registered", 90s));
        ASSERT_TRUE(m_session->wait_report_step("listening"));
        auto window = m_session->wait_window(kTitle);
        ASSERT_TRUE(window);
        m_window = *window;
    }

    // The menu as the host reads it; the menu may come on the bus a moment after the item.
    Json layout() {
        Json reply;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        do {
            reply = m_host->request({{"cmd", "layout"}});
            if (reply["ok"] == true && reply["value"].size() == 4)
                return reply["value"];
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "no menu: " << reply.dump();
        return Json::array();
    }

    int mark() {
        for (auto& item : layout())
            if (item.value("label", "") == kBackground)
                return item.value("toggle-state", -1);
        return -1;
    }

    bool wait_mark(int state) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (mark() == state)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::optional<Json> wait_settings(bool background) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto settings = testing::read_settings(*m_session);
            if (settings && settings->value("backgroundEnabled", !background) == background)
                return settings;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    void click(const std::string& label) {
        Json reply = m_host->request({{"cmd", "click"}, {"label", label}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }

    void close_into_background() {
        // The window shown now: under Wayland a window shown again is a new view with a new id.
        auto window = m_session->wait_window(kTitle);
        ASSERT_TRUE(window);
        ASSERT_TRUE(testing::request_close(*m_session, *window));
        ASSERT_TRUE(testing::wait_window_hidden(*m_session, kTitle));
        EXPECT_TRUE(m_session->program().running());
    }

    size_t page_loads() const {
        size_t loads = 0;
        for (auto& line : m_session->reports())
            loads += line.is_object() && line.value("step", "") == "loaded";
        return loads;
    }

    std::unique_ptr<PeerProcess> m_host;
    std::string m_window;
};

TEST_F(TrayE2eTest, FirstStartMarksBackgroundAndTheIconOrOpenBringsBackTheClosedWindow) {
    EXPECT_FALSE(testing::read_settings(*m_session)) << "a first start has no settings file";
    EXPECT_EQ(mark(), 1);
    // What a panel, and a screen reader reading it, gets: every item labelled, in order; only the check
    // item says it is one, with its state.
    std::vector<std::string> labels;
    for (auto& item : layout()) {
        labels.push_back(item.value("label", ""));
        EXPECT_EQ(item.value("toggle-type", ""), labels.back() == kBackground ? "checkmark" : "") << item;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{kOpen, kCheckUpdate, kBackground, kQuit}));

    ASSERT_NO_FATAL_FAILURE(close_into_background());
    ASSERT_EQ(m_host->request({{"cmd", "activate"}, {"x", 10}, {"y", 10}})["ok"], true);
    ASSERT_TRUE(m_session->wait_window(kTitle));
    // For a person to look at: the window back from the tray.
    if (const char* dir = std::getenv("VARNOK_E2E_SCREENSHOTS"))
        (void)m_session->screenshot(std::filesystem::path(dir) / "back-from-tray.png");

    ASSERT_NO_FATAL_FAILURE(close_into_background());
    ASSERT_NO_FATAL_FAILURE(click(kOpen));
    EXPECT_TRUE(m_session->wait_window(kTitle));
    EXPECT_EQ(page_loads(), 1u) << "the page is shown again, not reloaded";
}

TEST_F(TrayE2eTest, BackgroundItemTogglesTheFileAndTheMark) {
    ASSERT_NO_FATAL_FAILURE(click(kBackground));
    EXPECT_TRUE(wait_settings(false));
    EXPECT_TRUE(wait_mark(0));

    ASSERT_NO_FATAL_FAILURE(click(kBackground));
    EXPECT_TRUE(wait_settings(true));
    EXPECT_TRUE(wait_mark(1));

    // With background running off, closing the window ends the program.
    ASSERT_NO_FATAL_FAILURE(click(kBackground));
    ASSERT_TRUE(wait_settings(false));
    ASSERT_TRUE(testing::request_close(*m_session, m_window));
    EXPECT_EQ(m_session->wait_program_exit(60s), 0);
}

TEST_F(TrayE2eTest, CheckUpdateTellsThePageThenShowsTheWindow) {
    ASSERT_NO_FATAL_FAILURE(close_into_background());
    ASSERT_NO_FATAL_FAILURE(click(kCheckUpdate));
    auto event = m_session->wait_report_step("event");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "tray-check-update");
    EXPECT_TRUE((*event)["payload"].is_null());
    EXPECT_TRUE(m_session->wait_window(kTitle));
}

TEST_F(TrayE2eTest, QuitEndsTheProgramWithBackgroundOn) {
    ASSERT_EQ(mark(), 1);
    ASSERT_NO_FATAL_FAILURE(click(kQuit));
    EXPECT_EQ(m_session->wait_program_exit(60s), 0);
    EXPECT_TRUE(m_host->wait_event("unregistered"));
}

} // namespace
} // namespace varnok::e2e
