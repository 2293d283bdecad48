#pragma once

// Kept apart from the harness: Xlib's header defines macros (Status, None, Bool) that clash with
// ordinary names.

#include <string>
#include <vector>

namespace varnok::e2e {

// The ids (decimal) of the windows of X display `display_name` whose title is exactly `title`; with
// `only_visible`, only those that are viewable.
std::vector<std::string> x11_windows(const std::string& display_name, const std::string& title,
                                     bool only_visible);

// The ids (decimal) of the viewable windows whose _NET_WM_WINDOW_TYPE holds `type` (an atom's name, such
// as "_NET_WM_WINDOW_TYPE_POPUP_MENU" for an open context menu).
std::vector<std::string> x11_windows_of_type(const std::string& display_name, const std::string& type);

} // namespace varnok::e2e
