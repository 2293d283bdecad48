// The record and API behaviours the WPT data does not show directly.

#include "url/url.h"

#include <gtest/gtest.h>

namespace {

using namespace varnok::url;

TEST(UrlRecord, KeepsNullAndEmptyApart) {
    auto with_empty = parse("https://example.com/a?#");
    ASSERT_TRUE(with_empty);
    EXPECT_EQ(with_empty->query(), "");
    EXPECT_EQ(with_empty->fragment(), "");
    EXPECT_EQ(with_empty->search(), "");
    EXPECT_EQ(with_empty->href(), "https://example.com/a?#");

    auto without = parse("https://example.com/a");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->query());
    EXPECT_FALSE(without->fragment());
    EXPECT_EQ(without->href(), "https://example.com/a");

    auto no_host = parse("mailto:someone");
    ASSERT_TRUE(no_host);
    EXPECT_FALSE(no_host->host());
    EXPECT_TRUE(no_host->has_opaque_path());

    auto empty_host = parse("file:///etc");
    ASSERT_TRUE(empty_host);
    ASSERT_TRUE(empty_host->host());
    EXPECT_TRUE(std::holds_alternative<EmptyHost>(*empty_host->host()));
}

TEST(UrlRecord, ExcludesFragmentOnRequest) {
    auto url = parse("https://example.com/p?q#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->serialize(true), "https://example.com/p?q");
}

TEST(UrlRecord, DefaultPortIsNull) {
    auto url = parse("https://example.com:443/");
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->port());
    auto other = parse("https://example.com:8443/");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->port(), 8443);
}

TEST(UrlRecord, IllFormedUtf8ReadsAsReplacementCharacter) {
    auto url = parse("https://example.com/\xFF\xC3");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD");
    EXPECT_FALSE(parse("https://exa\xFFmple.com/"));
}

TEST(HostParser, Kinds) {
    struct Case {
        const char* input;
        bool is_opaque;
        const char* serialized; // nullptr: failure
    };
    const Case cases[] = {
        {"EXAMPLE.com", false, "example.com"},
        {"0x7f.1", false, "127.0.0.1"},
        {"4294967295", false, "255.255.255.255"},
        {"4294967296", false, nullptr},
        {"[0:0:0:0:0:ffff:192.168.0.1]", false, "[::ffff:c0a8:1]"},
        {"[1::2:0:0:3]", false, "[1::2:0:0:3]"},
        {"b\xC3\xBC"
         "cher.de",
         false, "xn--bcher-kva.de"},
        {"a b", false, nullptr},
        {"a%2fb", false, nullptr},
        {"Ex%41mple", true, "Ex%41mple"},
        {"\xC3\xBC", true, "%C3%BC"},
        {"a<b", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto host = parse_host(c.input, c.is_opaque);
        if (!c.serialized) {
            EXPECT_FALSE(host);
            continue;
        }
        ASSERT_TRUE(host);
        EXPECT_EQ(serialize_host(*host), c.serialized);
    }
}

} // namespace
