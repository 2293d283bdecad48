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
        // setTimeout does nothing, so no timer the script sets ever fires. postMessage returns a
        // promise that never settles: a test sees what was posted, and no reply ever arrives.
        run("var window = globalThis; window.setTimeout = function () {};"
            "window.location = { protocol: " +
            Json(protocol).dump() + ", origin: " + Json(origin).dump() +
            " };"
            "var posted = [];"
            "window.webkit = { messageHandlers: { varnok: { postMessage: function (message) {"
            "  posted.push(message); return new Promise(function () {}); } } } };");
        // The audience is the same for every page, so the protocol and origin given to the
        // constructor alone decide whether the token is handed out.
        BridgeAudience audience;
        audience.origins = {"http://localhost:3000", "https://varnok.net"};
        audience.local = true;
        run(wrap_page_scripts(bridge_page_script(), kToken, &audience));
    }
    // Page holds plain references that its destructor gives back; a copy would release them twice.
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page() {
        for (auto* value : m_values)
            g_object_unref(value);
        g_object_unref(m_context);
    }

    // The returned value belongs to the page, which releases it in the destructor; callers must
    // not unref it. A script that throws fails the test but does not stop it.
    JSCValue* run(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(m_context, code.c_str(), -1);
        // The context owns the exception, so its message is read before the clear. Without the
        // clear, the next run() would report the same exception again.
        if (JSCException* exception = jsc_context_get_exception(m_context)) {
            ADD_FAILURE() << jsc_exception_get_message(exception) << "\nin: " << code.substr(0, 200);
            jsc_context_clear_exception(m_context);
        }
        m_values.push_back(value);
        return value;
    }

    // Converts the result as JavaScript's String() would, so numbers and undefined come back as
    // text too: an empty `posted` gives "0" for its length.
    std::string text(const std::string& code) {
        gchar* raw = jsc_value_to_string(run(code));
        std::string out = raw ? raw : "";
        g_free(raw);
        return out;
    }

    // The last message the interface posted, as the shell reads it (a view into `m_last`).
    PageMessage last_message() {
        // text() turns any value into a string, so a posted object would pass as "[object
        // Object]"; the type is therefore checked first. With nothing posted, it reads "undefined"
        // and fails here.
        EXPECT_EQ(text("typeof posted[posted.length - 1]"), "string");
        // Assigning `m_last` ends the views held by an earlier PageMessage, so a test must be done
        // with one message before it asks for the next.
        m_last = text("posted[posted.length - 1]");
        auto message = parse_page_message(m_last);
        EXPECT_TRUE(message) << m_last;
        return message.value_or(PageMessage{});
    }

  private:
    JSCContext* m_context;
    std::vector<JSCValue*> m_values;
    std::string m_last;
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
        // A page outside the audience can still post; its message is well formed and only the
        // token is empty.
        EXPECT_EQ(page.last_message().token, c.holds ? kToken : "");
        // typeof does not throw on an undeclared name, so two names that page code cannot see give
        // "undefined" twice, joined.
        EXPECT_EQ(page.text("typeof __varnokBridgeToken + typeof __varnokBridgeAudience"),
                  "undefinedundefined");
    }
    // Without an audience no page holds it.
    Page bare("http:", "http://localhost:3000");
    bare.run(wrap_page_scripts(bridge_page_script(), kToken, nullptr));
    EXPECT_EQ(bare.text("posted.length"), "0");
}

// Setters on the prototypes a message could meet never run, and what the shell reads is what was sent:
// any command name, and arguments whose text holds line breaks.
TEST(PageBridge, MessagesAreBuiltOutOfReachOfPagePrototypes) {
    Page page("http:", "http://localhost:3000");
    // The hooks are set after the interface was injected, as a page's own code would set them.
    // Each notes its name in `seen`, and several also return wrong data, so using one would spoil
    // the body as well. `bytes` starts one byte into its buffer and holds 2, 3; `view` likewise
    // holds 5, 6.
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
      String.prototype.concat = function () { seen.push('concat'); return ''; };
    )JS");
    struct Case {
        const char* call;
        const char* command;
        const char* body;
        bool raw;
    };
    // Bytes 2, 3 encode to "AgM=" and 5, 6 to "BQY=". The command comes last in a message, so it
    // may hold real line breaks, while those in the arguments stay JSON escapes and cannot split
    // the body. Undefined arguments become {}, and a function, which JSON cannot express, becomes
    // null.
    for (const Case& c : {
             Case{"invoke('set-background-enabled', { enabled: true })", "set-background-enabled",
                  R"({"enabled":true})", false},
             Case{"invoke('set-background-enabled', bytes)", "set-background-enabled", "AgM=", true},
             Case{"invoke('set-background-enabled', view)", "set-background-enabled", "BQY=", true},
             Case{"invoke('a\\nb\\n', { text: 'x\\ny', 'k\\n': 1 })", "a\nb\n", R"({"text":"x\ny","k\n":1})",
                  false},
             Case{"invoke({ toString: function () { return 'named'; } })", "named", "{}", false},
             Case{"invoke('x', undefined)", "x", "{}", false},
             Case{"invoke('x', function () {})", "x", "null", false},
         }) {
        SCOPED_TRACE(c.call);
        page.run(std::string("window.varnokDesktop.") + c.call);
        auto message = page.last_message();
        EXPECT_EQ(message.token, kToken);
        EXPECT_EQ(message.command, c.command);
        EXPECT_EQ(message.body, c.body);
        EXPECT_EQ(message.raw, c.raw);
    }
    // Checked once after the whole table: a hook that any case set off is listed here by name.
    EXPECT_EQ(page.text("JSON.stringify(seen)"), "[]");
}

TEST(PageBridge, EveryKindOfByteBodyArrivesAsItsBytes) {
    struct Case {
        // The expected bytes are a std::string because some hold zeros; those literals are built
        // with an explicit length, or they would end at the first zero.
        const char* body;
        std::string bytes;
    };
    // A view sends its own window, not the whole buffer: subarray(3, 6) gives 3, 250, 255. Wider
    // elements arrive in little-endian memory order, so 0x0102 is 02 01 and 1.5 as a float
    // (0x3FC00000) is 00 00 C0 3F. The clamped array stores 300 as 255 and -5 as 0.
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
        auto message = page.last_message();
        ASSERT_TRUE(message.raw);
        auto bytes = decode_base64_body(message.body);
        ASSERT_TRUE(bytes) << message.body;
        EXPECT_EQ(*bytes, cases[i].bytes);
    }
    // A large body, in one piece.
    page.run("var big = new Uint8Array(300001); for (var i = 0; i < big.length; i++) big[i] = i * 7;"
             "window.varnokDesktop.invoke('x', big)");
    // 300001 is 3 × 100000 + 1, so the encoding ends in two padding signs. The message is a
    // temporary, but its body points into the page's `m_last`, which stays until the next
    // last_message().
    auto bytes = decode_base64_body(page.last_message().body);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 300001u);
    // Checks every 997th byte, 301 in all. Both sides keep i * 7 modulo 256: at 997 that is 6979,
    // hence 67.
    for (size_t i = 0; i < bytes->size(); i += 997)
        ASSERT_EQ(uint8_t((*bytes)[i]), uint8_t(i * 7)) << i;
}

// What a frame or any other script may post to the handler on its own.
TEST(PageBridge, OnlyWellFormedMessagesAndBase64BodiesAreRead) {
    struct Framing {
        std::string text;
        bool ok;
    };
    // A message is the token, a line break, a letter with the body, a line break, then the
    // command. The letter must be a (JSON) or r (bytes). Token, body and command may each be
    // empty, but both line breaks must be there.
    for (const Framing& c : {
             Framing{"tok\na{}\ndesktop-context", true},
             Framing{"\na{}\n", true},
             Framing{"\nr\nx", true},
             Framing{"", false},
             Framing{"desktop-context", false},
             Framing{"tok\na{}", false},
             Framing{"tok\n\ndesktop-context", false},
             Framing{"tok\nj{}\ndesktop-context", false},
             Framing{"[object Object]", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_page_message(c.text).has_value(), c.ok);
    }
    // An absent value means the text must be refused, which differs from the empty string that an
    // empty body decodes to.
    struct Body {
        const char* text;
        std::optional<std::string> bytes;
    };
    // Refused are a length that is no multiple of four, padding before the end or more than two
    // signs of it, white space, and the URL alphabet's - and _.
    for (const Body& c :
         {Body{"", ""}, Body{"AQID", "\x01\x02\x03"}, Body{"/w==", "\xff"}, Body{"//8=", "\xff\xff"},
          Body{"AQI", {}}, Body{"AQ=D", {}}, Body{"====", {}}, Body{"A===", {}}, Body{"=AAA", {}},
          Body{"AQ D", {}}, Body{"AQ\nD", {}}, Body{"AQ-_", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64_body(c.text), c.bytes);
    }
}

TEST(PageBridge, TheAudienceIsTheWindowsOriginsInTheAccessList) {
    // The third entry normalises to the second's origin: the host is lowercased, and port 443 and
    // the path are dropped. It must therefore appear only once, although its first field differs.
    std::vector<AccessEntry> acl = {
        {"a", "main", true, {}},
        {"a", "main", false, "https://varnok.net"},
        {"b", "main", false, "https://VARNOK.net:443/pishkhan"},
        {"a", "main", false, "http://localhost:3000"},
        {"a", "main", false, "http://[::1]:8080/"},
        {"a", "other", false, "https://elsewhere.example"},
        {"a", "main", false, "not a url"},
        // As location.origin reads: the host after domain-to-ASCII, no default port; an opaque
        // origin names no page.
        {"a", "main", false, "https://B\u00fccher.example/"},
        {"a", "main", false, "wss://example.com:443/"},
        {"a", "main", false, "foo://example.com/"},
        {"a", "main", false, "file://host/x"},
    };
    auto audience = bridge_audience(acl, "main");
    EXPECT_TRUE(audience.local);
    // Origins keep the order of their first entry. Port 8080 stays because it is not http's
    // default, while the text that is no URL and the foo: and file: addresses add nothing.
    EXPECT_EQ(audience.origins,
              (std::vector<std::string>{"https://varnok.net", "http://localhost:3000", "http://[::1]:8080",
                                        "https://xn--bcher-kva.example", "wss://example.com"}));
    auto other = bridge_audience(acl, "other");
    EXPECT_FALSE(other.local);
    EXPECT_EQ(other.origins, std::vector<std::string>{"https://elsewhere.example"});
}

} // namespace
