// The NVIDIA guard's decision: the renderer is turned off only where the driver is loaded and the
// user has not chosen.

#include "shell/gtk/nvidia_guard.h"

#include <gtest/gtest.h>

namespace varnok::shell::gtk {
namespace {

TEST(NvidiaGuard, TurnsTheDmabufRendererOffOnlyForTheDriverWhenTheUserHasNotChosen) {
    struct Case {
        bool driver;
        const char* value; // nullptr: unset
        bool turn_off;
    } cases[] = {
        {true, nullptr, true},   {true, "0", false}, // the user wants the renderer
        {true, "1", false},                          // already off
        {true, "", false},                           // set, however oddly: the user's
        {false, nullptr, false}, {false, "0", false}, {false, "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_disable_dmabuf_renderer(c.driver, c.value), c.turn_off)
            << "driver " << c.driver << ", value " << (c.value ? c.value : "(unset)");
}

} // namespace
} // namespace varnok::shell::gtk
