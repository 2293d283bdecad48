#pragma once

#include "result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::update {

// A semantic version (2.0.0): numbers, pre-release and build identifiers.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;

    // Parses the strict form; leading "v" characters are not accepted here.
    static Result<Version> parse(std::string_view text);

    // Normalised text: "1.2.3-pre.1+build.5".
    std::string to_string() const;

    bool operator==(const Version&) const = default;
};

// Precedence of Semantic Versioning 2.0.0, with build identifiers deciding between otherwise equal
// versions so that the order is total.
std::strong_ordering compare(const Version& a, const Version& b);

// Drops the leading "v" characters that published versions may carry.
std::string_view strip_v_prefix(std::string_view text);

} // namespace varnok::update
