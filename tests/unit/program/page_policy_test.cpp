// What a window shows when the dashboard cannot be shown: the offline page only without any answer,
// the stopped page only for a page process that ends again soon.

#include "page_policy.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

using namespace std::chrono_literals;
using shell::LocalPage;

TEST(PagePolicy, OnlyALoadWithoutAnswerGetsTheOfflinePage) {
    EXPECT_EQ(local_page_after_load_failure(shell::LoadFailure::NoAnswer), LocalPage::Offline);
    // What the server began to send stays on screen.
    EXPECT_EQ(local_page_after_load_failure(shell::LoadFailure::Interrupted), std::nullopt);
}

TEST(PagePolicy, AnEndedPageComesBackUnlessItEndsAgainSoon) {
    struct Case {
        std::optional<std::chrono::steady_clock::duration> since_previous;
        std::optional<LocalPage> page;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {0s, LocalPage::Stopped},
        {kProcessEndRepeatWindow - 1ms, LocalPage::Stopped},
        {kProcessEndRepeatWindow, std::nullopt},
        {2h, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_page_after_process_end(c.since_previous), c.page)
            << (c.since_previous
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(*c.since_previous).count()
                    : -1);
}

TEST(PagePolicy, LocalPagesSayTheirCauseAndRetryTheApplicationAddress) {
    const std::string app_url = "https://varnok.net/pishkhan?a=</script><b>\"'";
    const std::string offline = local_page_html(LocalPage::Offline, app_url);
    const std::string stopped = local_page_html(LocalPage::Stopped, app_url);
    EXPECT_NE(offline.find("<h1>پیشخوان باز نشد</h1>"), std::string::npos);
    EXPECT_NE(offline.find("اتصال اینترنت را بررسی کنید"), std::string::npos);
    EXPECT_NE(stopped.find("<h1>پیشخوان متوقف شد</h1>"), std::string::npos);
    // The stopped page is about the dashboard, not the network, and does not reload when the network returns.
    EXPECT_EQ(stopped.find("اتصال"), std::string::npos);
    EXPECT_EQ(stopped.find("'online'"), std::string::npos);
    EXPECT_NE(offline.find("'online'"), std::string::npos);
    // The window's own reload when the system reports the network back follows the same rule, and
    // so does the reload key.
    const auto policy = page_policy();
    ASSERT_TRUE(policy.reload_when_online && policy.retry_on_reload);
    EXPECT_TRUE(policy.reload_when_online(LocalPage::Offline));
    EXPECT_FALSE(policy.reload_when_online(LocalPage::Stopped));
    EXPECT_TRUE(policy.retry_on_reload(LocalPage::Offline));
    EXPECT_FALSE(policy.retry_on_reload(LocalPage::Stopped));
    for (const auto& html : {offline, stopped}) {
        // Read right to left as Persian, by screen readers too, and dark when the desktop is.
        EXPECT_NE(html.find(R"(<html lang="fa" dir="rtl">)"), std::string::npos);
        EXPECT_NE(html.find("@media (prefers-color-scheme: dark)"), std::string::npos);
        EXPECT_NE(html.find(R"(<button id="retry" type="button" autofocus>تلاش دوباره</button>)"),
                  std::string::npos);
        EXPECT_NE(html.find(R"(var appUrl = "https://varnok.net/pishkhan?a=\u003c/script>\u003cb>\"'";)"),
                  std::string::npos)
            << html;
        EXPECT_EQ(html.find("</script><b>"), std::string::npos);
    }
}

} // namespace
} // namespace varnok
