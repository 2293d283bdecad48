// The endpoint rule on its own: the window's process judges the endpoints at start without linking the
// HTTP client.
#include "update/http.h"
#include "update/updater.h"

namespace varnok::update {

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https:";
    if (url.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

Status<> check_endpoints_secure(const std::vector<std::string>& endpoints) {
    for (const auto& endpoint : endpoints)
        if (!is_https_url(endpoint))
            return Status<>::failure(std::string(kInsecureEndpoint));
    return success();
}

} // namespace varnok::update
