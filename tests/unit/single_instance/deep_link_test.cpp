// Addresses the system opens with the program, as the page receives them.

#include "app/app.h"
#include "services/deep_link.h"
#include "shell/headless/headless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using varnok::services::DeepLinkService;
using varnok::shell::Json;
using varnok::shell::RunEvent;
using varnok::shell::headless::HeadlessBackend;

// Runs a shell with only the deep-link service and reports each list of addresses in turn; returns
// the lines the shell reported meanwhile and the service's current links.
std::pair<std::vector<std::string>, std::vector<std::string>>
report(std::vector<std::vector<std::string>> reports) {
    std::vector<std::string> lines, current;
    auto backend = std::make_shared<HeadlessBackend>([&](const Json& line) { lines.push_back(line.dump()); });
    varnok::shell::Builder builder(backend);
    builder.service(std::make_unique<DeepLinkService>());
    auto app = varnok::build_shell(builder, varnok::config::build_config());
    EXPECT_TRUE(app);
    backend->set_driver([&](HeadlessBackend& running) {
        lines.clear(); // the window's own start-up lines
        for (auto& urls : reports) {
            RunEvent event{.kind = RunEvent::Kind::Opened};
            event.urls = urls;
            running.core()->run_event(event);
            running.run_until_idle();
        }
        current = running.shell().service<DeepLinkService>()->current();
    });
    app->run([](varnok::shell::Shell&, const RunEvent&) {});
    return {lines, current};
}

TEST(DeepLink, EmitsTheNormalisedAddressesInOrderWithoutBringingTheWindowForward) {
    auto [lines, current] =
        report({{"HTTPS://Varnok.NET:443/a/../pishkhan?x=1#y", "http://example.com/b c"}});
    EXPECT_EQ(
        lines,
        std::vector<std::string>{
            R"({"event":"deep-link://new-url","payload":["https://varnok.net/pishkhan?x=1#y","http://example.com/b%20c"]})"});
    EXPECT_EQ(current,
              (std::vector<std::string>{"https://varnok.net/pishkhan?x=1#y", "http://example.com/b%20c"}));
}

TEST(DeepLink, OnlyWebAddressesReachThePage) {
    // What the page might navigate to or run: scripts, local files, inline documents, the shell's own
    // pages and any scheme some program registered.
    testing::internal::CaptureStderr();
    auto [lines, current] =
        report({{"javascript:alert(1)", "JavaScript:alert(1)", "file:///etc/passwd",
                 "data:text/html,<script>x()</script>", "varnok://local/offline", "https://a.example/",
                 "blob:https://varnok.net/x", "ftp://a.example/", "mailto:a@example.com"},
                {"javascript:void(0)"}});
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"event":"deep-link://new-url","payload":["https://a.example/"]})"});
    EXPECT_EQ(current, std::vector<std::string>{"https://a.example/"});
    // Each dropped address is one line of its own.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9) << log;
    EXPECT_NE(
        log.find("deep link dropped: only http and https addresses reach the page: file:///etc/passwd\n"),
        std::string::npos)
        << log;
}

TEST(DeepLink, EachReportReplacesTheCurrentLinks) {
    auto [lines, current] = report({{"https://a.example/"}, {"https://b.example/x"}});
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(current, std::vector<std::string>{"https://b.example/x"});
}

TEST(DeepLink, AddressesThatDoNotParseAreLeftOut) {
    auto [lines, current] = report({{"https://a.example/", "not an address", "https://b.example"}, {"::"}});
    EXPECT_EQ(
        lines,
        std::vector<std::string>{
            R"({"event":"deep-link://new-url","payload":["https://a.example/","https://b.example/"]})"});
    EXPECT_EQ(current, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
}

// Before any page of the service has loaded nothing listens: addresses wait, in order, for the first
// one; the shell's own pages (the offline page) do not count. The same on every backend, since the
// rule is the program's.
TEST(DeepLink, AddressesWaitForTheFirstPageOfTheService) {
    std::vector<std::string> lines;
    auto backend = std::make_shared<HeadlessBackend>([&](const Json& line) { lines.push_back(line.dump()); });
    backend->hold_page_loads(true);
    varnok::shell::Builder builder(backend);
    builder.service(std::make_unique<DeepLinkService>());
    auto app = varnok::build_shell(builder, varnok::config::build_config());
    ASSERT_TRUE(app);
    std::vector<std::vector<std::string>> seen; // the lines after each step
    backend->set_driver([&](HeadlessBackend& running) {
        auto step = [&](const std::function<void()>& action) {
            lines.clear();
            action();
            running.run_until_idle();
            seen.push_back(lines);
        };
        auto open = [&](std::string url) {
            RunEvent event{.kind = RunEvent::Kind::Opened};
            event.urls = {std::move(url)};
            running.core()->run_event(event);
        };
        step([&] { open("https://a.example/"); });
        step([&] { running.finish_page_load("main", /*local=*/true); });
        step([&] { open("https://b.example/"); });
        step([&] { running.finish_page_load("main"); });
        step([&] { open("https://c.example/"); });
        step([&] { running.finish_page_load("main"); });
    });
    app->run([](varnok::shell::Shell&, const RunEvent&) {});
    const std::string a = R"({"event":"deep-link://new-url","payload":["https://a.example/"]})";
    const std::string b = R"({"event":"deep-link://new-url","payload":["https://b.example/"]})";
    const std::string c = R"({"event":"deep-link://new-url","payload":["https://c.example/"]})";
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{}, {}, {}, {a, b}, {c}, {}}));
}

} // namespace
