#include "url/origin.h"
#include "url/url.h"

namespace varnok::url {

Origin Origin::of(const URL& url) {
    const std::string& scheme = url.scheme();
    if (scheme == "blob") {
        // The origin of the URL in the path, when that is a web URL; there is no blob URL store here.
        auto path_url = parse(url.serialize_path());
        if (path_url && (path_url->scheme() == "http" || path_url->scheme() == "https"))
            return of(*path_url);
        return {};
    }
    if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
        // The parser leaves the port null when it is the scheme's default, so "https://a:443" and
        // "https://a" are one origin.
        Origin origin;
        origin.m_scheme = scheme;
        origin.m_host = url.host();
        origin.m_port = url.port();
        return origin;
    }
    // file and every other scheme: an opaque origin.
    return {};
}

Origin Origin::of(std::string_view address) {
    auto url = parse(address);
    return url ? of(*url) : Origin();
}

std::string Origin::serialize() const {
    if (is_opaque())
        return "null";
    std::string output = m_scheme + "://" + serialize_host(*m_host);
    if (m_port)
        output += ":" + std::to_string(*m_port);
    return output;
}

} // namespace varnok::url
