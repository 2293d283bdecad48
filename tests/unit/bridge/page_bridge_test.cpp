// The page's interface script, run by JavaScriptCore on a stand-in page whose message handler keeps
// what it is given: who gets the token, what a message holds, and how the shell reads its byte body.

#include "shell/gtk/page_bridge.h"
#include "shell/page_scripts.h"

#include <gtest/gtest.h>

using namespace varnok;
using namespace varnok::shell;
using namespace varnok::shell::gtk;

namespace {

constexpr const char* kToken = "0123456789abcdef";

// A page at an address, with the interface injected as the shell does.
class Page {
  public:
    Page(const std::string& protocol, const std::string& origin) : m_context(jsc_context_new()) {
        run("var window = globalThis; window.setTimeout = function () {};"
            "window.location = { protocol: " +
            Json(protocol).dump() + ", origin: " + Json(origin).dump() +
            " };"
            "var posted = [];"
            "window.webkit = { messageHandlers: { varnok: { postMessage: function (message) {"
            "  posted.push(message); return new Promise(function () {}); } } } };");
        BridgeAudience audience;
        audience.origins = {"http://localhost:3000", "https://varnok.net"};
        audience.local = true;
        run(wrap_page_scripts(bridge_page_script(), kToken, &audience));
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page() {
        for (auto* value : m_values)
            g_object_unref(value);
        g_object_unref(m_context);
    }

    JSCValue* run(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(m_context, code.c_str(), -1);
        if (JSCException* exception = jsc_context_get_exception(m_context)) {
            ADD_FAILURE() << jsc_exception_get_message(exception) << "\nin: " << code.substr(0, 200);
            jsc_context_clear_exception(m_context);
        }
        m_values.push_back(value);
        return value;
    }

    std::string text(const std::string& code) {
        gchar* raw = jsc_value_to_string(run(code));
        std::string out = raw ? raw : "";
        g_free(raw);
        return out;
    }

  private:
    JSCContext* m_context;
    std::vector<JSCValue*> m_values;
};

TEST(PageBridge, OnlyTheAudiencesPagesHoldTheToken) {
    struct Case {
        const char* protocol;
        const char* origin;
        bool holds;
    };
    for (const Case& c :
         {Case{"http:", "http://localhost:3000", true}, Case{"https:", "https://varnok.net", true},
          Case{"varnok:", "varnok://local", true}, Case{"http:", "http://localhost:8000", false},
          Case{"http:", "http://127.0.0.1:3000", false}, Case{"https:", "https://varnok.net.evil", false},
          Case{"http:", "http://varnok.net", false}, Case{"about:", "null", false}}) {
        SCOPED_TRACE(c.origin);
        Page page(c.protocol, c.origin);
        page.run("window.varnokDesktop.invoke('desktop-context')");
        EXPECT_EQ(page.text("posted[0].token"), c.holds ? kToken : "");
        EXPECT_EQ(page.text("typeof __varnokBridgeToken + typeof __varnokBridgeAudience"),
                  "undefinedundefined");
    }
    // Without an audience no page holds it.
    Page bare("http:", "http://localhost:3000");
    bare.run(wrap_page_scripts(bridge_page_script(), kToken, nullptr));
    EXPECT_EQ(bare.text("posted.length"), "0");
}

// Setters on the prototypes a message could meet never run, and the message has only its own members.
TEST(PageBridge, MessagesAreBuiltOutOfReachOfPagePrototypes) {
    Page page("http:", "http://localhost:3000");
    page.run(R"JS(
      var seen = [];
      var bytes = new Uint8Array([1, 2, 3]).subarray(1), view = new DataView(new Uint8Array([4, 5, 6]).buffer, 1);
      ['token', 'command', 'args', 'raw'].forEach(function (key) {
        Object.defineProperty(Object.prototype, key, { configurable: true,
          set: function (value) { seen.push(key); }, get: function () { seen.push('get ' + key); } });
      });
      Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), 'buffer',
                            { get: function () { seen.push('buffer'); return new ArrayBuffer(1); } });
      Object.defineProperty(DataView.prototype, 'byteLength', { get: function () { seen.push('dv'); return 0; } });
      Map.prototype.forEach = function () { seen.push('forEach'); };
      window.varnokDesktop.invoke('set-background-enabled', { enabled: true });
      window.varnokDesktop.invoke('set-background-enabled', bytes);
      window.varnokDesktop.invoke('set-background-enabled', view);
    )JS");
    EXPECT_EQ(page.text("JSON.stringify(seen)"), "[]");
    EXPECT_EQ(page.text("JSON.stringify(posted.map(function (m) { return Object.getOwnPropertyNames(m); }))"),
              R"([["token","command","args"],["token","command","raw"],["token","command","raw"]])");
    EXPECT_EQ(page.text("posted[1].raw + ' ' + posted[2].raw"), "AgM= BQY=");
}

TEST(PageBridge, EveryKindOfByteBodyArrivesAsItsBytes) {
    struct Case {
        const char* body;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"new Uint8Array([1, 2, 3])", std::string("\x01\x02\x03", 3)},
        {"new Uint8Array([0, 1, 2, 3, 250, 255, 0, 9]).buffer",
         std::string("\x00\x01\x02\x03\xfa\xff\x00\x09", 8)},
        {"new ArrayBuffer(0)", ""},
        {"new Uint8Array([255])", "\xff"},
        {"new Uint8Array([255, 254])", "\xff\xfe"},
        {"new Uint8Array([0, 1, 2, 3, 250, 255, 0, 9]).subarray(3, 6)", "\x03\xfa\xff"},
        {"new DataView(new Uint8Array([0, 1, 2, 3, 250, 255, 0, 9]).buffer, 2, 4)", "\x02\x03\xfa\xff"},
        {"new Uint16Array([0x0102])", "\x02\x01"},
        {"new Int8Array([-1, 0])", std::string("\xff\x00", 2)},
        {"new Uint8ClampedArray([300, -5])", std::string("\xff\x00", 2)},
        {"new Int32Array([-2])", "\xfe\xff\xff\xff"},
        {"new Float32Array([1.5])", std::string("\x00\x00\xc0\x3f", 4)},
        {"new Float64Array([1])", std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8)},
        {"new BigUint64Array([1n])", std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8)},
    };
    Page page("http:", "http://localhost:3000");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body);
        page.run(std::string("window.varnokDesktop.invoke('x', ") + cases[i].body + ")");
        JSCValue* message = page.run("posted[posted.length - 1]");
        auto raw = raw_body_of(message);
        ASSERT_TRUE(raw) << raw.error();
        ASSERT_TRUE(raw->has_value());
        EXPECT_EQ(**raw, cases[i].bytes);
    }
    // A large body, in one piece.
    page.run("var big = new Uint8Array(300001); for (var i = 0; i < big.length; i++) big[i] = i * 7;"
             "window.varnokDesktop.invoke('x', big)");
    auto raw = raw_body_of(page.run("posted[posted.length - 1]"));
    ASSERT_TRUE(raw && raw->has_value());
    ASSERT_EQ((*raw)->size(), 300001u);
    for (size_t i = 0; i < (*raw)->size(); i += 997)
        ASSERT_EQ(uint8_t((**raw)[i]), uint8_t(i * 7)) << i;
}

TEST(PageBridge, ByteBodiesThatAreNoBase64AreRefused) {
    struct Case {
        const char* message;
        bool ok;
        std::optional<std::string> bytes;
    };
    for (const Case& c :
         {Case{"({})", true, std::nullopt}, Case{"({ raw: undefined })", true, std::nullopt},
          Case{"({ raw: '' })", true, ""}, Case{"({ raw: 'AQID' })", true, "\x01\x02\x03"},
          Case{"({ raw: '/w==' })", true, "\xff"}, Case{"({ raw: 'AQI' })", false, {}},
          Case{"({ raw: 'AQ=D' })", false, {}}, Case{"({ raw: '====' })", false, {}},
          Case{"({ raw: 'A===' })", false, {}}, Case{"({ raw: 'AQ D' })", false, {}},
          Case{"({ raw: 5 })", false, {}}, Case{"({ raw: new ArrayBuffer(2) })", false, {}}}) {
        SCOPED_TRACE(c.message);
        Page page("http:", "http://localhost:3000");
        auto raw = raw_body_of(page.run(c.message));
        ASSERT_EQ(bool(raw), c.ok);
        if (raw)
            EXPECT_EQ(*raw, c.bytes);
        else
            EXPECT_EQ(raw.error(), "the byte body is not Base64 text");
    }
}

TEST(PageBridge, TheAudienceIsTheWindowsOriginsInTheAccessList) {
    std::vector<AccessEntry> acl = {
        {"a", "main", true, {}},
        {"a", "main", false, "https://varnok.net"},
        {"b", "main", false, "https://VARNOK.net:443/pishkhan"},
        {"a", "main", false, "http://localhost:3000"},
        {"a", "main", false, "http://[::1]:8080/"},
        {"a", "other", false, "https://elsewhere.example"},
        {"a", "main", false, "not a url"},
    };
    auto audience = bridge_audience(acl, "main");
    EXPECT_TRUE(audience.local);
    EXPECT_EQ(audience.origins,
              (std::vector<std::string>{"https://varnok.net", "http://localhost:3000", "http://[::1]:8080"}));
    auto other = bridge_audience(acl, "other");
    EXPECT_FALSE(other.local);
    EXPECT_EQ(other.origins, std::vector<std::string>{"https://elsewhere.example"});
}

} // namespace
