#pragma once

// A URL record and parser after the WHATWG URL Standard (https://url.spec.whatwg.org/).

#include "url/host.h"
#include "url/percent_encoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::url {

class Parser;

// https://url.spec.whatwg.org/#concept-url
// Null and empty stay apart: host, port, query and fragment are optional.
class URL {
  public:
    const std::string& scheme() const { return m_scheme; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    const std::optional<Host>& host() const { return m_host; }
    std::optional<uint16_t> port() const { return m_port; }
    // An opaque path is kept as the single item of path().
    bool has_opaque_path() const { return m_has_opaque_path; }
    const std::vector<std::string>& path() const { return m_path; }
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

    bool is_special() const;
    bool includes_credentials() const { return !m_username.empty() || !m_password.empty(); }

    // https://url.spec.whatwg.org/#concept-url-serializer
    std::string serialize(bool exclude_fragment = false) const;
    // https://url.spec.whatwg.org/#url-path-serializer
    std::string serialize_path() const;
    // https://url.spec.whatwg.org/#concept-url-origin, serialized ("null" for an opaque origin); see
    // Origin (url/origin.h) for comparing origins.
    std::string origin() const;

    // The components as the URL interface's getters give them.
    std::string href() const { return serialize(); }
    std::string protocol() const { return m_scheme + ":"; }
    std::string host_with_port() const; // the "host" getter
    std::string hostname() const;
    std::string port_string() const;
    std::string pathname() const { return serialize_path(); }
    std::string search() const;
    std::string hash() const;

    bool operator==(const URL&) const = default;

  private:
    friend class Parser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<Host> m_host;
    std::optional<uint16_t> m_port;
    bool m_has_opaque_path = false;
    std::vector<std::string> m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// https://url.spec.whatwg.org/#concept-basic-url-parser without a URL or state override. Input is
// UTF-8; ill-formed sequences read as U+FFFD. Failure is an empty optional.
std::optional<URL> parse(std::string_view input, const URL* base = nullptr);

bool is_special_scheme(std::string_view scheme);
// https://url.spec.whatwg.org/#default-port
std::optional<uint16_t> default_port(std::string_view scheme);

} // namespace varnok::url
