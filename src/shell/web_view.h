#pragma once

// What the web view does beyond showing the page: downloads, its keys and its context menu. The
// backend carries out the mechanics; what the program decides (where a file goes, what the user is
// told, where a link opens) comes from a WebViewPolicy service, and the key and menu rules are the
// pure functions below.

#include "shell/shell.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::shell {

struct DownloadStart {
    std::string suggested_name; // from the answer's headers or the link's download attribute
    std::string source_url;
    // The desktop's own Downloads folder, when the user's settings name one.
    std::optional<std::filesystem::path> platform_folder;
    // The window the download came from, and the top frame's committed page there when it began
    // (an empty address when the window is not known).
    std::string window;
    PageContext page;
    // The user started it: a click or a key led to the navigation that became the download.
    bool user_initiated = false;
    // The HTTP status of the answer the file would come from; 0 when the answer carries none.
    unsigned status = 0;
};

// Installed as a service by the program; the backend looks it up and calls it on the main thread.
class WebViewPolicy : public Service {
  public:
    std::string_view name() const override { return "web-view"; }
    Status<> start(Shell&) override { return success(); }

    // A download begins: creates the file the transfer writes to until it is complete. An error
    // cancels the download (the policy has told the user, or refused it without telling). Every
    // answer comes here, error statuses included: which of them is a file is the policy's call.
    virtual Result<std::filesystem::path> download_started(Shell& app, uint64_t id,
                                                           const DownloadStart& start) = 0;
    // The transfer into the file of `download_started` is complete.
    virtual void download_finished(Shell& app, uint64_t id) = 0;
    // The transfer failed or was cancelled; the partial file may be left.
    virtual void download_failed(Shell& app, uint64_t id, const std::string& reason) = 0;
    // The download failed before it had an answer to name the file by (no connection, for example),
    // or its answer was an error.
    virtual void download_failed_unstarted(Shell& app, const DownloadStart& start,
                                           const std::string& reason) = 0;

    // A link the user chose to open from the context menu, on the page at `page_url`: the address
    // to load in the window, or nothing when the program sent it elsewhere or refused it.
    virtual std::optional<std::string> open_link(Shell& app, const std::string& link,
                                                 const std::string& page_url) = 0;
};

// ---- Keys ----

enum class ViewCommand { Quit, Reload, ReloadBypassingCache, ZoomIn, ZoomOut, ZoomReset };

struct KeyChord {
    std::string_view key; // the X keysym name: "q", "F5", "equal", "KP_Add" …
    bool ctrl = false, shift = false, alt = false, super = false;
};

// The browser keys the window answers itself, before the page sees them.
std::optional<ViewCommand> view_shortcut(const KeyChord& chord);

// The zoom steps of a browser; `direction` > 0 zooms in. A level between steps moves to the next.
double next_zoom_level(double current, int direction);

// ---- Context menu ----

enum class MenuEntryFate { Keep, Drop, OpenByLinkRules };

// What happens to an entry WebKit proposes, by its action name ("copy", "open-link",
// "inspect-element" …; see the backend's table). Unknown actions are dropped.
MenuEntryFate context_menu_fate(std::string_view action, bool dev_build);

} // namespace varnok::shell
