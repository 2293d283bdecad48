#pragma once

// What the program hands the shell when it builds it: its identity, its windows, and the access
// policy every page call passes. The shell knows nothing else of the program's configuration.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::shell {

struct WindowConfig {
    std::string label;
    std::string url; // entry page; "index.html" stands for the application address
    std::string title;
    double width = 0, height = 0;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool create = true;
    // Every other property keeps the shell's default.
    bool resizable = true, closable = true;
    bool decorations = true, visible = true, focus = true, center = false;
    bool fullscreen = false, maximized = false;
    bool always_on_top = false, always_on_bottom = false;
};

struct Rgba32 {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba; // width * height * 4 bytes, rows top to bottom
};

// What the access policy makes of an address once (a committed page address, a pattern of its
// list), so that it is not worked out again on every call. The shell only carries it.
struct PreparedAddress {
    virtual ~PreparedAddress() = default;
};

// The context a page call comes from, as the access policy judges it.
struct PageContext {
    bool local = false; // a page the shell serves itself
    std::string url;    // the committed address of the calling top frame (remote pages)
    // `url` prepared by the policy when it was committed, shared by every call until the next
    // commit; without it the policy works from `url`.
    std::shared_ptr<const PreparedAddress> parsed;
};

// One entry of the access list: a command that pages of a window may call, either from the pages
// the shell serves itself or from remote pages matching an address pattern.
struct AccessEntry {
    std::string command;
    std::string window;                                    // exact label
    bool local = false;                                    // local context
    std::string remote_pattern;                            // remote context: an address pattern
    std::shared_ptr<const PreparedAddress> parsed_pattern; // prepared once; else worked out per call
};

// The program's access policy, handed to the shell as a value. The backends read `entries` to
// decide which pages get the bridge's secret; the core asks `allows` before any call is served.
struct AccessPolicy {
    std::vector<AccessEntry> entries;
    // Whether the call may go on. Main thread. Without it every call is refused.
    std::function<bool(std::string_view command, std::string_view window, const PageContext& page)> allows;
    // The text a refused call gets.
    std::function<std::string(std::string_view command)> refusal;
    // Prepares a committed page address for the judgements until the next commit (optional).
    std::function<std::shared_ptr<const PreparedAddress>(std::string_view address)> prepare;
};

// A click on a notification's body: the action id listeners get for it (empty: the desktop's own
// "default"), and its label where the desktop shows one.
struct NotificationClick {
    std::string action;
    std::string label;
};

struct ShellConfig {
    std::string product_name;
    std::string identifier; // names the data folders and the session-bus names
    bool dev_build = false; // the page's developer tools
    std::string app_url;    // the application address
    // Windows created when the loop starts; each `url` is the address it loads.
    std::vector<WindowConfig> windows;
    bool with_global_interface = true;
    std::string csp; // the content-security policy of the pages the shell serves
    std::optional<Rgba32> default_window_icon;
    NotificationClick notification_click;
    AccessPolicy access;
    // The entry executable's file name, in the folder of the running one: a restart starts it (it
    // takes the single-instance socket again), and the installed bundle is found from it.
    std::string entry_executable;
    // The label of the context menu's entry that opens a link by the program's rules, where the
    // toolkit's own entry has none.
    std::string open_link_label;
};

} // namespace varnok::shell
