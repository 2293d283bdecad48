// Addresses the system opens with the program, as the page receives them.

#include "lib.h"
#include "services/deep_link.h"
#include "shell/headless/headless.h"

#include <gtest/gtest.h>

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
    auto [lines, current] = report({{"HTTPS://Varnok.NET:443/a/../pishkhan?x=1#y", "varnok:open%20this"}});
    EXPECT_EQ(
        lines,
        std::vector<std::string>{
            R"({"event":"deep-link://new-url","payload":["https://varnok.net/pishkhan?x=1#y","varnok:open%20this"]})"});
    EXPECT_EQ(current, (std::vector<std::string>{"https://varnok.net/pishkhan?x=1#y", "varnok:open%20this"}));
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

} // namespace
