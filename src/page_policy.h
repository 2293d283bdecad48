#pragma once

// The program's answers when the dashboard cannot be shown: which failures get a local page, what
// follows a page process that ended, and the local pages themselves.

#include "shell/page_policy.h"

#include <chrono>
#include <optional>
#include <string>

namespace varnok {

// A page process that ends again within this time after the previous end is not loaded again.
inline constexpr std::chrono::seconds kProcessEndRepeatWindow{30};

// Only a load that got no answer at all gets the offline page; every answer the server sends is
// shown as served.
std::optional<shell::LocalPage> local_page_after_load_failure(shell::LoadFailure failure);

// The first end loads the dashboard again; an end soon after the previous one shows the stopped page.
std::optional<shell::LocalPage>
local_page_after_process_end(std::optional<std::chrono::steady_clock::duration> since_previous_end);

// Only the offline page goes back to the dashboard by itself once the network returns; the stopped
// page waits for the user.
bool reload_when_online(shell::LocalPage page);

// The reload key on the offline page tries the dashboard again, as its button does.
bool retry_on_reload(shell::LocalPage page);

// A Persian right-to-left page with a retry button that goes to `app_url`.
std::string local_page_html(shell::LocalPage page, const std::string& app_url);

shell::PagePolicy page_policy();

} // namespace varnok
