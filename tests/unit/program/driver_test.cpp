// The program as the outside drives it: JSON lines into varnok-headless, JSON lines out.

#include "driver.h"

#include "config/build_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <unistd.h>

using nlohmann::ordered_json;

namespace {

// Both texts must be JSON objects with at least one member and no space before the brace, because
// expect_answers cuts off the first character to put the id in.
struct CallCase {
    const char* name;
    std::string call;   // the line, without its id
    std::string answer; // the expected answer line, without its id
};

// Runs every case in one driver run, each under its own id, and compares answers byte for byte.
void expect_answers(const std::vector<CallCase>& cases) {
    // The cases share one program and one data folder, so a case that changes the setting is felt
    // by the cases after it. Their order is part of the test.
    DriverFixture driver;
    std::vector<std::string> input;
    // The case's index becomes its id: as case 3, {"call":"listen"} turns into
    // {"id":3,"call":"listen"}.
    for (size_t i = 0; i < cases.size(); ++i)
        input.push_back("{\"id\":" + std::to_string(i) + "," + cases[i].call.substr(1));
    auto run = driver.run(input);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The comma at the end of the prefix keeps id 1 from also matching the answers of 10 and
        // above.
        auto answers = lines_starting_with(run.lines, "{\"id\":" + std::to_string(i) + ",");
        // Guards the access to the first answer below. A missing answer ends the comparison here,
        // so the cases after it are not looked at.
        ASSERT_EQ(answers.size(), 1u) << "each call is answered exactly once";
        // The comparison covers the order of the members as well as their values, so an answer
        // that is equal as JSON but written differently fails.
        EXPECT_EQ(answers[0], "{\"id\":" + std::to_string(i) + "," + cases[i].answer.substr(1));
    }
}

const std::string kBadArgs = "invalid args `";

// The page receives these texts as they are, so each is compared in full, down to the backquotes
// and the escaped quotes around the command's name.
TEST(Dispatcher, DecodesArgumentsWithExactTexts) {
    // An absent argument and a null one differ: the first is a missing key, the second a wrong
    // type. Arguments that are no object at all count as a missing key. The notification request
    // may also come as an array in place of an object, but then all four elements are needed:
    // three give a length error, while four with a false at the end get as far as the type check.
    expect_answers({
        {"no arguments", R"({"call":"set-background-enabled"})",
         R"({"ok":false,"error":"invalid args `enabled` for command `\"set-background-enabled\"`: command \"set-background-enabled\" missing required key enabled"})"},
        {"arguments not an object", R"({"call":"set-background-enabled","args":[true]})",
         R"({"ok":false,"error":"invalid args `enabled` for command `\"set-background-enabled\"`: command \"set-background-enabled\" missing required key enabled"})"},
        {"string for boolean", R"({"call":"set-background-enabled","args":{"enabled":"true"}})",
         R"({"ok":false,"error":"invalid args `enabled` for command `\"set-background-enabled\"`: invalid type: string \"true\", expected a boolean"})"},
        {"null is a wrong type", R"({"call":"set-background-enabled","args":{"enabled":null}})",
         R"({"ok":false,"error":"invalid args `enabled` for command `\"set-background-enabled\"`: invalid type: null, expected a boolean"})"},
        {"number for url", R"({"call":"open-external-url","args":{"url":5}})",
         R"({"ok":false,"error":"invalid args `url` for command `\"open-external-url\"`: invalid type: integer `5`, expected a string"})"},
        {"raw body", R"({"call":"open-external-url","raw":"AAEC"})",
         R"({"ok":false,"error":"invalid args `url` for command `\"open-external-url\"`: command \"open-external-url\" expected a value for key url but the IPC call used a bytes payload"})"},
        {"raw body for a boolean", R"({"call":"set-background-enabled","raw":"AAEC"})",
         R"({"ok":false,"error":"invalid args `enabled` for command `\"set-background-enabled\"`: command \"set-background-enabled\" expected a value for key enabled but the IPC call used a bytes payload"})"},
        {"missing request member",
         R"({"call":"show-native-notification","args":{"request":{"notificationId":"a","body":"b"}}})",
         R"({"ok":false,"error":"invalid args `request` for command `\"show-native-notification\"`: missing field `title`"})"},
        {"duplicate request member",
         R"({"call":"show-native-notification","args":{"request":{"notificationId":"a","title":"t","title":"u","body":"b"}}})",
         R"({"ok":false,"error":"invalid args `request` for command `\"show-native-notification\"`: duplicate field `title`"})"},
        {"numeric notification id",
         R"({"call":"show-native-notification","args":{"request":{"notificationId":7,"title":"t","body":"b"}}})",
         R"({"ok":false,"error":"invalid args `request` for command `\"show-native-notification\"`: invalid type: integer `7`, expected a string"})"},
        {"array of three", R"({"call":"show-native-notification","args":{"request":["a","t","b"]}})",
         R"({"ok":false,"error":"invalid args `request` for command `\"show-native-notification\"`: invalid length 3, expected struct NativeNotificationRequest with 4 elements"})"},
        {"array with a wrong type",
         R"({"call":"show-native-notification","args":{"request":["a","t","b",false]}})",
         R"({"ok":false,"error":"invalid args `request` for command `\"show-native-notification\"`: invalid type: boolean `false`, expected a string"})"},
        {"request neither object nor array", R"({"call":"show-native-notification","args":{"request":"x"}})",
         R"({"ok":false,"error":"invalid args `request` for command `\"show-native-notification\"`: invalid type: string \"x\", expected struct NativeNotificationRequest"})"},
        {"install-update decodes in its task", R"({"call":"install-update","args":{"expectedVersion":1.5}})",
         R"({"ok":false,"error":"invalid args `expectedVersion` for command `\"install-update\"`: invalid type: floating point `1.5`, expected a string"})"},
    });
}

// A refusal has the same wording whether the command, the window or the page's origin is at fault,
// so the caller does not learn which of them it was.
TEST(Dispatcher, MatchesNamesExactlyAndAnswersEveryCall) {
    // The setting reads as enabled because the run starts in a fresh data folder without a
    // settings file. A case that turned it off further up would change the answers of the local
    // page cases. The development origin is the one case whose answer depends on the kind of
    // build.
    expect_answers({
        {"desktop-context", R"({"call":"desktop-context"})",
         R"({"ok":true,"value":{"productName":"Varnok","version":"0.1.5","environment":"production","updateChannel":"stable","signingAvailable":false}})"},
        {"desktop-context ignores arguments", R"({"call":"desktop-context","args":{"x":1}})",
         R"({"ok":true,"value":{"productName":"Varnok","version":"0.1.5","environment":"production","updateChannel":"stable","signingAvailable":false}})"},
        {"underscores", R"({"call":"get_background_settings"})",
         R"({"ok":false,"error":"Command get_background_settings not allowed by ACL"})"},
        {"capital letter", R"({"call":"Desktop-context"})",
         R"({"ok":false,"error":"Command Desktop-context not allowed by ACL"})"},
        {"service command", R"({"call":"dialog.message","args":{"message":"hi"}})",
         R"({"ok":false,"error":"Command dialog.message not allowed by ACL"})"},
        {"opener service", R"({"call":"opener.open_url","args":{"url":"https://example.com"}})",
         R"({"ok":false,"error":"Command opener.open_url not allowed by ACL"})"},
        {"another origin", R"({"call":"desktop-context","page":"https://example.com/pishkhan"})",
         R"({"ok":false,"error":"Command desktop-context not allowed by ACL"})"},
        {"api development origin", R"({"call":"desktop-context","page":"http://localhost:8000/pishkhan"})",
         R"({"ok":false,"error":"Command desktop-context not allowed by ACL"})"},
        {"another window", R"({"call":"desktop-context","window":"other"})",
         R"({"ok":false,"error":"Command desktop-context not allowed by ACL"})"},
        // Only a development build lets the development origin call the program.
        {"development origin, any path",
         R"({"call":"get-background-settings","page":"http://localhost:3000/x?y#z"})",
         varnok::config::build::dev_build()
             ? R"({"ok":true,"value":{"enabled":true}})"
             : R"({"ok":false,"error":"Command get-background-settings not allowed by ACL"})"},
        {"local page", R"({"call":"get-background-settings","page":"varnok://localhost/offline"})",
         R"({"ok":true,"value":{"enabled":true}})"},
        // Schemes are case-insensitive.
        {"local page, scheme in capitals",
         R"({"call":"get-background-settings","page":"VARNOK://localhost/offline"})",
         R"({"ok":true,"value":{"enabled":true}})"},
        {"listen", R"({"call":"listen","args":{"event":"tray-check-update"}})", R"({"ok":true,"value":1})"},
        {"emit to the page", R"({"call":"emit","args":{"event":"x","payload":{"a":1}}})",
         R"({"ok":true,"value":null})"},
    });
}

// Puts nothing between the copies, so a separator belongs in the part: repeated("0,", 3) gives
// 0,0,0, with a comma left at the end.
std::string repeated(std::string_view part, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// The arguments as a page's bridge hands them over: JSON text, decoded by the program within bounds,
// and only once the access list allowed the call.
std::string text_call(const std::string& command, const std::string& args_text,
                      const std::string& page = "") {
    // The arguments travel as a JSON string inside the line, so even malformed text such as a lone
    // brace leaves the line itself valid. The ordered type keeps the call as the first member.
    ordered_json line = {{"call", command}, {"args_text", args_text}};
    // Without a page the member is left out altogether, and the call comes from the page the
    // driver assumes by default.
    if (!page.empty())
        line["page"] = page;
    return line.dump();
}

// Each input is built to cross a chosen limit, and the error shows which check spoke first.
// Together the cases fix the order: access list, size, then depth and number of values during the
// parse, and last the decoding of the arguments.
TEST(Dispatcher, BoundsWhatAPageSendsAndJudgesTheAccessListFirst) {
    // Stays inside the limits on purpose: about 8,000 values against 10,000, roughly 96,000 bytes
    // against 1 MiB, and two levels of nesting. The refusal therefore comes from the duplicate key
    // and not from a bound.
    const std::string duplicates =
        R"({"request":{"notificationId":"a","body":"b")" + repeated(R"(,"title":"t")", 8'000) + "}}";
    // The brackets are never closed, yet the answer speaks of depth and not of an unexpected end.
    // So the bound acts during the parse, at level 129, long before the text runs out.
    const std::string deep = repeated("[", 40'000);
    // This is 1,048,577 bytes, one more than allowed. It is also far too deep, so the answer about
    // size shows that the length is checked before the parse begins.
    const std::string huge = repeated("[", (1 << 20) + 1);
    // The page the access list refuses. Sent from here, the oversized and the malformed text get
    // the plain refusal, which shows that their arguments were not looked at.
    const std::string outside = "https://example.com/pishkhan";
    // The array of zeros holds 10,000 of them from the repetition and one more at the end, just
    // past the limit of 10,000 values. In the raw body each AAAA stands for three bytes, and
    // 1,048,576 / 3 + 1 is 349,526 groups, which makes 1,048,578 bytes, two over the limit.
    expect_answers({
        {"arguments as text", text_call("set-background-enabled", R"({"enabled":false})"),
         R"({"ok":true,"value":{"enabled":false}})"},
        {"8,000 duplicate keys", text_call("show-native-notification", duplicates),
         R"({"ok":false,"error":"invalid args `request` for command `\"show-native-notification\"`: duplicate field `title`"})"},
        {"40,000 nested arrays", text_call("desktop-context", deep),
         R"({"ok":false,"error":"invalid arguments for command desktop-context: nested deeper than 128 levels"})"},
        {"too many values", text_call("desktop-context", "[" + repeated("0,", 10'000) + "0]"),
         R"({"ok":false,"error":"invalid arguments for command desktop-context: more than 10000 values"})"},
        {"1 MiB of text", text_call("desktop-context", huge),
         R"({"ok":false,"error":"invalid arguments for command desktop-context: larger than 1048576 bytes"})"},
        {"malformed text", text_call("desktop-context", "{"),
         R"({"ok":false,"error":"invalid arguments for command desktop-context: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"})"},
        {"deep event payload", text_call("emit", R"({"event":"x","payload":)" + repeated("[", 100'000) + "}"),
         R"({"ok":false,"error":"invalid arguments for command emit: nested deeper than 128 levels"})"},
        {"outside page, 1 MiB", text_call("desktop-context", huge, outside),
         R"({"ok":false,"error":"Command desktop-context not allowed by ACL"})"},
        {"outside page, malformed", text_call("set-background-enabled", "{", outside),
         R"({"ok":false,"error":"Command set-background-enabled not allowed by ACL"})"},
        {"raw body over 1 MiB",
         R"({"call":"desktop-context","raw":")" + repeated("AAAA", (1 << 20) / 3 + 1) + R"("})",
         R"({"ok":false,"error":"invalid arguments for command desktop-context: larger than 1048576 bytes"})"},
    });
}

// The driver's own input: a byte body is Base64 with its padding or without, and anything else is an
// input error, never a call with whatever bytes a lax reading made of it.
TEST(Driver, TakesRawBodiesOnlyAsBase64) {
    DriverFixture driver;
    // The first two lines are the same body with and without its padding. The other three are
    // refused each for its own reason: a single character is too short to make a byte, padding may
    // not stand in the middle, and - and _ belong to the URL variant of the alphabet.
    auto run = driver.run({
        R"({"id":1,"call":"set-background-enabled","raw":"AQI="})",
        R"({"id":2,"call":"set-background-enabled","raw":"AQI"})",
        R"({"id":3,"call":"set-background-enabled","raw":"A"})",
        R"({"id":4,"call":"set-background-enabled","raw":"AQ=D"})",
        R"({"id":5,"call":"set-background-enabled","raw":"AQ-_"})",
    });
    // This error is the sign that the body was read: it reached the command as bytes, and the
    // command turned it down because it wants a named value. The id is put in front for each of
    // the two calls.
    const std::string bytes_refused =
        R"("ok":false,"error":"invalid args `enabled` for command `\"set-background-enabled\"`: command \"set-background-enabled\" expected a value for key enabled but the IPC call used a bytes payload"})";
    EXPECT_EQ(lines_starting_with(run.lines, R"({"id":1,)"),
              std::vector<std::string>{R"({"id":1,)" + bytes_refused});
    EXPECT_EQ(lines_starting_with(run.lines, R"({"id":2,)"),
              std::vector<std::string>{R"({"id":2,)" + bytes_refused});
    // A line with a bad body must not reach the command, so no answer carries its id.
    for (const char* id : {R"({"id":3,)", R"({"id":4,)", R"({"id":5,)"})
        EXPECT_TRUE(lines_starting_with(run.lines, id).empty()) << id;
    // Input errors carry no id, so they are counted: three equal lines for the three bad bodies.
    EXPECT_EQ(lines_starting_with(run.lines, R"({"input_error":)"),
              std::vector<std::string>(3, R"({"input_error":"`raw` must be Base64 text"})"));
}

TEST(Dispatcher, QuitAsksForExitThenAnswers) {
    DriverFixture driver;
    // The second call is there to show that the program stops reading once the exit has been asked
    // for.
    auto run = driver.run({R"({"id":1,"call":"quit-application"})", R"({"id":2,"call":"desktop-context"})"});
    // Needed before the line below, where size() - 2 would wrap around on a shorter list.
    ASSERT_GE(run.lines.size(), 2u);
    // The page gets its answer before the exit is reported, so its call does not stay open when
    // the program goes away.
    EXPECT_EQ(run.lines[run.lines.size() - 2], R"({"id":1,"ok":true,"value":null})");
    EXPECT_EQ(run.lines.back(), R"({"exit":0})");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"id":2)").empty()) << "nothing runs after the exit";
}

TEST(Tray, IsBuiltOnceWithItsLabelsAndTheSettingAsMark) {
    DriverFixture driver;
    // Written before the run, so the mark in the tray line shows that the file is read at
    // start-up. Without the file the setting would count as on.
    driver.write_settings(R"({"backgroundEnabled": false})");
    // No input is needed, because the tray is reported during start-up.
    auto run = driver.run({});
    auto tray = lines_starting_with(run.lines, R"({"tray")");
    ASSERT_EQ(tray.size(), 1u);
    EXPECT_EQ(tray[0], "{\"tray\":[{\"id\":\"open\",\"label\":\"باز کردن ورنوک\",\"checked\":null},"
                       "{\"id\":\"check-update\",\"label\":\"بررسی به\u200cروزرسانی\",\"checked\":null},"
                       "{\"id\":\"background\",\"label\":\"اجرای پس\u200cزمینه\",\"checked\":false},"
                       "{\"id\":\"quit\",\"label\":\"خروج کامل\",\"checked\":null}]}");
}

TEST(Tray, BackgroundItemTogglesTheFileAndTheMark) {
    DriverFixture driver;
    // With no file the setting counts as on, so the first click writes false and the second writes
    // true.
    auto run = driver.run({R"({"tray_menu":"background"})", R"({"tray_menu":"background"})"});
    EXPECT_EQ(lines_starting_with(run.lines, R"({"mark")"),
              (std::vector<std::string>{R"({"mark":{"id":"background","checked":false}})",
                                        R"({"mark":{"id":"background","checked":true}})"}));
    // The file is compared byte for byte: two spaces of indent and no newline at the end.
    EXPECT_EQ(driver.read_settings(), "{\n  \"backgroundEnabled\": true\n}");
}

TEST(Tray, BackgroundItemReadsTheFileNotTheMark) {
    DriverFixture driver;
    // The page turned the setting off; the mark still shows it on. The click reads false and writes true.
    auto run = driver.run({R"({"id":1,"call":"set-background-enabled","args":{"enabled":false}})",
                           R"({"tray_menu":"background"})"});
    // One mark in the whole output: the click reports its own, and the page's call before it
    // changed the setting without reporting any.
    EXPECT_EQ(lines_starting_with(run.lines, R"({"mark")"),
              std::vector<std::string>{R"({"mark":{"id":"background","checked":true}})"});
    EXPECT_EQ(driver.read_settings(), "{\n  \"backgroundEnabled\": true\n}");
}

TEST(Tray, FailedSaveIsDroppedSilently) {
    DriverFixture driver;
    // A folder where the file should be cannot be replaced, whoever runs the test.
    std::filesystem::create_directories(driver.settings_file());
    // The close after the click shows that the program goes on after the failed save, and that it
    // still finds a usable setting.
    auto run = driver.run({R"({"tray_menu":"background"})", R"({"close_requested":"main"})"});
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"mark")").empty());
    // The save must leave what stands in its way untouched.
    EXPECT_TRUE(std::filesystem::is_directory(driver.settings_file()));
    // Unreadable counts as on: the close is still cancelled.
    EXPECT_EQ(run.lines.back(), R"({"close":"main","cancelled":true})");
}

// Starts with a close so that the window is hidden and the later requests have something to bring
// back.
TEST(Tray, ItemsAndIconShowTheWindow) {
    DriverFixture driver;
    auto run = driver.run({
        R"({"close_requested":"main"})",
        R"({"tray_menu":"check-update"})",
        R"({"tray_icon":{"button":"right"}})",
        R"({"tray_icon":{"button":"middle"}})",
        R"({"tray_icon":{"button":"left"}})",
        R"({"tray_menu":"unknown"})",
        R"({"tray_menu":"quit"})",
    });
    // Read row by row, left to right. The close gives two lines, the update item three and the
    // left click two, and the quit gives the last. The right and middle buttons and the unknown
    // item add nothing, and a stray line from one of them would shift the comparison.
    std::vector<std::string> expected = {
        R"({"window":"main","request":"hide"})",           R"({"close":"main","cancelled":true})",
        R"({"event":"tray-check-update","payload":null})", R"({"window":"main","request":"show"})",
        R"({"window":"main","request":"focus"})",          R"({"window":"main","request":"show"})",
        R"({"window":"main","request":"focus"})",          R"({"exit":0})",
    };
    ASSERT_GE(run.lines.size(), expected.size());
    // Compares the tail, because the lines of start-up come before it. The size check above keeps
    // the step back from the end inside the list.
    EXPECT_EQ(std::vector<std::string>(run.lines.end() - expected.size(), run.lines.end()), expected);
    EXPECT_EQ(run.exit_code, 0);
}

TEST(CloseRequest, FollowsTheSettingReadOnEveryRequest) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool cancelled;
    };
    // A missing file and one that cannot be parsed both count as on. Just a readable false lets
    // the close through.
    for (auto& c : std::vector<Case>{{"no file", std::nullopt, true},
                                     {"on", R"({"backgroundEnabled": true})", true},
                                     {"garbage", "{not json", true},
                                     {"off", R"({"backgroundEnabled": false})", false}}) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no settings file is carried over into the case
        // without one.
        DriverFixture driver;
        if (c.file)
            driver.write_settings(*c.file);
        // The call after the close is a probe: if the close went through, the program has ended
        // and the call gets no answer.
        auto run = driver.run({R"({"close_requested":"main"})", R"({"id":1,"call":"desktop-context"})"});
        auto close = lines_starting_with(run.lines, R"({"close")");
        ASSERT_EQ(close.size(), 1u);
        EXPECT_EQ(close[0],
                  std::string(R"({"close":"main","cancelled":)") + (c.cancelled ? "true}" : "false}"));
        if (c.cancelled) {
            EXPECT_EQ(lines_starting_with(run.lines, R"({"window":"main","request":"hide"})").size(), 1u);
            // A cancelled close leaves the program running until its input ends, and that is a
            // normal exit too.
            EXPECT_EQ(run.exit_code, 0);
        } else {
            // The last window closed: the program ends, and the later call is never read.
            EXPECT_EQ(run.lines.back(), R"({"exit":0})");
            EXPECT_TRUE(lines_starting_with(run.lines, R"({"id":1)").empty());
        }
    }
}

TEST(CloseRequest, CancelledEvenWithoutTheWindow) {
    DriverFixture driver;
    // The label belongs to no window here. The request is still cancelled, and the main window
    // must not be hidden in its place.
    auto run = driver.run({R"({"close_requested":"other"})"});
    EXPECT_EQ(lines_starting_with(run.lines, R"({"close")"),
              std::vector<std::string>{R"({"close":"other","cancelled":true})"});
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"window":"main","request":"hide"})").empty());
}

TEST(NotificationActivation, DeliversThePathOnlyForUsableTaps) {
    struct Case {
        const char* name;
        std::string event;
        std::optional<std::string> path; // the delivered payload, or nothing at all
    };
    std::vector<Case> cases = {
        {"tap with a path",
         R"({"actionId":"tap","inputValue":null,"notification":{"extra":{"varnok_link":"/pishkhan/tasks/7"}}})",
         R"("/pishkhan/tasks/7")"},
        {"tap with the service address",
         R"({"actionId":"tap","notification":{"extra":{"varnok_link":"https://varnok.net/pishkhan/x?y=1#z"}}})",
         R"("/pishkhan/x?y=1#z")"},
        {"action button",
         R"({"actionId":"reply","inputValue":"hi","notification":{"extra":{"varnok_link":"/a"}}})",
         std::nullopt},
        {"no record", R"({"actionId":"tap"})", std::nullopt},
        {"empty extra", R"({"actionId":"tap","notification":{"extra":{}}})", std::nullopt},
        {"number link", R"({"actionId":"tap","notification":{"extra":{"varnok_link":5}}})", std::nullopt},
        {"object link", R"({"actionId":"tap","notification":{"extra":{"varnok_link":{}}}})", std::nullopt},
        {"other host",
         R"({"actionId":"tap","notification":{"extra":{"varnok_link":"https://example.com/a"}}})",
         std::nullopt},
        {"not an object", R"("tap")", std::nullopt},
        {"number action", R"({"actionId":5,"notification":{"extra":{"varnok_link":"/a"}}})", std::nullopt},
        {"extra not an object", R"({"actionId":"tap","notification":{"extra":["/a"]}})", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture driver;
        // The close hides the window first. For a refused tap its answer is then also the last
        // line, which shows that the tap printed nothing.
        auto run = driver.run({R"({"close_requested":"main"})", "{\"notification_action\":" + c.event + "}"});
        EXPECT_EQ(run.exit_code, 0);
        auto events = lines_starting_with(run.lines, R"({"event")");
        auto shows = lines_starting_with(run.lines, R"({"window":"main","request":"show"})");
        if (c.path) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], R"({"event":"desktop-notification-link","payload":)" + *c.path + "}");
            // Counted from the end, show and focus are followed by one more line, and the event is
            // expected exactly once in the output.
            EXPECT_EQ(run.lines.end()[-3], R"({"window":"main","request":"show"})");
            EXPECT_EQ(run.lines.end()[-2], R"({"window":"main","request":"focus"})");
        } else {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(run.lines.back(), R"({"close":"main","cancelled":true})");
        }
    }
}

// A tap on a download notice shows the file in its folder; the same walk as the link's decides what
// counts as a tap.
TEST(NotificationActivation, ShowsTheDownloadedFileOnlyForATap) {
    struct Case {
        const char* name;
        std::string event;
        bool shown;
    };
    // A button of the notice is no tap, even when it is called open. A file that is not a string
    // is passed over without an error, and the program still ends with 0.
    std::vector<Case> cases = {
        {"tap",
         R"({"actionId":"tap","notification":{"extra":{"varnok_download_file":"/home/u/Downloads/a.pdf"}}})",
         true},
        {"action button",
         R"({"actionId":"open","notification":{"extra":{"varnok_download_file":"/home/u/Downloads/a.pdf"}}})",
         false},
        {"number action",
         R"({"actionId":5,"notification":{"extra":{"varnok_download_file":"/home/u/Downloads/a.pdf"}}})",
         false},
        {"number file", R"({"actionId":"tap","notification":{"extra":{"varnok_download_file":5}}})", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture driver;
        // A line is done only once its listeners have run; the second launch after it shows the program
        // went on.
        auto run = driver.run({"{\"notification_action\":" + c.event + "}",
                               R"({"second_launch":{"args":["varnok-desktop"],"cwd":"/"}})"});
        EXPECT_EQ(run.exit_code, 0);
        // Looks through the whole output, so a file shown at any point would be noticed in the
        // cases that must show none.
        auto shown = lines_starting_with(run.lines, R"({"shown_in_folder")");
        if (c.shown)
            EXPECT_EQ(shown, std::vector<std::string>{R"({"shown_in_folder":"/home/u/Downloads/a.pdf"})"});
        else
            EXPECT_TRUE(shown.empty());
        // This focus belongs to the second launch, so the program was still handling input after
        // the notification, whatever the notification held.
        EXPECT_EQ(run.lines.back(), R"({"window":"main","request":"focus"})");
    }
}

TEST(NotificationActivation, NothingWithoutTheMainWindow) {
    DriverFixture driver;
    // The fault takes the main window away before the tap and the second launch arrive. Both would
    // otherwise show and focus it, and the tap would also send its event.
    auto run = driver.run(
        {R"({"fault":"no-main-window"})",
         R"({"notification_action":{"actionId":"tap","notification":{"extra":{"varnok_link":"/a"}}}})",
         R"({"second_launch":{"args":["varnok-desktop","x"],"cwd":"/"}})"});
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"event")").empty());
    // The tray line closes the start-up output. That it is still the last one means neither input
    // printed anything.
    EXPECT_EQ(run.lines.back().rfind(R"({"tray")", 0), 0u) << "nothing after start-up";
}

TEST(SecondLaunch, ShowsAndFocusesTheHiddenWindow) {
    DriverFixture driver;
    // The window is hidden first. The launch carries an address and another working folder, and
    // the output still ends with show and then focus, as after a plain launch.
    auto run =
        driver.run({R"({"close_requested":"main"})",
                    R"({"second_launch":{"args":["varnok-desktop","https://varnok.net/x"],"cwd":"/home"}})"});
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines.end()[-2], R"({"window":"main","request":"show"})");
    EXPECT_EQ(run.lines.end()[-1], R"({"window":"main","request":"focus"})");
}

} // namespace
