// The user's time an X11 startup id carries, which a window brought forward presents itself with.

#include "shell/gtk/web_window.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupId, TimeIsTheDecimalAfterTheLastTimeMark) {
    struct Case {
        const char* id;
        std::optional<uint32_t> time;
    };
    const Case cases[] = {
        {"launcher-1-host-varnok-0_TIME4242", 4242},
        {"_TIME7", 7},
        {"a_TIME1-b_TIME99", 99},
        {"_TIME4294967295", 4294967295u},
        {"_TIME4294967296", std::nullopt}, // past 32 bits
        {"_TIME0", std::nullopt},          // the "current time" of X11, which is no time
        {"_TIME", std::nullopt},
        {"_TIME-5", std::nullopt},
        {"_TIME+5", std::nullopt},
        {"_TIME12x", std::nullopt},
        {"gnome-shell/Varnok/1234-5-host", std::nullopt}, // a Wayland token
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(varnok::shell::gtk::startup_id_time(c.id), c.time) << c.id;
}

} // namespace
