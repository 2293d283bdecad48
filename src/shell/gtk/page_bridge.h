#pragma once

// The page side of the bridge in a web view: the interface scripts, and who gets the secret that
// makes a page's messages count.

#include "shell/shell.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace varnok::shell::gtk {

// The pages that may hold a window's bridge token: the top-frame origins the access list names for
// the window (as a page's `location.origin` reads), and whether its local pages may call.
struct BridgeAudience {
    std::vector<std::string> origins;
    bool local = false;
};
BridgeAudience bridge_audience(const std::vector<AccessEntry>& acl, const std::string& window);

// The page scripts as one script that knows the token, when the page's own address is one of the
// audience's; without an audience it knows none.
std::string wrap_page_scripts(const std::string& scripts, const std::string& token,
                              const BridgeAudience* audience);

// Adds the page scripts to the top frame of every page, in two forms that never meet in one page:
// with the token for the audience's pages, without it for all others. Both give the same interface,
// so a page without the token gets the usual refusals.
void add_bridge_scripts(WebKitUserContentManager* content, const std::string& scripts,
                        const std::string& token, const BridgeAudience& audience);

} // namespace varnok::shell::gtk
