#pragma once

#include "shell/shell_config.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::shell {
class Shell;
}

namespace varnok::config {

// The shell's own types, under the names the configuration has always used.
using WindowConfig = shell::WindowConfig;
using PageContext = shell::PageContext;
using AclEntry = shell::AccessEntry;
using Rgba32 = shell::Rgba32;

// An address parsed once for the access list: a committed page address or a remote pattern.
std::shared_ptr<const shell::PreparedAddress> parse_address(std::string_view address);

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;      // Base64 of the two-line minisign public key
    std::string next_pubkey; // a second key trusted while the signing key is replaced; empty: none
    std::string ca_file;     // development builds only; empty otherwise
    // An update request that receives nothing for this long fails (tests shorten it).
    std::chrono::seconds stall_timeout{30};
    // The updater executable; empty: libexec/varnok-updater in the bundle around the running program.
    // Set where the program runs outside a bundle that carries one (the headless driver, tests).
    std::string program;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    bool dev_build = false;
    std::string app_url; // the application address of this build
    std::vector<WindowConfig> windows;
    bool with_global_interface = true;
    std::string csp;
    std::vector<AclEntry> acl;
    UpdaterConfig updater;
    std::optional<Rgba32> default_window_icon;
    std::vector<std::string> deep_link_schemes; // none registered
};

// The built-in configuration, materialised on each call (cheap; the program calls it once at start).
Config build_config();

// The configuration the running program was built with (kept by the shell for the run); the
// built-in one when the shell was built without it.
const Config& program_config(const shell::Shell& app);

// The service's registrable domain: the host of the service origin.
std::string_view service_domain();

// The eight program commands, in the order of the command table.
const std::vector<std::string>& program_commands();

// Resolves a window's entry page against the application address.
std::string resolve_window_url(const Config& config, const WindowConfig& window);

// The text a call the access list refuses gets.
std::string acl_refusal_text(std::string_view command);

// What the shell is built with: this configuration's identity and windows (their entry pages
// resolved) and its access list as the shell's access policy.
shell::ShellConfig shell_config(const Config& config);

// The access-list decision for a call. Returns the refusal text, or nothing when allowed.
std::optional<std::string> acl_refusal(const Config& config, std::string_view command,
                                       std::string_view window, const PageContext& page);
bool acl_allows(const Config& config, std::string_view command, std::string_view window,
                const PageContext& page);
// Whether the access list names the page for the window at all, whatever the command.
bool page_on_access_list(const Config& config, std::string_view window, const PageContext& page);

} // namespace varnok::config
