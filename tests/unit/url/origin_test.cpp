// Origins compared as the web compares them: scheme, host and port of the parsed address, and an
// opaque origin the same as nothing.

#include "url/origin.h"
#include "url/url.h"

#include <gtest/gtest.h>

namespace {

using varnok::url::Origin;

TEST(Origin, ComparesAsTheWebDoes) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        // The default port, written or not.
        {"https://example.com", "https://example.com:443/path?q#f", true},
        {"http://example.com/", "http://example.com:80", true},
        {"ws://example.com", "ws://example.com:80", true},
        {"ftp://example.com:21", "ftp://example.com", true},
        {"https://example.com:8443", "https://example.com", false},
        {"https://example.com:80", "http://example.com", false},
        // Scheme and host.
        {"http://example.com", "https://example.com", false},
        {"ws://example.com", "http://example.com", false},
        {"HTTPS://EXAMPLE.com", "https://example.com", true},
        {"https://example.com.", "https://example.com", false},
        {"https://sub.example.com", "https://example.com", false},
        {"https://bücher.example", "https://xn--bcher-kva.example/", true},
        {"https://BÜCHER.example", "https://bücher.example", true},
        // Addresses, however written.
        {"http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]:8080", true},
        {"http://[::1]", "http://[::2]", false},
        {"http://127.0.0.1/", "http://0x7f.0.0.1", true},
        // Credentials are no part of an origin.
        {"https://user:secret@example.com/", "https://example.com", true},
        // A blob address has the origin of the address inside it.
        {"blob:https://example.com/7f3a", "https://example.com", true},
        // Opaque origins: the same as nothing, not even as one written the same way.
        {"file:///etc/passwd", "file:///etc/passwd", false},
        {"file://host/a", "file://host/a", false},
        {"data:text/html,hi", "data:text/html,hi", false},
        {"about:blank", "about:blank", false},
        {"varnok://local/offline", "varnok://local/offline", false},
        {"blob:file:///a", "blob:file:///a", false},
        {"not a url", "not a url", false},
        {"", "", false},
        {"/relative", "https://example.com/relative", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const auto a = Origin::of(c.a), b = Origin::of(c.b);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(b == a, c.same);
        EXPECT_EQ(a != b, !c.same);
    }
}

TEST(Origin, SerializesAsLocationOriginReads) {
    struct Case {
        const char* address;
        const char* origin;
    };
    const Case cases[] = {
        {"https://User:pw@EXAMPLE.com:443/a?b#c", "https://example.com"},
        {"http://example.com:8080/", "http://example.com:8080"},
        {"wss://example.com:443", "wss://example.com"},
        {"https://bücher.example/", "https://xn--bcher-kva.example"},
        {"http://[0:0::1]:3000/x", "http://[::1]:3000"},
        {"http://0x7f.1/", "http://127.0.0.1"},
        {"blob:https://example.com:8443/id", "https://example.com:8443"},
        {"file:///etc/passwd", "null"},
        {"data:text/plain,x", "null"},
        {"about:blank", "null"},
        {"varnok://local/offline", "null"},
        {"no url", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto origin = Origin::of(c.address);
        EXPECT_EQ(origin.serialize(), c.origin);
        EXPECT_EQ(origin.is_opaque(), std::string_view(c.origin) == "null");
        // The parsed record's origin is the same one.
        if (auto url = varnok::url::parse(c.address)) {
            EXPECT_EQ(url->origin(), c.origin);
        }
    }
}

TEST(Origin, KeepsItsPartsWithTheDefaultPortLeftOut) {
    const auto origin = Origin::of("https://example.com:443/");
    EXPECT_EQ(origin.scheme(), "https");
    ASSERT_TRUE(origin.host());
    EXPECT_EQ(varnok::url::serialize_host(*origin.host()), "example.com");
    EXPECT_FALSE(origin.port());
    EXPECT_EQ(Origin::of("http://example.com:8080").port(), 8080);

    const Origin opaque;
    EXPECT_TRUE(opaque.is_opaque());
    EXPECT_FALSE(opaque == opaque);
    EXPECT_EQ(opaque.serialize(), "null");
}

} // namespace
