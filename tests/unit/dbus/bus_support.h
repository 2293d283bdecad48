#pragma once

#include "peer_process.h"

#include <glib.h>

namespace varnok::testing {

// Runs what is due in the default main context, where the tray lives.
inline void pump_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

} // namespace varnok::testing
