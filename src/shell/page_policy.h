#pragma once

// What a window shows when its dashboard cannot be shown. The backends report what happened in
// portable terms; the program decides what follows and writes the pages, so no backend carries a
// text or a rule of its own.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace varnok::shell {

// The pages the shell serves itself on its local scheme in place of the dashboard.
enum class LocalPage {
    Offline, // the service could not be reached
    Stopped, // the dashboard's page kept ending
};

// How a main-frame load ended without the page. Loads stopped on purpose (by the user, the page, a
// navigation rule or a download) are no failure and are not reported.
enum class LoadFailure {
    NoAnswer,    // before any answer: name resolution, refused or reset connection, TLS failure, timeout
    Interrupted, // the answer broke off after the page had begun to show
};

struct PagePolicy {
    // The local page to show after a failed load; nothing leaves the view as it is.
    std::function<std::optional<LocalPage>(LoadFailure failure)> after_load_failure;
    // After the page's process ended (crash, memory limit, killed): a local page to show instead, or
    // nothing to load the application address again. `since_previous_end` is the time since the
    // window's previous end, if there was one.
    std::function<std::optional<LocalPage>(
        std::optional<std::chrono::steady_clock::duration> since_previous_end)>
        after_process_end;
    // The page's HTML; its retry goes to `app_url`.
    std::function<std::string(LocalPage page, const std::string& app_url)> html;
    // Whether a window showing the local page loads its dashboard again when the system reports the
    // network back; without it none does.
    std::function<bool(LocalPage page)> reload_when_online;
    // Whether the reload key on the local page loads the dashboard again; otherwise the key reloads
    // the local page as any other.
    std::function<bool(LocalPage page)> retry_on_reload;
};

} // namespace varnok::shell
