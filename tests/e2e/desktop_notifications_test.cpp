// Notifications where the desktop has org.gtk.Notifications, as GNOME does: the program posts there
// under its application id, and a click comes back through org.freedesktop.Application with the
// desktop's token, which the window brought back carries.

#include "e2e_fixture.h"
#include "e2e_peers.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnok::e2e {
namespace {

using testing::Json;
using testing::PeerProcess;

const std::string kTitle = "Varnok";

// The fixture has the page's three notifications posted before a test body runs, so a test starts
// from a fixed state: three posts recorded and the window still open.
class DesktopNotificationsE2eTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionOptions options;
        options.dashboard = pages_dir() / "notifications";
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        ASSERT_NO_FATAL_FAILURE(open_session(options));
        // Both peers are started before the program, so it meets them on the session bus from its
        // first moment.
        m_server = testing::start_session_peer(
            *m_session, {testing::peer_program("varnok-test-notification-server"), "--gtk", "--markup"});
        ASSERT_TRUE(m_server);
        // A panel that shows tray icons, so that closing hides the window.
        m_tray_host = testing::start_tray_host(*m_session);
        ASSERT_TRUE(m_tray_host);
        ASSERT_NO_FATAL_FAILURE(start_program());
        // A test closes the window later, and this wait makes sure the tray is in use by then.
        ASSERT_TRUE(m_tray_host->wait_event("registered", 90s));
        ASSERT_TRUE(m_session->wait_report_step("listening"));
        // Each step's report is paired with one server event, which keeps m_notified in the order
        // of the steps: index 0 is "first", 2 is "third".
        for (const char* step : {"first", "second", "third"}) {
            auto line = m_session->wait_report_step(step);
            ASSERT_TRUE(line);
            ASSERT_EQ((*line)["ok"], true) << line->dump();
            auto notify = m_server->wait_event("gtk-notify");
            ASSERT_TRUE(notify);
            m_notified.push_back(*notify);
        }
    }

    std::unique_ptr<PeerProcess> m_server, m_tray_host;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests index 0 to 2 without
    // checking the size.
    std::vector<Json> m_notified;
};

TEST_F(DesktopNotificationsE2eTest, PostsGoToTheDesktopAndAClickBringsTheWindowBackWithTheToken) {
    const Json& first = m_notified[0];
    EXPECT_EQ(first["app_id"], "net.varnok.desktop");
    // Title and body are compared as GVariant text, quotes included. A string is printed in single
    // quotes unless it contains one, as the body does with 'x'; then double quotes enclose it and
    // inner ones are escaped.
    EXPECT_EQ(first["notification"]["title"], "'Hello world'");
    // That server shows text: nothing is escaped for it.
    EXPECT_EQ(first["notification"]["body"], R"("<b>Tom & \"Jerry\"</b> 'x'")");
    EXPECT_EQ(first["notification"]["default-action"], "'app.notification-clicked'");
    EXPECT_EQ(m_notified[1]["id"], first["id"]) << "the same notification id replaces the first";
    EXPECT_EQ(m_notified[1]["notification"]["title"], "'Second'");
    EXPECT_NE(m_notified[2]["id"], first["id"]);
    EXPECT_TRUE(m_server->events("notify").empty()) << "posted to the other server as well";

    auto window = m_session->wait_window(kTitle);
    ASSERT_TRUE(window);
    ASSERT_TRUE(testing::request_close(*m_session, *window));
    // Without this wait, the later wait_window could succeed on the window that has not yet gone.
    ASSERT_TRUE(testing::wait_window_hidden(*m_session, kTitle));

    Json reply = m_server->request(
        {{"cmd", "gtk-click"}, {"id", m_notified[2]["id"]}, {"token", "gnome-shell-token-7"}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // The is_object check comes first because value() throws on JSON that is not an object.
    EXPECT_TRUE(m_session->wait_report([](const nlohmann::json& line) {
        return line.is_object() && line.value("step", "") == "event" &&
               line.value("payload", "") == "/pishkhan/x?y=1#z";
    }));
    auto shown = m_session->wait_window(kTitle);
    ASSERT_TRUE(shown) << "the click did not bring the window back";
    if (!on_wayland()) {
        std::string startup_id;
        // The property may be set after the window shows, so it is read up to 100 times, 100 ms
        // apart.
        for (int i = 0; i < 100 && startup_id.find("gnome-shell-token-7") == std::string::npos; ++i) {
            startup_id = m_session->run({"xprop", "-id", *shown, "_NET_STARTUP_ID"}).output;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(startup_id, "_NET_STARTUP_ID(UTF8_STRING) = \"gnome-shell-token-7\"\n");
    }
}

} // namespace
} // namespace varnok::e2e
