#pragma once

#include <string>

namespace varnok::services {

// The page scripts the services bring, injected after the shell's own interface into the top frame of
// the main window's pages. Each speaks only through window.varnokDesktop.
std::string dialog_page_script();
std::string notification_page_script();
std::string opener_page_script();

} // namespace varnok::services
