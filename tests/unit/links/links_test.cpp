#include "links/links.h"

#include <gtest/gtest.h>

namespace {

using varnok::OutsideUrlRefusal;

constexpr std::string_view domain = "varnok.net";

struct InAppCase {
    std::string_view link;
    std::optional<std::string> path;
};

void run_in_app_cases(std::initializer_list<InAppCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link));
        EXPECT_EQ(varnok::to_in_app_path(c.link, domain), c.path);
    }
}

TEST(InAppPath, RelativePathsPassUnchangedAfterTrimming) {
    run_in_app_cases({
        {"  /pishkhan/tasks/7?tab=files#c  ", "/pishkhan/tasks/7?tab=files#c"},
        {"/a%20b/../c", "/a%20b/../c"},
        {"/", "/"},
        {"\n/pishkhan\n", "/pishkhan"},
        {"\u00a0\u2003/x\u3000", "/x"}, // Unicode white space, not only ASCII
        {"/\u0645\u0633\u06cc\u0631", "/\u0645\u0633\u06cc\u0631"},
    });
}

TEST(InAppPath, RefusesBackslashesControlsAndEmptyText) {
    run_in_app_cases({
        {"/a\\b", std::nullopt},
        {"/a\nb", std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a\x7f", std::nullopt},
        {"/a\u0085b", std::nullopt}, // a C1 control; also White_Space, but inside the text
        {"https://varnok.net/a\\b", std::nullopt},
        {"", std::nullopt},
        {" \t\u2028 ", std::nullopt},
    });
}

TEST(InAppPath, AbsoluteLinksOnTheServiceBecomePaths) {
    run_in_app_cases({
        {"https://varnok.net/a%20b/../c", "/c"},
        {"https://varnok.net", "/"},
        {"https://varnok.net/a?", "/a?"},
        {"https://varnok.net/a#", "/a#"},
        {"https://varnok.net/pishkhan/x?y=1#z", "/pishkhan/x?y=1#z"},
        {"https://www.varnok.net:8443/x", "/x"},
        {"https://user:secret@varnok.net/x", "/x"},
        {"HTTPS://VARNOK.NET/X", "/X"},
        {"https://varnok.net/a b", "/a%20b"},
    });
}

TEST(InAppPath, RefusesOtherHostsSchemesAndRelativeForms) {
    run_in_app_cases({
        {"http://www.varnok.net/x", std::nullopt},
        {"http://varnok.net/x", std::nullopt},
        {"https://app.varnok.net/x", std::nullopt},
        {"https://varnok.net./x", std::nullopt},
        {"https://evilvarnok.net/x", std::nullopt},
        {"https://varnok.net.evil.com/x", std::nullopt},
        {"https://93.184.216.34/x", std::nullopt},
        {"//varnok.net/x", std::nullopt},
        {"pishkhan/x", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://", std::nullopt},
    });
}

TEST(InAppPath, IllFormedUtf8YieldsNothing) {
    run_in_app_cases({
        {"/a\xff", std::nullopt},
        {"https://varnok.net/\xc3", std::nullopt},
    });
}

struct OutsideCase {
    std::string_view address;
    std::optional<OutsideUrlRefusal> error; // nothing: allowed
    std::string_view opened = {};           // the serialization handed to the opener, when allowed
};

void run_outside_cases(std::initializer_list<OutsideCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address));
        auto result = varnok::check_outside_url(c.address, domain);
        if (c.error) {
            ASSERT_FALSE(result.ok()) << result->href();
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.ok());
            if (!c.opened.empty()) {
                EXPECT_EQ(result->href(), c.opened);
            }
        }
    }
}

TEST(OutsideUrl, SchemesOutsideTheWebAreAllowedAsTheyStand) {
    run_outside_cases({
        {"mailto:someone", std::nullopt, "mailto:someone"},
        {"TEL:123", std::nullopt, "tel:123"},
        {"geo:35.7,51.4", std::nullopt, "geo:35.7,51.4"},
        {"sms:+98912", std::nullopt},
        {"maps:?q=tehran", std::nullopt},
        {"waze://?ll=35.7,51.4", std::nullopt},
        {"tg://resolve?domain=varnok", std::nullopt},
        {"whatsapp://send?text=hi", std::nullopt},
        {"gmeet:abc", std::nullopt},
        {"comgooglemaps://?q=varnok.net", std::nullopt},
        {"mailto:support@varnok.net", std::nullopt}, // only web addresses get the host test
    });
}

TEST(OutsideUrl, OtherSchemesAreUnsupported) {
    run_outside_cases({
        {"ftp://example.com/file", OutsideUrlRefusal::Unsupported},
        {"file:///etc/passwd", OutsideUrlRefusal::Unsupported},
        {"intent://scan/#Intent;scheme=zxing;end", OutsideUrlRefusal::Unsupported},
        {"javascript:alert(1)", OutsideUrlRefusal::Unsupported},
        {"data:text/html,hi", OutsideUrlRefusal::Unsupported},
    });
}

TEST(OutsideUrl, TextThatIsNoUrlIsInvalid) {
    run_outside_cases({
        {"not a url", OutsideUrlRefusal::Invalid},
        {"", OutsideUrlRefusal::Invalid},
        {"/relative/path", OutsideUrlRefusal::Invalid},
        {"https://exa mple.com/", OutsideUrlRefusal::Invalid},
        {"https://example.com/\xff", OutsideUrlRefusal::Invalid},
    });
}

TEST(OutsideUrl, WebAddressesIntoTheServiceAreRefused) {
    run_outside_cases({
        {"https://varnok.net/pishkhan", OutsideUrlRefusal::Invalid},
        {"http://varnok.net", OutsideUrlRefusal::Invalid},
        {"https://varnok.net./x", OutsideUrlRefusal::Invalid},
        {"https://varnok.net.../x", OutsideUrlRefusal::Invalid},
        {"https://www.varnok.net/", OutsideUrlRefusal::Invalid},
        {"https://api.varnok.net/", OutsideUrlRefusal::Invalid},
        {"http://a.b.varnok.net:8080/", OutsideUrlRefusal::Invalid},
        {"https://VARNOK.NET/", OutsideUrlRefusal::Invalid},
        {"https://varnok%2Enet/", OutsideUrlRefusal::Invalid}, // percent-decoded by the host parser
        {"  https://varnok.net/  ", OutsideUrlRefusal::Invalid},
    });
}

TEST(OutsideUrl, OtherWebAddressesAreOpenedInParsedForm) {
    run_outside_cases({
        {"https://evilvarnok.net/", std::nullopt, "https://evilvarnok.net/"},
        {"https://varnok.net.example.com/", std::nullopt, "https://varnok.net.example.com/"},
        {"HTTPS://Example.COM/Path?Q", std::nullopt, "https://example.com/Path?Q"},
        {"https://example.com/a b", std::nullopt, "https://example.com/a%20b"},
        {"  https://example.com\n", std::nullopt, "https://example.com/"},
        {"http://./", std::nullopt, "http://./"},
    });
}

// The in-app rule admits exactly the service and its www host over https; the outside rule refuses
// every web address on the service and its subdomains, whatever the scheme and case.
TEST(LinkRules, JudgeHostsDifferently) {
    struct Case {
        std::string_view link;
        bool in_app;
        bool outside_allowed;
    };
    const Case cases[] = {
        {"https://varnok.net/x", true, false},    {"https://www.varnok.net/x", true, false},
        {"http://varnok.net/x", false, false},    {"https://app.varnok.net/x", false, false},
        {"https://varnok.net./x", false, false},  {"https://example.com/x", false, true},
        {"https://notvarnok.net/x", false, true}, {"mailto:a@varnok.net", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link));
        EXPECT_EQ(varnok::to_in_app_path(c.link, domain).has_value(), c.in_app);
        EXPECT_EQ(varnok::check_outside_url(c.link, domain).ok(), c.outside_allowed);
    }
}

TEST(NotificationText, CollapsesWhiteSpace) {
    EXPECT_EQ(varnok::clean_notification_text("\n  Hello\tworld   ", 120), "Hello world");
    EXPECT_EQ(varnok::clean_notification_text("a\u00a0\u2003b\u3000\u200cc", 120), "a b \u200cc");
    EXPECT_EQ(varnok::clean_notification_text(" \t\n\u2028 ", 120), "");
    EXPECT_EQ(varnok::clean_notification_text("", 120), "");
}

TEST(NotificationText, KeepsTheFirstCharactersByScalarValue) {
    EXPECT_EQ(varnok::clean_notification_text(std::string(200, 'x'), 120), std::string(120, 'x'));
    EXPECT_EQ(varnok::clean_notification_text(std::string(300, 'y'), 260), std::string(260, 'y'));
    EXPECT_EQ(varnok::clean_notification_text("short", 120), "short");
    // Persian letters, a zero-width non-joiner and a combining mark each count as one.
    EXPECT_EQ(varnok::clean_notification_text("\u0646\u0645\u06cc\u200c\u0634\u0648\u062f", 4),
              "\u0646\u0645\u06cc\u200c");
    EXPECT_EQ(varnok::clean_notification_text("e\u0301e\u0301", 3), "e\u0301e");
    EXPECT_EQ(varnok::clean_notification_text("\U0001F600\U0001F600", 1), "\U0001F600");
    // The joining space counts too; nothing is added at the cut.
    EXPECT_EQ(varnok::clean_notification_text("ab   cd", 3), "ab ");
    EXPECT_EQ(varnok::clean_notification_text("abc", 0), "");
}

TEST(NotificationText, IllFormedUtf8ReadsAsReplacementCharacter) {
    EXPECT_EQ(varnok::clean_notification_text("a\xff"
                                              "b",
                                              120),
              "a\ufffdb");
}

TEST(NotificationId, HashesUtf8Bytes) {
    EXPECT_EQ(varnok::notification_numeric_id("abc"), 96354);
    EXPECT_EQ(varnok::notification_numeric_id(""), 0);
    EXPECT_EQ(varnok::notification_numeric_id(" abc "), 32539678); // surrounding spaces count
    EXPECT_EQ(varnok::notification_numeric_id("\u00e9"), 6214);    // bytes 0xC3 0xA9, unsigned
    // 2589218336 before the top bit is cleared.
    EXPECT_EQ(varnok::notification_numeric_id("notification-000000000042"), 441734688);
}

} // namespace

namespace {

using varnok::OpenedLink;
using Where = varnok::OpenedLink::Where;

TEST(OpenedLink, FollowsTheRulesOfAClick) {
    struct Case {
        std::string_view link, page;
        OpenedLink expected;
    };
    const Case cases[] = {
        // The page's own origin stays in the window, also on the development origin.
        {"http://localhost:3000/pishkhan/x?y#z",
         "http://localhost:3000/pishkhan",
         {Where::Window, "http://localhost:3000/pishkhan/x?y#z"}},
        {"https://varnok.net/pishkhan/a",
         "https://varnok.net/pishkhan",
         {Where::Window, "https://varnok.net/pishkhan/a"}},
        // The service's www host is an in-app path on the page's origin.
        {"https://www.varnok.net/pishkhan/b",
         "https://varnok.net/pishkhan",
         {Where::Window, "https://varnok.net/pishkhan/b"}},
        // From the local offline page, in-app paths go to the service.
        {"https://www.varnok.net/p", "varnok://local/offline", {Where::Window, "https://varnok.net/p"}},
        // Outside addresses go to the opener in their normalised form.
        {"HTTPS://Example.COM/a b",
         "https://varnok.net/pishkhan",
         {Where::Opener, "https://example.com/a%20b"}},
        {"mailto:a@example.com", "https://varnok.net/pishkhan", {Where::Opener, "mailto:a@example.com"}},
        // The same host on another port is another origin: not the window.
        {"http://localhost:8000/x",
         "http://localhost:3000/pishkhan",
         {Where::Opener, "http://localhost:8000/x"}},
        // Service subdomains, unknown schemes and no address at all go nowhere.
        {"https://api.varnok.net/v1", "https://varnok.net/pishkhan", {}},
        {"javascript:alert(1)", "https://varnok.net/pishkhan", {}},
        {"file:///etc/passwd", "https://varnok.net/pishkhan", {}},
        {"not a url", "https://varnok.net/pishkhan", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " on " + std::string(c.page));
        EXPECT_EQ(varnok::route_opened_link(c.link, c.page, domain), c.expected);
    }
}

} // namespace
