#pragma once

// The origin of a URL (https://html.spec.whatwg.org/multipage/browsers.html#concept-origin): scheme,
// host and port for web addresses, opaque for every other. Whatever judges "the same origin" (the
// access list, the bridge's audience, the committed page) judges it with this type, from our parser.

#include "url/host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::url {

class URL;

class Origin {
  public:
    // An opaque origin.
    Origin() = default;

    // https://url.spec.whatwg.org/#concept-url-origin
    static Origin of(const URL& url);
    // The origin of an address; opaque when the text is no absolute URL.
    static Origin of(std::string_view address);

    bool is_opaque() const { return !m_host; }
    const std::string& scheme() const { return m_scheme; }     // empty when opaque
    const std::optional<Host>& host() const { return m_host; } // null when opaque
    std::optional<uint16_t> port() const { return m_port; }    // null: the scheme's default port

    // https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin, as
    // `location.origin` reads: "null" when opaque.
    std::string serialize() const;

    // The same origin: the same scheme, host and port. An opaque origin is the same origin only as
    // itself, and nothing here keeps that identity (each address gives a fresh one), so an opaque
    // origin equals no origin at all, not even a copy of itself.
    friend bool operator==(const Origin& a, const Origin& b) {
        return !a.is_opaque() && !b.is_opaque() && a.m_scheme == b.m_scheme && a.m_host == b.m_host &&
               a.m_port == b.m_port;
    }

  private:
    std::string m_scheme;
    std::optional<Host> m_host;
    std::optional<uint16_t> m_port;
};

} // namespace varnok::url
