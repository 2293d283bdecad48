#pragma once

#include <string>

namespace varnok::shell {

// The shell's own page-side interface (window.varnokDesktop), injected at document start into the top
// frame of the main window's pages, before the services' scripts.
std::string bridge_page_script();

} // namespace varnok::shell
