#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnok::url {

using IPv4Address = uint32_t;
using IPv6Address = std::array<uint16_t, 8>;

// https://url.spec.whatwg.org/#concept-host
// A domain is ASCII after domain-to-ASCII; an opaque host is percent-encoded; the empty host is what
// file URLs without a host have.
struct Domain {
    std::string value;
    bool operator==(const Domain&) const = default;
};
struct OpaqueHost {
    std::string value;
    bool operator==(const OpaqueHost&) const = default;
};
struct EmptyHost {
    bool operator==(const EmptyHost&) const = default;
};

using Host = std::variant<Domain, IPv4Address, IPv6Address, OpaqueHost, EmptyHost>;

// https://url.spec.whatwg.org/#concept-host-parser (input is UTF-8)
std::optional<Host> parse_host(std::string_view input, bool is_opaque = false);

std::optional<Host> parse_opaque_host(std::string_view input);
std::optional<IPv4Address> parse_ipv4_address(std::string_view input);
std::optional<IPv6Address> parse_ipv6_address(std::string_view input);

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false
std::optional<std::string> domain_to_ascii(std::string_view domain);

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input);

// https://url.spec.whatwg.org/#concept-host-serializer
std::string serialize_host(const Host& host);
std::string serialize_ipv4_address(IPv4Address address);
std::string serialize_ipv6_address(const IPv6Address& address);

bool is_forbidden_host_code_point(char32_t c);
bool is_forbidden_domain_code_point(char32_t c);

} // namespace varnok::url
