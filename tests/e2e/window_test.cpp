// The real window: the page bridge and its access list, the service page scripts, page events, quit,
// the window's geometry, and the offline page.

#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnok::e2e {
namespace {

using nlohmann::json;

// Runs the program against small folders of test pages and checks what each page reports back
// about its calls. A test first picks its folder through the options, then start opens the session
// and launches the program, and step waits for the page's report under a given step name. Most
// checks compare a report with the exact JSON or refusal text. The window tests also question the
// window from outside with X tools. The helpers share m_session, so start has to come before step.
SessionOptions on_page(const std::string& name, bool window_manager = false) {
    SessionOptions options;
    options.dashboard = pages_dir() / name;
    options.pages = pages_dir() / "shared";
    options.window_manager = window_manager;
    return options;
}

// Builds the whole error value, so any change of wording fails the comparison: refused("listen")
// is the JSON string "Command listen not allowed by ACL".
json refused(const std::string& command) {
    return "Command " + command + " not allowed by ACL";
}

class WindowTest : public SessionTest {
  protected:
    // A failed ASSERT only returns from the function it stands in. Callers therefore wrap start in
    // ASSERT_NO_FATAL_FAILURE too, or the test would run on without a program.
    void start(SessionOptions options) {
        ASSERT_NO_FATAL_FAILURE(open_session(std::move(options)));
        ASSERT_NO_FATAL_FAILURE(start_program());
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing
    // report is recorded as a failure and comes back as null JSON. Indexing that null yields null
    // again, so a caller's comparison fails instead of crashing.
    json step(const std::string& name) {
        auto line = m_session->wait_report_step(name);
        EXPECT_TRUE(line) << "no report for " << name << "\nprogram log:\n" << m_session->program_log();
        return line.value_or(json());
    }
};

TEST_F(WindowTest, DesktopContextIsAnsweredAndOtherOriginsAreRefused) {
    SessionOptions options = on_page("context");
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_TRUE(m_session->start_server({8000, {}, pages_dir() / "shared", {}}));

    EXPECT_EQ(step("context"), json::parse(R"({"step":"context","ok":true,"value":{"productName":"Varnok",
        "version":"0.1.5","environment":"production","updateChannel":"stable","signingAvailable":false}})"));
    // Command names match by exact spelling: desktop_context is refused in the same words as a
    // name that is simply unknown.
    EXPECT_EQ(step("underscore")["error"], refused("desktop_context"));
    EXPECT_EQ(step("unknown")["error"], refused("dialog.ask"));
    // A byte body reaches the command; desktop-context reads no argument.
    EXPECT_EQ(step("raw")["value"]["productName"], "Varnok");
    auto bad = step("bad-args");
    EXPECT_FALSE(bad["ok"]);
    // With start position 0, rfind can only match at the very beginning, so this is a prefix test.
    // The text after the colon is left open.
    EXPECT_EQ(bad["error"].get<std::string>().rfind(
                  "invalid args `enabled` for command `\"set-background-enabled\"`: ", 0),
              0u)
        << bad;
    EXPECT_EQ(step("frozen")["value"],
              json::parse(R"({"same":true,"invoke":true,"frozen":true,"product":"Varnok"})"));

    // 127.0.0.1:3000 is another origin than localhost:3000; port 8000 is not in the access list.
    EXPECT_EQ(step("other-origin")["error"], refused("desktop-context"));
    EXPECT_EQ(step("api-origin")["error"], refused("desktop-context"));
    EXPECT_EQ(step("api-origin-listen")["error"], refused("listen"));
}

TEST_F(WindowTest, FramesHaveNoInterfaceAndCannotCallTheHandlerDirectly) {
    ASSERT_NO_FATAL_FAILURE(start(on_page("iframe")));
    // The frame reports its answers as text, not as JSON objects, so key order and spacing count
    // in this comparison.
    const std::string direct_refusal = R"({"ok":false,"value":"Command desktop-context not allowed by ACL"})";
    for (const char* frame : {"same-origin-frame", "cross-origin-frame"}) {
        auto line = step(frame);
        EXPECT_EQ(line["interface"], "undefined") << frame;
        // A null here means the frame got no direct answer to compare. The interface check above
        // applies in both cases.
        if (!line["direct"].is_null()) {
            EXPECT_EQ(line["direct"], direct_refusal) << frame;
            EXPECT_EQ(line["object"], R"({"ok":false,"value":"invalid page call"})") << frame;
        }
    }
}

// An outside page the dashboard went to watches every message its interface builds; a frame of that
// origin inside the dashboard then tries what it took on the handler.
TEST_F(WindowTest, OutsidePagesNeverSeeTheBridgeToken) {
    ASSERT_NO_FATAL_FAILURE(start(on_page("leak")));
    EXPECT_EQ(step("dashboard")["ok"], true);
    // The outside page keeps the interface and gets the same refusal for each kind of body.
    EXPECT_EQ(step("outside-json")["error"], refused("desktop-context"));
    EXPECT_EQ(step("outside-bytes")["error"], refused("desktop-context"));
    EXPECT_EQ(step("outside")["stolen"], "");
    auto frame = step("frame");
    // The answer is compared only when the frame reports a handler; a frame without one has
    // nothing to try.
    if (frame["handler"] == true) {
        EXPECT_EQ(frame["answer"],
                  R"({"ok":false,"value":"Command set-background-enabled not allowed by ACL"})");
    }
}

TEST_F(WindowTest, ByteBodiesReachTheCommandAsBytes) {
    ASSERT_NO_FATAL_FAILURE(start(on_page("bytes")));
    auto bytes = step("bytes");
    const std::string expected =
        "invalid args `enabled` for command `\"set-background-enabled\"`: command "
        "\"set-background-enabled\" expected a value for key enabled but the IPC call used "
        "a bytes payload";
    // Checked before the loop, since an empty or absent answers object would let the loop pass
    // without comparing anything.
    ASSERT_EQ(bytes["answers"].size(), 15u) << bytes;
    for (auto& [name, answer] : bytes["answers"].items()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(answer["ok"], false) << answer;
        EXPECT_EQ(answer["error"], expected);
    }
    EXPECT_EQ(step("json")["value"], json::parse(R"({"enabled":true})"));
}

TEST_F(WindowTest, ServicePageScriptsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start(on_page("services")));
    EXPECT_EQ(step("alert")["error"], refused("dialog.message"));
    EXPECT_EQ(step("confirm")["error"], refused("dialog.message"));
    EXPECT_EQ(step("notification")["error"], refused("notification.notify"));
    EXPECT_EQ(step("request-permission")["error"], refused("notification.request_permission"));
    // Read after the refused request: the permission is still the undecided "default", not
    // "denied".
    EXPECT_EQ(step("permission")["value"], "default");
    auto links = step("links");
    EXPECT_EQ(links["clicks"],
              json::parse(R"({"blank":true,"blankMeta":false,"blankMiddle":false,"plain":false,
        "plainCtrl":true,"insideShift":true,"mailCtrl":true,"ftpBlank":false})"));
    EXPECT_EQ(links["stayed"], true);
}

TEST_F(WindowTest, EmittedEventsReachListenersUntilUnlistened) {
    ASSERT_NO_FATAL_FAILURE(start(on_page("events")));
    auto events = step("events");
    // The payload mixes non-ASCII text, a closing script tag and both kinds of quotes, which would
    // break a script it was pasted into unescaped. The list must hold exactly this one event, so a
    // delivery after unlistening would show up as a second entry.
    EXPECT_EQ(events["pings"], json::parse(R"([{"event":"ping","payload":{"n":1,"text":"سلام",
        "markup":"</script><b>\"'"}}])"));
    EXPECT_EQ(events["pongs"], json::parse(R"([{"event":"pong","payload":{"n":3}}])"));
    auto bad = step("bad-name");
    EXPECT_FALSE(bad["ok"]);
    EXPECT_NE(bad["error"].get<std::string>().find("invalid event name"), std::string::npos) << bad;
    EXPECT_EQ(step("emit-to-nowhere")["ok"], true);
}

TEST_F(WindowTest, QuitApplicationEndsTheProgramWithCodeZero) {
    ASSERT_NO_FATAL_FAILURE(start(on_page("quit")));
    step("loaded");
    // The result is empty if the program is still running after 90 seconds, so it is asserted
    // before the exit code is read.
    auto code = m_session->wait_program_exit(90s);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, 0);
    // The answer races the end of the process; when it got out, it is null.
    for (auto& line : m_session->reports())
        if (line.is_object() && line.value("step", "") == "quit") {
            // value() throws on JSON that is not an object, hence the is_object test before it.
            // Without a quit report nothing is compared here.
            EXPECT_EQ(line, json::parse(R"({"step":"quit","ok":true,"value":null})"));
        }
}

TEST_F(WindowTest, MainWindowOpensAtTheConfiguredSizeAndKeepsItsMinimum) {
    VARNOK_E2E_SKIP_ON_WAYLAND("size hints, the icon and the active window are X properties");
    // A window manager is needed because it keeps track of the active window and enforces the size
    // hints; on a bare X server the minimum would be no more than a request.
    ASSERT_NO_FATAL_FAILURE(start(on_page("plain", /*window_manager=*/true)));
    step("loaded");
    auto id = m_session->wait_window("Varnok");
    ASSERT_TRUE(id) << "no visible window titled Varnok";
    EXPECT_EQ(m_session->window_size(*id), std::make_pair(1280, 820));

    // Shown and focused at creation.
    auto active = m_session->run({"xdotool", "getactivewindow"});
    // xdotool ends its output with a newline, so one is added to the id.
    EXPECT_EQ(active.output, *id + "\n");

    auto hints = m_session->run({"xprop", "-id", *id, "WM_NORMAL_HINTS"});
    EXPECT_NE(hints.output.find("program specified minimum size: 960 by 640"), std::string::npos)
        << hints.output;
    // No maximum may be set, so the window stays free to grow.
    EXPECT_EQ(hints.output.find("maximum size"), std::string::npos) << hints.output;

    // The built-in 32 by 32 icon.
    auto icon = m_session->run({"xprop", "-id", *id, "_NET_WM_ICON"});
    EXPECT_NE(icon.output.find("Icon (32 x 32)"), std::string::npos) << icon.output.substr(0, 200);

    // Asked for less than the minimum, the window stops at it.
    ASSERT_EQ(m_session->run({"xdotool", "windowsize", *id, "500", "400"}).exit_code, 0);
    std::optional<std::pair<int, int>> size;
    // Resizing is asynchronous, so the size is polled for about 10 seconds, until it differs from
    // the opening 1280 by 820. A request for 500 by 400 should then read 960 by 640. If nothing
    // changes, the old size remains and the check below fails.
    for (int i = 0; i < 100; ++i) {
        size = m_session->window_size(*id);
        if (size && *size != std::make_pair(1280, 820))
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(size, std::make_pair(960, 640));
}

TEST_F(WindowTest, RemotePagesCannotReachTheLocalPage) {
    ASSERT_NO_FATAL_FAILURE(start(on_page("reach")));
    EXPECT_EQ(step("fetch-local")["ok"], false);
    auto still = step("still-here");
    // The page is still at the dashboard address after its attempts.
    EXPECT_EQ(still["href"], "http://localhost:3000/pishkhan");
    EXPECT_NE(still["frame"], json(0)) << still;
}

TEST_F(WindowTest, OfflinePageRetriesTheApplicationAddress) {
    SessionOptions options = on_page("offline");
    // Nothing may answer on port 3000 at launch, or the dashboard would load at once. The server
    // is started by hand once the window is up.
    options.start_server = false;
    ASSERT_NO_FATAL_FAILURE(start(options));
    auto id = m_session->wait_window("Varnok");
    ASSERT_TRUE(id);
    ASSERT_TRUE(m_session->start_server({3000, pages_dir() / "offline", pages_dir() / "shared", {}}));
    // The retry button has the focus: Return presses it, until the dashboard has loaded.
    std::optional<json> loaded;
    // One press may come too early, so it is repeated up to 60 times, with a wait of up to 2
    // seconds after each for the dashboard's report.
    for (int i = 0; i < 60 && !loaded; ++i) {
        if (on_wayland()) {
            m_session->press_keys(*id, "Return");
        } else {
            // This session runs without a window manager, so the window is given the keyboard
            // focus explicitly before the key is sent.
            m_session->run({"xdotool", "windowfocus", "--sync", *id}, 10s);
            m_session->run({"xdotool", "key", "--window", *id, "Return"}, 10s);
        }
        // Calls the session directly because step would record a failure for every try that ends
        // without a report.
        loaded = m_session->wait_report_step("loaded", 2s);
    }
    ASSERT_TRUE(loaded) << "the offline page did not go back to the dashboard";
    EXPECT_EQ((*loaded)["href"], "http://localhost:3000/pishkhan");
}

} // namespace
} // namespace varnok::e2e
