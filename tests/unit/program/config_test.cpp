/*
 * Pins what build_config() yields for the current build: identity, main window, updater, content
 * security policy and access list. The expected origins are read from the build values, so they
 * follow the build's configuration, and expectations that depend on the development origin ask
 * dev_build(). The access tests then put calls to acl_allows, each made of a command, a window
 * label and a page context, first with the page's address as text and then with it parsed
 * beforehand, and both must lead to the same judgement.
 */
#include "config/build_values.h"
#include "config/config.h"
#include "url/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using varnok::config::build_config;
using varnok::config::PageContext;
namespace build = varnok::config::build;

TEST(Config, IdentityWindowAndUpdater) {
    auto config = build_config();
    EXPECT_EQ(config.product_name, "Varnok");
    EXPECT_EQ(config.version, "0.1.5");
    EXPECT_EQ(config.identifier, "net.varnok.desktop");
    EXPECT_EQ(config.app_url,
              std::string(build::dev_build() ? build::dev_origin() : build::service_origin()) + "/pishkhan");
    // Ends the test if the count is wrong, because the next line indexes the first window.
    ASSERT_EQ(config.windows.size(), 1u);
    auto& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Varnok");
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.height, 820);
    EXPECT_EQ(main.min_width, 960);
    EXPECT_EQ(main.min_height, 640);
    EXPECT_FALSE(main.max_width);
    EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focus);
    EXPECT_FALSE(main.center || main.fullscreen || main.maximized);
    EXPECT_EQ(varnok::config::resolve_window_url(config, main), config.app_url);

    // Compares the whole list, so a second endpoint fails the test just as a wrong one does.
    EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{std::string(build::updater_endpoint())});
    EXPECT_EQ(config.updater.pubkey, build::updater_pubkey());
    ASSERT_TRUE(config.default_window_icon);
    // Four bytes for each pixel of a 32 by 32 icon make 4096 bytes.
    EXPECT_EQ(config.default_window_icon->rgba.size(), 32u * 32u * 4u);
}

TEST(Config, ContentSecurityPolicyIsOneLineInOrder) {
    const std::string s(build::service_origin()), a(build::api_origin()), c(build::cdn_origin()),
        d(build::dev_origin()), da(build::dev_api_origin());
    // The policy is compared as one string, so the order of directives and of sources inside them
    // counts. The API origins appear under connect-src alone, and the development origin appears
    // under default-src and connect-src but not under the image, font, style or script sources.
    EXPECT_EQ(build_config().csp,
              "default-src 'self' " + s + " " + d +
                  "; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; " + "connect-src 'self' " +
                  s + " " + a + " " + d + " " + da + "; img-src 'self' data: blob: " + s + " " + c +
                  "; font-src 'self' data: " + s + " " + c + "; style-src 'self' 'unsafe-inline' " + s + " " +
                  c + "; script-src 'self' 'unsafe-inline' 'unsafe-eval' " + s + " " + c +
                  "; form-action 'self' " + s);
}

// Each pair of command and origin is an entry of its own: 12 times 2 is 24 and 12 times 3 is 36.
// One more command for the same origins therefore adds two or three entries, not one.
TEST(Config, AccessList) {
    auto config = build_config();
    // Twelve commands from the local context and the service origin, and in a development build from
    // the development origin too.
    EXPECT_EQ(config.acl.size(), build::dev_build() ? 36u : 24u);
}

TEST(Config, AccessListMatchesOriginsWindowsAndContexts) {
    auto config = build_config();
    const std::string service(build::service_origin()), dev(build::dev_origin());
    // The service's origin written otherwise: upper case, with credentials, with its default port.
    const auto service_url = varnok::url::parse(service);
    // The cases below build addresses from the scheme and host and add a port themselves, so the
    // service origin must not carry one already.
    ASSERT_TRUE(service_url && !service_url->port());
    const std::string scheme = service_url->scheme(), host = service_url->hostname();
    std::string upper_host = host;
    // std::toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : upper_host)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string default_port = std::to_string(*varnok::url::default_port(scheme));
    struct Case {
        std::string command, window;
        PageContext page;
        bool allowed;
    };
    // A page is given as a flag for the local context and an address. Path, query, fragment,
    // credentials and letter case of the host do not change the judgement, but a subdomain, a
    // trailing dot on the host or a blob: prefix before the service's address does. The last rows
    // hold an allowed page fixed and vary the window or command: an unlisted command is refused
    // even from the local context.
    std::vector<Case> cases = {
        {"desktop-context", "main", {false, service + "/pishkhan"}, true},
        {"desktop-context", "main", {false, service + "/any/path?q=1#frag"}, true},
        {"desktop-context", "main", {false, service}, true},
        {"listen", "main", {false, dev + "/pishkhan/x"}, build::dev_build()},
        {"unlisten", "main", {true, ""}, true},
        {"install-update", "main", {true, ""}, true},
        {"desktop-context", "main", {false, std::string(build::dev_api_origin()) + "/pishkhan"}, false},
        {"desktop-context", "main", {false, "https://example.com/pishkhan"}, false},
        {"desktop-context",
         "main",
         {false, "http://" + std::string(varnok::config::service_domain()) + "/"},
         false},
        {"desktop-context",
         "main",
         {false, "https://sub." + std::string(varnok::config::service_domain()) + "/"},
         false},
        {"desktop-context", "main", {false, "not a url"}, false},
        {"desktop-context", "main", {false, scheme + "://" + upper_host + "/pishkhan"}, true},
        {"desktop-context", "main", {false, scheme + "://user:pw@" + host + "/pishkhan"}, true},
        {"desktop-context", "main", {false, scheme + "://" + host + ":" + default_port + "/"}, true},
        {"desktop-context", "main", {false, scheme + "://" + host + ".:" + default_port + "/"}, false},
        {"desktop-context", "main", {false, "blob:" + service + "/7f3a"}, false},
        {"desktop-context", "main", {false, "file:///pishkhan"}, false},
        {"desktop-context", "main", {false, "data:text/html,x"}, false},
        {"desktop-context", "other", {false, service + "/pishkhan"}, false},
        {"get_background_settings", "main", {false, service + "/pishkhan"}, false},
        {"dialog.message", "main", {true, ""}, false},
        {"plugin:window|close", "main", {false, service + "/pishkhan"}, false},
    };
    for (auto& c : cases) {
        // Names the case in a failure message, since both expectations below are shared by the
        // whole table.
        SCOPED_TRACE(c.command + " from " + c.page.url);
        EXPECT_EQ(varnok::config::acl_allows(config, c.command, c.window, c.page), c.allowed);
        // The same judgement from the address parsed once at its commit.
        PageContext committed = c.page;
        committed.parsed = varnok::config::parse_address(c.page.url);
        EXPECT_EQ(varnok::config::acl_allows(config, c.command, c.window, committed), c.allowed);
    }
    // The parsed address, not the text, is what a call with both is judged by.
    PageContext stale{false, "https://example.com/", varnok::config::parse_address(service + "/pishkhan")};
    // The text alone would be refused, as the example.com case above shows, so a true answer can
    // come only from the parsed address.
    EXPECT_TRUE(varnok::config::acl_allows(config, "desktop-context", "main", stale));
    // The window and page are ones that a listed command is allowed from, so the refusal here is
    // due to the command's name.
    EXPECT_EQ(varnok::config::acl_refusal(config, "x", "main", {false, service}),
              std::optional<std::string>("Command x not allowed by ACL"));
}

} // namespace
