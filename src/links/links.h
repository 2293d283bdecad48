#pragma once

// The link rules (in-app paths for notifications, outside links for the system opener) and the
// notification text helpers. Pure functions: the service domain is passed in by the caller.

#include "result.h"
#include "url/url.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// Turns a link into a path inside the service ("/", "/a?b#c"), or nothing. A text that starts with a
// single "/" is kept as it is; an absolute link counts only as https on the service domain or on its
// "www." host. Text that is not valid UTF-8 yields nothing.
std::optional<std::string> to_in_app_path(std::string_view link, std::string_view service_domain);

// Why an address may not go to the system opener: it is no address to open (not a URL, ill-formed
// UTF-8, a web address without a host or into the service domain), or its scheme is outside the
// allowed set.
enum class OutsideUrlRefusal { Invalid, Unsupported };

// Decides whether an address may go to the system opener. Web addresses into the service domain or
// any of its subdomains are refused (Invalid), as are schemes outside the allowed set (Unsupported).
// On success the parsed URL is returned: its serialization is what gets opened.
Result<url::URL, OutsideUrlRefusal> check_outside_url(std::string_view address,
                                                      std::string_view service_domain);

// Where a link the user opens from the web view's menu goes, as a click on it would: an address of
// the page's own origin or an in-app path stays in the window (`url` is what to load there), an
// address the opener takes goes to the system's handler (`url` is its normalised form), anything
// else goes nowhere.
struct OpenedLink {
    enum class Where { Window, Opener, Nowhere };
    Where where = Where::Nowhere;
    std::string url;
    bool operator==(const OpenedLink&) const = default;
};
OpenedLink route_opened_link(std::string_view link, std::string_view page_url,
                             std::string_view service_domain);

// Collapses every run of white space into one space, drops it at both ends and keeps the first
// `limit` characters (Unicode scalar values). Ill-formed UTF-8 reads as U+FFFD.
std::string clean_notification_text(std::string_view text, size_t limit);

// A stable non-negative 31-bit number for a notification id: h = h * 31 + byte over the UTF-8 bytes.
int32_t notification_numeric_id(std::string_view id);

} // namespace varnok
