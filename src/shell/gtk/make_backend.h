#pragma once

// The GTK 3 + WebKitGTK 4.1 backend. This header carries no GTK type, so the entry point stays free
// of platform headers.

#include "shell/core.h"
#include "shell/page_policy.h"

#include <memory>
#include <string>

namespace varnok::shell::gtk {

// Reads GTK's own options from the command line; without a display the backend still builds, and
// the loop stops with a fatal error when it is asked to run. `identifier` is the application
// identifier, the program's name and window class. `page_policy` decides what a window shows when
// its dashboard cannot be shown.
std::shared_ptr<Backend> make_backend(int argc, char** argv, std::string identifier, PagePolicy page_policy);

} // namespace varnok::shell::gtk
