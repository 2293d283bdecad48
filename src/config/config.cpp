/*
 * Assembles the program's configuration from the build values and decides which page may call
 * which command. build_config produces the content policy and the access list, and shell_config
 * hands both to the shell together with the functions that judge a call. A judgement picks the
 * entries for the command and window, then compares the page with them, by the local flag or by
 * parsed address. Addresses are parsed ahead where possible, so a call normally costs comparisons
 * only.
 */
#include "config/config.h"
#include "config/build_values.h"
#include "shell/shell.h"
#include "url/origin.h"
#include "url/url.h"

#include <algorithm>

namespace varnok::config {

// Holds an address with its origin worked out once. Text that does not parse is kept as an empty
// url with a default origin, so parsing never yields a null pointer and such an address simply
// matches nothing.
struct ParsedAddress : shell::PreparedAddress {
    explicit ParsedAddress(std::optional<url::URL> parsed)
        : url(std::move(parsed)), origin(url ? url::Origin::of(*url) : url::Origin()) {}
    // Must stay declared before origin: members are initialised in declaration order, and origin
    // is computed from url.
    std::optional<url::URL> url;
    url::Origin origin;
};

namespace {

constexpr uint8_t kIcon32[] = {
#include "config/icon_32x32.inc"
};
// 32 by 32 pixels at four bytes each is 4096 bytes; an icon file of another size stops the build
// here instead of giving a wrong picture at run time.
static_assert(sizeof kIcon32 == 32 * 32 * 4);

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before each part but the first, so one part comes out bare and an
        // empty list gives an empty string.
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::string build_csp() {
    const std::string service(build::service_origin()), api(build::api_origin()), cdn(build::cdn_origin());
    const std::string dev(build::dev_origin()), dev_api(build::dev_api_origin());
    const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
        {"default-src", {"'self'", service, dev}},
        {"base-uri", {"'self'"}},
        {"object-src", {"'none'"}},
        {"frame-ancestors", {"'none'"}},
        {"connect-src", {"'self'", service, api, dev, dev_api}},
        {"img-src", {"'self'", "data:", "blob:", service, cdn}},
        {"font-src", {"'self'", "data:", service, cdn}},
        {"style-src", {"'self'", "'unsafe-inline'", service, cdn}},
        {"script-src", {"'self'", "'unsafe-inline'", "'unsafe-eval'", service, cdn}},
        {"form-action", {"'self'", service}},
    };
    // Each directive becomes its name and sources parted by spaces, as in "base-uri 'self'"; the
    // directives are then joined with "; " into one header value.
    std::vector<std::string> lines;
    for (auto& [name, sources] : directives)
        lines.push_back(name + " " + join(sources, " "));
    return join(lines, "; ");
}

// The twelve commands of the access list: the program's eight and the shell's four event commands.
// The development origin is a port on the user's own machine that any local process may listen on,
// so only a development build lets it call the program.
std::vector<AclEntry> build_acl(bool dev_build) {
    // A copy, because the event commands are appended to it and the shared list must stay at the
    // program's own.
    std::vector<std::string> commands = program_commands();
    for (const char* event_command : {"emit", "emit_to", "listen", "unlisten"})
        commands.emplace_back(event_command);
    std::vector<AclEntry> acl;
    // Each command gets one entry for local pages and one for the service origin, plus one for the
    // development origin in a development build: 24 entries for twelve commands, or 36.
    for (auto& command : commands) {
        acl.push_back({command, "main", true, {}});
        acl.push_back({command, "main", false, std::string(build::service_origin())});
        if (dev_build)
            acl.push_back({command, "main", false, std::string(build::dev_origin())});
    }
    // Patterns are parsed here once, so that judging a call need not parse them again. Local
    // entries have no pattern and keep a null pointer.
    for (auto& entry : acl)
        if (!entry.local)
            entry.parsed_pattern = parse_address(entry.remote_pattern);
    return acl;
}

// The same origin (an opaque one matches nothing), from the page's own address: a blob address carries
// the origin of another and is not itself the page the list names. A pattern without a path (or with
// "/") leaves path, query and fragment open.
bool remote_pattern_matches(const ParsedAddress& pattern, const ParsedAddress& page) {
    if (pattern.origin != page.origin)
        return false;
    // Neither origin is opaque, so both addresses parsed.
    const auto& pattern_url = pattern.url;
    const auto& page_url = page.url;
    if (page_url->scheme() != page.origin.scheme() || pattern_url->scheme() != pattern.origin.scheme())
        return false;
    // A path in the pattern must equal the page's path exactly; it is not a prefix. A pattern
    // ending in /a admits /a but not /a/b.
    auto pattern_path = pattern_url->pathname();
    if (pattern_path != "/" && !pattern_path.empty() && pattern_path != page_url->pathname())
        return false;
    // An absent or empty query in the pattern asks for nothing; otherwise the page must carry the
    // same one. The fragment follows the same rule.
    auto& query = pattern_url->query();
    if (query && !query->empty() && query != page_url->query())
        return false;
    auto& fragment = pattern_url->fragment();
    if (fragment && !fragment->empty() && fragment != page_url->fragment())
        return false;
    return true;
}

} // namespace

std::string_view service_domain() {
    // Computed on the first call and kept for the run, which is what keeps the returned view
    // valid. An origin that does not parse gives an empty domain.
    static const std::string domain = [] {
        auto parsed = url::parse(build::service_origin());
        std::string host = parsed ? parsed->hostname() : std::string();
        // Drops the root dots a full host name may end with, so "example.com." becomes
        // "example.com".
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        return host;
    }();
    return domain;
}

const std::vector<std::string>& program_commands() {
    static const std::vector<std::string> commands = {
        "get-background-settings",  "set-background-enabled", "desktop-context",  "open-external-url",
        "show-native-notification", "quit-application",       "check-for-update", "install-update",
    };
    return commands;
}

Config build_config() {
    Config config;
    config.product_name = "Varnok";
    config.version = build::version();
    config.identifier = build::identifier();
    config.package_name = "varnok-desktop";
    config.package_description = "Varnok Desktop";
    config.dev_build = build::dev_build();
    // The same flag picks the origin here and decides in build_acl whether the development origin
    // is listed, so the application page is always on its own access list.
    config.app_url =
        std::string(config.dev_build ? build::dev_origin() : build::service_origin()) + "/pishkhan";

    WindowConfig main;
    // The access list names its window by this label; with a different label here, no entry would
    // match the window's calls.
    main.label = "main";
    main.url = "index.html";
    main.title = "Varnok";
    main.width = 1280;
    main.height = 820;
    main.min_width = 960;
    main.min_height = 640;
    config.windows.push_back(main);

    config.with_global_interface = true;
    config.csp = build_csp();
    config.acl = build_acl(config.dev_build);

    config.updater.endpoints = {std::string(build::updater_endpoint())};
    config.updater.pubkey = build::updater_pubkey();
    config.updater.next_pubkey = build::updater_next_pubkey();
    config.updater.ca_file = build::updater_ca_file();

    config.default_window_icon = Rgba32{32, 32, std::vector<uint8_t>(std::begin(kIcon32), std::end(kIcon32))};
    return config;
}

std::string resolve_window_url(const Config& config, const WindowConfig& window) {
    if (window.url == "index.html")
        return config.app_url;
    // Standard relative resolution: with a base path of /pishkhan, "settings" replaces the last
    // segment and gives /settings. If either address fails to parse, the application address is
    // used.
    auto base = url::parse(config.app_url);
    auto joined = base ? url::parse(window.url, &*base) : std::nullopt;
    return joined ? joined->serialize() : config.app_url;
}

std::shared_ptr<const shell::PreparedAddress> parse_address(std::string_view address) {
    return std::make_shared<const ParsedAddress>(url::parse(address));
}

namespace {

// Whether one of the entries that pass `keep` matches the page's context.
template <class Keep> bool any_entry_matches(const Config& config, const PageContext& page, Keep keep) {
    // Without the address parsed at its commit, it is parsed once here, and only when a remote entry
    // is looked at.
    // Every prepared address the shell carries comes from parse_address.
    auto page_url = std::static_pointer_cast<const ParsedAddress>(page.parsed);
    // Stops at the first entry that matches. The keep test comes first because it is cheap and
    // spares the address work for entries of other commands or windows.
    return std::any_of(config.acl.begin(), config.acl.end(), [&](const AclEntry& entry) {
        if (!keep(entry))
            return false;
        // A local page is matched by local entries alone and a remote page by remote ones; a local
        // page's address is never looked at.
        if (page.local)
            return entry.local;
        if (entry.local)
            return false;
        if (!page_url)
            page_url = std::static_pointer_cast<const ParsedAddress>(parse_address(page.url));
        // An entry whose pattern was not parsed ahead is parsed on the spot, with the same result
        // but at a cost on each judgement.
        auto pattern = std::static_pointer_cast<const ParsedAddress>(
            entry.parsed_pattern ? entry.parsed_pattern : parse_address(entry.remote_pattern));
        return remote_pattern_matches(*pattern, *page_url);
    });
}

} // namespace

bool acl_allows(const Config& config, std::string_view command, std::string_view window,
                const PageContext& page) {
    return any_entry_matches(config, page, [&](const AclEntry& entry) {
        return entry.command == command && entry.window == window;
    });
}

// Uses the same matching as acl_allows without the command, so a page can be on the list and still
// be refused a particular command.
bool page_on_access_list(const Config& config, std::string_view window, const PageContext& page) {
    return any_entry_matches(config, page, [&](const AclEntry& entry) { return entry.window == window; });
}

std::optional<std::string> acl_refusal(const Config& config, std::string_view command,
                                       std::string_view window, const PageContext& page) {
    if (acl_allows(config, command, window, page))
        return std::nullopt;
    return acl_refusal_text(command);
}

const Config& program_config(const shell::Shell& app) {
    // The reference points into the shell's state or to the static below, so the caller does not
    // own it.
    if (const auto* config = app.state<Config>())
        return *config;
    static const Config built_in = build_config();
    return built_in;
}

std::string acl_refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

shell::ShellConfig shell_config(const Config& config) {
    shell::ShellConfig shell;
    shell.product_name = config.product_name;
    shell.identifier = config.identifier;
    shell.dev_build = config.dev_build;
    shell.app_url = config.app_url;
    for (const auto& window : config.windows) {
        shell.windows.push_back(window);
        // The copied window still has its configured entry page; it is replaced by the full
        // address, as the shell's configuration is given no Config to resolve it against.
        shell.windows.back().url = resolve_window_url(config, window);
    }
    shell.with_global_interface = config.with_global_interface;
    shell.csp = config.csp;
    // The program's listener knows a click on the body as "tap".
    shell.notification_click = {"tap", "باز کردن"};
    shell.default_window_icon = config.default_window_icon;
    shell.entry_executable = "varnok-desktop";
    shell.open_link_label = "Open Link";
    shell.access.entries = config.acl;
    // The judgement reads only the list, which the closure keeps.
    auto list = std::make_shared<Config>();
    // Only the access list is copied, since acl_allows reads nothing else. Sharing it lets copies
    // of the closure use one list and leaves them independent of the config argument's lifetime.
    list->acl = config.acl;
    shell.access.allows = [list](std::string_view command, std::string_view window, const PageContext& page) {
        return acl_allows(*list, command, window, page);
    };
    shell.access.refusal = acl_refusal_text;
    // Must remain parse_address: any_entry_matches casts prepared addresses to ParsedAddress
    // without a check, so another type here would be undefined behaviour.
    shell.access.prepare = parse_address;
    return shell;
}

} // namespace varnok::config
