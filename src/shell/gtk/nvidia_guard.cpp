/*
 * Checks driver paths and the environment, then passes both facts to a side-effect-free decision.
 */
#include "shell/gtk/nvidia_guard.h"

#include <cstdlib>
#include <unistd.h>

namespace varnok::shell::gtk {

// An empty string is non-null, so it counts as the user's choice too.
bool should_disable_dmabuf_renderer(bool nvidia_driver_loaded, const char* user_value) {
    return nvidia_driver_loaded && user_value == nullptr;
}

bool nvidia_driver_loaded() {
    return access("/sys/module/nvidia", F_OK) == 0 || access("/proc/driver/nvidia/version", F_OK) == 0;
}

// The final 0 makes setenv keep an existing value; child processes started later inherit the
// variable.
void apply_nvidia_guard() {
    if (should_disable_dmabuf_renderer(nvidia_driver_loaded(), std::getenv(kDisableDmabufVariable)))
        setenv(kDisableDmabufVariable, "1", 0);
}

} // namespace varnok::shell::gtk
