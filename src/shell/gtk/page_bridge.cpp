#include "shell/gtk/page_bridge.h"
#include "url/origin.h"

#include <algorithm>

namespace varnok::shell::gtk {

namespace {

// WebKit's address patterns for the audience. They name no port (a host with a port matches
// nothing), so another port of an audience host gets the script with the token too; the script then
// keeps the token only on the exact origin, before any script of the page runs.
std::vector<std::string> url_patterns(const BridgeAudience& audience) {
    std::vector<std::string> patterns;
    for (auto& origin : audience.origins) {
        std::string pattern = origin;
        const auto host_start = pattern.find("://") + 3;
        const auto port = pattern.rfind(':');
        if (port != std::string::npos && port > host_start && pattern.back() != ']')
            pattern.erase(port);
        pattern += "/*";
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end())
            patterns.push_back(std::move(pattern));
    }
    if (audience.local)
        patterns.push_back(std::string(kLocalScheme) + "://*/*");
    return patterns;
}

// A null-terminated array of the texts, for WebKit; the texts must outlive it.
std::vector<const char*> c_array(const std::vector<std::string>& texts) {
    std::vector<const char*> array;
    for (auto& text : texts)
        array.push_back(text.c_str());
    array.push_back(nullptr);
    return array;
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* const* allow,
                const char* const* block) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

} // namespace

BridgeAudience bridge_audience(const std::vector<AccessEntry>& acl, const std::string& window) {
    BridgeAudience audience;
    for (auto& entry : acl) {
        if (entry.window != window)
            continue;
        if (entry.local) {
            audience.local = true;
            continue;
        }
        // As the page's `location.origin` reads; a pattern of an opaque origin names no page.
        const auto origin = url::Origin::of(entry.remote_pattern);
        if (origin.is_opaque())
            continue;
        auto text = origin.serialize();
        if (std::find(audience.origins.begin(), audience.origins.end(), text) == audience.origins.end())
            audience.origins.push_back(std::move(text));
    }
    return audience;
}

std::string wrap_page_scripts(const std::string& scripts, const std::string& token,
                              const BridgeAudience* audience) {
    Json listed = nullptr;
    if (audience) {
        listed = Json::object();
        listed["origins"] = audience->origins;
        listed["local"] = audience->local;
    }
    return "(function (__varnokBridgeToken, __varnokBridgeAudience) {\n" + scripts + "\n})(" +
           Json(token).dump() + ", " + listed.dump() + ");\n";
}

void add_bridge_scripts(WebKitUserContentManager* content, const std::string& scripts,
                        const std::string& token, const BridgeAudience& audience) {
    const auto patterns = url_patterns(audience);
    const auto listed_patterns = c_array(patterns);
    if (!patterns.empty())
        add_script(content, wrap_page_scripts(scripts, token, &audience), listed_patterns.data(), nullptr);
    add_script(content, wrap_page_scripts(scripts, std::string(), nullptr), nullptr,
               patterns.empty() ? nullptr : listed_patterns.data());
}

} // namespace varnok::shell::gtk
