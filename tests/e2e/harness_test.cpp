// The harness's own X11 window search, which every window test stands on: while other windows open
// and close, as a starting program's short-lived ones do, it gives the ids of the windows sought and
// nothing else.

#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnok::e2e {
namespace {

TEST(Harness, WindowSearchGivesOnlyTheWindowsIdsWhileOtherWindowsComeAndGo) {
    VARNOK_E2E_SKIP_ON_WAYLAND(
        "the compositor's window list comes whole; no window vanishes in the middle of it");
    Session session({.start_server = false, .window_manager = true});
    ASSERT_TRUE(session.ok()) << session.error();
    auto steady = Process::spawn({"xmessage", "-title", "steady", "steady"}, session.env(),
                                 session.dir() / "steady.log");
    ASSERT_TRUE(steady) << steady.error();
    auto id = session.wait_window("steady", 30s);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->find_first_not_of("0123456789"), std::string::npos) << *id;

    auto churn = Process::spawn({"sh", "-c", "while :; do xmessage -timeout 1 passing & sleep 0.05; done"},
                                session.env(), session.dir() / "churn.log");
    ASSERT_TRUE(churn) << churn.error();
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (int search = 1; std::chrono::steady_clock::now() < end; ++search) {
        for (bool only_visible : {true, false})
            ASSERT_EQ(session.windows("steady", only_visible), std::vector<std::string>{*id})
                << "search " << search << (only_visible ? ", visible windows" : ", all windows");
        ASSERT_EQ(session.wait_window("steady", 10s), id) << "search " << search;
    }
}

} // namespace
} // namespace varnok::e2e
