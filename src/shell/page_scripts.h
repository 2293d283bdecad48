#pragma once

#include <string>

namespace varnok::shell {

// The shell's own page-side interface (window.varnokDesktop) and the services' page scripts. Each is
// injected at document start into the top frame of the main window's pages.
std::string bridge_page_script();
std::string dialog_page_script();
std::string notification_page_script();
std::string opener_page_script();

} // namespace varnok::shell
