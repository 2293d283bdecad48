#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::config {

struct WindowConfig {
    std::string label;
    std::string url; // entry page; "index.html" stands for the application address
    std::string title;
    double width = 0, height = 0;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool create = true;
    // Every other property keeps the shell's default.
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true, visible = true, focus = true, center = false;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, drag_drop_enabled = true;
};

// An address parsed once for the access list: a committed page address or a remote pattern.
struct ParsedAddress;
std::shared_ptr<const ParsedAddress> parse_address(std::string_view address);

// The context a page call comes from, as the access list judges it.
struct PageContext {
    bool local = false;   // a page the shell serves itself
    std::string url;      // the committed address of the calling top frame (remote pages)
    // `url` parsed when it was committed, shared by every call until the next commit; without it the
    // address is parsed per call.
    std::shared_ptr<const ParsedAddress> parsed;
};

struct AclEntry {
    std::string command;
    std::string window;            // exact label
    bool local = false;            // local context
    std::string remote_pattern;    // remote context: an address pattern
    std::shared_ptr<const ParsedAddress> parsed_pattern;   // set by build_config; else parsed per call
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;            // Base64 of the two-line minisign public key
    std::string windows_install_mode;
    std::string ca_file;           // development builds only; empty otherwise
    // An update request that receives nothing for this long fails (tests shorten it).
    std::chrono::seconds stall_timeout{30};
};

struct Rgba32 {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;     // width * height * 4 bytes, rows top to bottom
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    bool dev_build = false;
    std::string app_url;           // the application address of this build
    std::vector<WindowConfig> windows;
    bool with_global_interface = true;
    std::string csp;
    std::vector<std::string> capabilities;
    std::vector<std::string> capability_permissions; // what "default" grants
    std::vector<std::string> permissions;            // the program's sixteen
    std::vector<AclEntry> acl;
    UpdaterConfig updater;
    std::vector<std::string> bundle_icons;
    std::optional<Rgba32> default_window_icon;
    std::vector<std::string> deep_link_schemes;      // none registered
};

// The built-in configuration, materialised on each call (cheap; the program calls it once at start).
Config build_config();

// The service's registrable domain: the host of the service origin.
std::string_view service_domain();

// The eight program commands, in the order of the command table.
const std::vector<std::string>& program_commands();

// Resolves a window's entry page against the application address.
std::string resolve_window_url(const Config& config, const WindowConfig& window);

// The access-list decision for a call. Returns the refusal text, or nothing when allowed.
std::optional<std::string> acl_refusal(const Config& config, std::string_view command, std::string_view window,
                                       const PageContext& page);
bool acl_allows(const Config& config, std::string_view command, std::string_view window, const PageContext& page);

} // namespace varnok::config
