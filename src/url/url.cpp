#include "url/url.h"
#include "url/origin.h"

namespace varnok::url {

bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp")
        return 21;
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return std::nullopt;
}

bool URL::is_special() const {
    return is_special_scheme(m_scheme);
}

std::string URL::serialize_path() const {
    // 1. If url has an opaque path, then return url's path.
    if (m_has_opaque_path)
        return m_path.empty() ? std::string{} : m_path.front();
    // 2.-3. Each segment after a slash.
    std::string output;
    for (const auto& segment : m_path) {
        output += '/';
        output += segment;
    }
    return output;
}

std::string URL::serialize(bool exclude_fragment) const {
    // 1. Let output be url's scheme and U+003A (:) concatenated.
    std::string output = m_scheme + ":";
    // 2. If url's host is non-null:
    if (m_host) {
        output += "//";
        if (includes_credentials()) {
            output += m_username;
            if (!m_password.empty())
                output += ":" + m_password;
            output += '@';
        }
        output += serialize_host(*m_host);
        if (m_port)
            output += ":" + std::to_string(*m_port);
    }
    // 3. Without a host, "/." keeps a path starting with an empty segment from reading as a host.
    if (!m_host && !m_has_opaque_path && m_path.size() > 1 && m_path.front().empty())
        output += "/.";
    // 4. Append the result of URL path serializing url to output.
    output += serialize_path();
    // 5. If url's query is non-null, append U+003F (?), followed by url's query, to output.
    if (m_query)
        output += "?" + *m_query;
    // 6. If exclude fragment is false and url's fragment is non-null, append "#" and the fragment.
    if (!exclude_fragment && m_fragment)
        output += "#" + *m_fragment;
    return output;
}

std::string URL::origin() const {
    return Origin::of(*this).serialize();
}

std::string URL::host_with_port() const {
    if (!m_host)
        return {};
    if (!m_port)
        return serialize_host(*m_host);
    return serialize_host(*m_host) + ":" + std::to_string(*m_port);
}

std::string URL::hostname() const {
    return m_host ? serialize_host(*m_host) : std::string{};
}

std::string URL::port_string() const {
    return m_port ? std::to_string(*m_port) : std::string{};
}

std::string URL::search() const {
    if (!m_query || m_query->empty())
        return {};
    return "?" + *m_query;
}

std::string URL::hash() const {
    if (!m_fragment || m_fragment->empty())
        return {};
    return "#" + *m_fragment;
}

} // namespace varnok::url
