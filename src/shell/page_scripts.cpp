#include "shell/page_scripts.h"

namespace varnok::shell {

// Filled in with the web view backend.
std::string bridge_page_script() { return {}; }
std::string dialog_page_script() { return {}; }
std::string notification_page_script() { return {}; }
std::string opener_page_script() { return {}; }

} // namespace varnok::shell
