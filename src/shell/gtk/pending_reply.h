#pragma once

// The answer channel of one page call through the web view's script message handler.

#include "shell/gtk/gtk_backend.h"

#include <memory>
#include <string>

namespace varnok::shell::gtk {

// A Reply that answers the page's call `command`. It may be answered from any thread; WebKit is
// touched on the main thread only, and an answer after the page navigated away or the view is gone
// is harmless. A call whose Reply goes unanswered is refused as not answered.
Reply make_page_reply(std::weak_ptr<GtkBackend> backend, WebKitScriptMessageReply* reply, JSCContext* context,
                      std::string command);

} // namespace varnok::shell::gtk
