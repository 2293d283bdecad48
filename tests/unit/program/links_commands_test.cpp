// "open-external-url" and "show-native-notification" as the page calls them.

#include "driver.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    // JSON text pasted into the call line as it stands, so it has to be a complete value. A raw
    // literal leaves escapes such as \t for the program to decode.
    std::string input;                 // the call's arguments
    // Compared as a whole and in order. A case that lists only an error therefore also proves that
    // no opened or notification line was written.
    std::vector<std::string> expected; // the lines the call produces, its answer last
};

// Runs every case in its own DriverFixture, so nothing one case leaves behind reaches the next.
// The id is fixed at 1, which the expected answers repeat. A non-empty fault names the part that
// should fail.
void expect_lines(const char* command, const std::vector<Case>& cases, const std::string& fault = {}) {
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture driver;
        std::vector<std::string> input;
        // The fault goes in ahead of the call it should affect. It must add no output of its own,
        // since everything after the start-up lines is compared.
        if (!fault.empty())
            input.push_back(R"({"fault":")" + fault + R"("})");
        input.push_back(std::string(R"({"id":1,"call":")") + command + R"(","args":)" + c.input + "}");
        auto run = driver.run(input);
        // Start-up writes three lines (show, focus, tray) before the call.
        ASSERT_GE(run.lines.size(), 3u);
        // The size check above guards begin() + 3, which would be past the end on shorter output.
        // Being an ASSERT in a void helper, it returns from the helper, so the remaining cases are
        // not run.
        EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 3, run.lines.end()), c.expected);
    }
}

const std::string kInvalid = R"({"id":1,"ok":false,"error":"نشانی نامعتبر است"})";
const std::string kUnsupported = "{\"id\":1,\"ok\":false,\"error\":\"این نوع نشانی پشتیبانی نمی\u200cشود\"}";
const std::string kNull = R"({"id":1,"ok":true,"value":null})";
const std::string kInvalidNotification = R"({"id":1,"ok":false,"error":"اعلان نامعتبر است"})";

TEST(OpenExternalUrl, OpensAllowedAddressesInNormalisedForm) {
    expect_lines(
        "open-external-url",
        {
            {"web page elsewhere",
             R"({"url":"https://example.com/a b"})",
             {R"({"opened":"https://example.com/a%20b"})", kNull}},
            {"capitals", R"({"url":"HTTPS://EXAMPLE.com"})", {R"({"opened":"https://example.com/"})", kNull}},
            {"mail",
             R"({"url":"mailto:someone@example.com"})",
             {R"({"opened":"mailto:someone@example.com"})", kNull}},
            {"telephone in capitals", R"({"url":"TEL:123"})", {R"({"opened":"tel:123"})", kNull}},
            {"map", R"({"url":"geo:35.7,51.4"})", {R"({"opened":"geo:35.7,51.4"})", kNull}},
            {"look-alike host",
             R"({"url":"https://notvarnok.net/"})",
             {R"({"opened":"https://notvarnok.net/"})", kNull}},
            {"service domain followed by labels",
             R"({"url":"https://varnok.net.example.com/"})",
             {R"({"opened":"https://varnok.net.example.com/"})", kNull}},
            {"service", R"({"url":"https://varnok.net/pishkhan"})", {kInvalid}},
            {"service with trailing dot", R"({"url":"http://VARNOK.net./x"})", {kInvalid}},
            {"service subdomain", R"({"url":"https://www.varnok.net/"})", {kInvalid}},
            {"no URL", R"({"url":"not a url"})", {kInvalid}},
            {"ftp", R"({"url":"ftp://example.com/"})", {kUnsupported}},
            {"file", R"({"url":"file:///etc/passwd"})", {kUnsupported}},
            {"intent", R"({"url":"intent://scan/#Intent;end"})", {kUnsupported}},
        });
}

// The address is one the opener would otherwise get, so the error comes from the opening step. No
// opened line may precede it.
TEST(OpenExternalUrl, OpenerFailure) {
    expect_lines("open-external-url",
                 {{"no handler",
                   R"({"url":"https://example.com/"})",
                   {R"({"id":1,"ok":false,"error":"باز کردن نشانی ممکن نشد"})"}}},
                 "opener");
}

// The numeric id follows the Java string hash, h = h * 31 + character, over the id as sent. For
// "abc" that is (97 * 31 + 98) * 31 + 99 = 96354. " abc " keeps its spaces and gives 32539678, so
// trimming the id would change both the number and varnok_notification_id.
TEST(ShowNativeNotification, PostsTheCleanedRecord) {
    std::string title200(200, 'x'), body300;
    for (int i = 0; i < 300; ++i)
        body300 += "\u0628"; // a Persian letter: one character, two bytes
    // The limits are 120 characters for the title and 260 for the body. The expected body is 520
    // bytes long; a cut at 260 bytes would leave only 130 letters.
    std::string title120(120, 'x'), body260;
    for (int i = 0; i < 260; ++i)
        body260 += "\u0628";
    expect_lines(
        "show-native-notification",
        {
            {"cleaned texts, relative link",
             R"({"request":{"notificationId":"abc","title":"\n  Hello\tworld  ","body":"b\u200cc","link":"/pishkhan/x","icon":"i"}})",
             {"{\"notification\":{\"id\":96354,\"title\":\"Hello "
              "world\",\"body\":\"b\u200cc\",\"extra\":{\"varnok_link\":"
              "\"/pishkhan/x\",\"varnok_notification_id\":\"abc\"}}}",
              kNull}},
            {"id with spaces, service link",
             R"({"request":{"notificationId":" abc ","title":"t","body":"b","link":"https://varnok.net/pishkhan/x?y=1#z"}})",
             {R"({"notification":{"id":32539678,"title":"t","body":"b","extra":{"varnok_link":"/pishkhan/x?y=1#z","varnok_notification_id":" abc "}}})",
              kNull}},
            {"long texts are cut by characters",
             R"({"request":{"notificationId":"n","title":")" + title200 + R"(","body":")" + body300 +
                 R"("}})",
             {R"({"notification":{"id":110,"title":")" + title120 + R"(","body":")" + body260 +
                  R"(","extra":{"varnok_link":"/pishkhan/notifications","varnok_notification_id":"n"}}})",
              kNull}},
            {"link elsewhere falls back",
             R"({"request":["n","t","b","https://example.com/x"]})",
             {R"({"notification":{"id":110,"title":"t","body":"b","extra":{"varnok_link":"/pishkhan/notifications","varnok_notification_id":"n"}}})",
              kNull}},
            {"null link falls back",
             R"({"request":{"notificationId":"n","title":"t","body":"b","link":null}})",
             {R"({"notification":{"id":110,"title":"t","body":"b","extra":{"varnok_link":"/pishkhan/notifications","varnok_notification_id":"n"}}})",
              kNull}},
            {"blank title",
             R"({"request":{"notificationId":"n","title":" \u2003\n","body":"b"}})",
             {kInvalidNotification}},
            {"blank body",
             R"({"request":{"notificationId":"n","title":"t","body":""}})",
             {kInvalidNotification}},
            {"blank id",
             R"({"request":{"notificationId":"\u00a0 ","title":"t","body":"b"}})",
             {kInvalidNotification}},
        });
}

// The answer joins a fixed Persian prefix to the service's own text, and no notification line
// comes before it.
TEST(ShowNativeNotification, ServiceRefusalCarriesItsDescription) {
    expect_lines(
        "show-native-notification",
        {{"refused",
          R"({"request":{"notificationId":"n","title":"t","body":"b"}})",
          {"{\"id\":1,\"ok\":false,\"error\":\"نمایش اعلان ممکن نشد: the notification service is not "
           "available\"}"}}},
        "notification");
}

} // namespace
