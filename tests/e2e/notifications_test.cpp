// Notifications of the real program: the page posts through "show-native-notification", a
// notification server on the session bus records them and clicks them.

#include "e2e_fixture.h"
#include "e2e_peers.h"

#include <gtest/gtest.h>

namespace varnok::e2e {
namespace {

using testing::Json;
using testing::PeerProcess;

const std::string kTitle = "Varnok";

class NotificationsE2eTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionOptions options;
        options.dashboard = pages_dir() / "notifications";
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        ASSERT_NO_FATAL_FAILURE(open_session(options));
        m_server = testing::start_session_peer(
            *m_session, {testing::peer_program("varnok-test-notification-server"), "--markup"});
        ASSERT_TRUE(m_server);
        // A panel that shows tray icons, so that closing hides the window.
        m_tray_host = testing::start_tray_host(*m_session);
        ASSERT_TRUE(m_tray_host);
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_TRUE(m_tray_host->wait_event("registered", 90s));
        // The page posts three notifications, then says it is done.
        ASSERT_TRUE(m_session->wait_report_step("listening"));
        for (const char* step : {"first", "second", "third"}) {
            auto line = m_session->wait_report_step(step);
            ASSERT_TRUE(line);
            ASSERT_EQ((*line)["ok"], true) << line->dump();
            auto notify = m_server->wait_event("notify");
            ASSERT_TRUE(notify);
            m_notified.push_back(*notify);
        }
    }

    // `token`: the activation token the server sends just before the click.
    void invoke(const Json& notification, const std::string& action, const std::string& token = "") {
        Json command = {{"cmd", "invoke"}, {"id", notification["id"]}, {"action", action}};
        if (!token.empty())
            command["token"] = token;
        ASSERT_EQ(m_server->request(command)["ok"], true);
    }

    std::optional<nlohmann::json> wait_link(const std::string& path) {
        return m_session->wait_report([&](const nlohmann::json& line) {
            return line.is_object() && line.value("step", "") == "event" && line.value("payload", "") == path;
        });
    }

    std::unique_ptr<PeerProcess> m_server, m_tray_host;
    std::vector<Json> m_notified;
};

TEST_F(NotificationsE2eTest, PostsReachTheServerCleanedEscapedAndReplaced) {
    const Json& first = m_notified[0];
    EXPECT_EQ(first["app_name"], "Varnok");
    EXPECT_EQ(first["replaces_id"], 0);
    EXPECT_EQ(first["summary"], "Hello world");
    // The server reads markup, so the page's text is escaped to show as text.
    EXPECT_EQ(first["body"], "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;x&#39;");
    EXPECT_EQ(first["actions"][0], "default");
    EXPECT_EQ(first["expire_timeout"], -1);

    const Json& second = m_notified[1];
    EXPECT_EQ(second["replaces_id"], first["id"]) << "the same notification id replaces the first";
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["summary"], "Second");

    const Json& third = m_notified[2];
    EXPECT_EQ(third["replaces_id"], 0);
    EXPECT_NE(third["id"], first["id"]);
}

TEST_F(NotificationsE2eTest, AClickShowsTheHiddenWindowAndDeliversThePath) {
    auto window = m_session->wait_window(kTitle);
    ASSERT_TRUE(window);
    ASSERT_TRUE(testing::request_close(*m_session, *window));
    ASSERT_TRUE(testing::wait_window_hidden(*m_session, kTitle));

    // An action button does nothing; the click on the body delivers the stored path.
    ASSERT_NO_FATAL_FAILURE(invoke(m_notified[2], "snooze"));
    ASSERT_NO_FATAL_FAILURE(invoke(m_notified[2], "default"));
    EXPECT_TRUE(wait_link("/pishkhan/x?y=1#z"));
    EXPECT_TRUE(m_session->wait_window(kTitle));

    // The replacing notification carries its own link, which another site's address turned into the
    // fallback path.
    ASSERT_NO_FATAL_FAILURE(invoke(m_notified[1], "default"));
    EXPECT_TRUE(wait_link("/pishkhan/notifications"));
    size_t events = 0;
    for (auto& line : m_session->reports())
        events += line.is_object() && line.value("step", "") == "event";
    EXPECT_EQ(events, 2u);
}

// The server's activation token comes with the click; the window brought forward presents itself
// with it (X11 keeps it as the window's startup id, which the compositor reads under Wayland).
TEST_F(NotificationsE2eTest, AClickWithAnActivationTokenBringsTheWindowForwardWithIt) {
    auto window = m_session->wait_window(kTitle);
    ASSERT_TRUE(window);
    ASSERT_TRUE(testing::request_close(*m_session, *window));
    ASSERT_TRUE(testing::wait_window_hidden(*m_session, kTitle));

    // A token with an action button is not used: that click brings nothing forward.
    ASSERT_NO_FATAL_FAILURE(invoke(m_notified[2], "snooze", "varnok-token-of-a-button"));
    ASSERT_NO_FATAL_FAILURE(invoke(m_notified[2], "default", "varnok-token-1"));
    EXPECT_TRUE(wait_link("/pishkhan/x?y=1#z"));
    auto shown = m_session->wait_window(kTitle);
    ASSERT_TRUE(shown);
    if (!on_wayland()) {
        std::string startup_id;
        for (int i = 0; i < 100 && startup_id.find("varnok-token-1") == std::string::npos; ++i) {
            startup_id = m_session->run({"xprop", "-id", *shown, "_NET_STARTUP_ID"}).output;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(startup_id, "_NET_STARTUP_ID(UTF8_STRING) = \"varnok-token-1\"\n");
    }
}

// A server that never answers holds the page's post only: other calls are answered meanwhile, and the
// post gets the error once the service stops waiting.
TEST(NotificationsHungServerE2eTest, OtherCallsAreAnsweredWhileAPostWaits) {
    SessionOptions options;
    options.dashboard = pages_dir() / "notifications-hung";
    options.pages = pages_dir() / "shared";
    Session session(options);
    ASSERT_TRUE(session.ok()) << session.error();
    auto server = testing::start_session_peer(
        session, {testing::peer_program("varnok-test-notification-server"), "--hang"});
    ASSERT_TRUE(server);
    auto started = session.start_program();
    ASSERT_TRUE(started) << started.error();

    auto meanwhile = session.wait_report_step("meanwhile");
    ASSERT_TRUE(meanwhile) << session.program_log();
    EXPECT_EQ(*meanwhile,
              nlohmann::json::parse(
                  R"({"step":"meanwhile","pending":true,"product":"Varnok","settings":"boolean"})"));
    auto post = session.wait_report_step("post");
    ASSERT_TRUE(post) << session.program_log();
    EXPECT_EQ(*post, nlohmann::json::parse(R"({"step":"post","ok":false,
        "error":"نمایش اعلان ممکن نشد: the notification server did not answer within 4 seconds"})"));
}

// The dashboard hidden in the tray keeps living: its timer fires, it reaches the network and posts a
// notification, and a click on that brings the window back with the path for its listener.
TEST(NotificationsHiddenPageE2eTest, AHiddenPagePostsFromATimerAndTheClickShowsIt) {
    SessionOptions options;
    options.dashboard = pages_dir() / "notifications-hidden";
    options.pages = pages_dir() / "shared";
    options.window_manager = true;
    Session session(options);
    ASSERT_TRUE(session.ok()) << session.error();
    auto server =
        testing::start_session_peer(session, {testing::peer_program("varnok-test-notification-server")});
    ASSERT_TRUE(server);
    // A panel that shows tray icons, so that closing hides the window.
    auto tray_host = testing::start_tray_host(session);
    ASSERT_TRUE(tray_host);
    auto started = session.start_program();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(tray_host->wait_event("registered", 90s));
    ASSERT_TRUE(session.wait_report_step("listening")) << session.program_log();
    auto window = session.wait_window(kTitle);
    ASSERT_TRUE(window);
    ASSERT_TRUE(testing::request_close(session, *window));
    ASSERT_TRUE(testing::wait_window_hidden(session, kTitle));

    auto timer = session.wait_report_step("timer", 60s);
    ASSERT_TRUE(timer) << session.program_log();
    EXPECT_GE((*timer)["waited"].get<int>(), 4000);
    EXPECT_EQ((*timer)["hidden"], true);
    auto posted = session.wait_report_step("posted");
    ASSERT_TRUE(posted) << session.program_log();
    ASSERT_EQ((*posted)["ok"], true) << posted->dump();
    auto notify = server->wait_event("notify");
    ASSERT_TRUE(notify);
    EXPECT_EQ((*notify)["summary"], "Later");
    EXPECT_FALSE(testing::window_visible(session, kTitle)) << "posting alone does not show the window";

    ASSERT_EQ(server->request({{"cmd", "invoke"}, {"id", (*notify)["id"]}, {"action", "default"}})["ok"],
              true);
    EXPECT_TRUE(session.wait_report([](const nlohmann::json& line) {
        return line.is_object() && line.value("step", "") == "event" &&
               line.value("payload", "") == "/pishkhan/tasks/12";
    })) << session.program_log();
    EXPECT_TRUE(session.wait_window(kTitle));
}

} // namespace
} // namespace varnok::e2e
