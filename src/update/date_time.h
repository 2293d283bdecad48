#pragma once

#include "result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok::update {

// A date-time with its own UTC offset, as written in the manifest (never converted).
struct OffsetDateTime {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    int offset_seconds = 0; // east of UTC

    // RFC 3339 "date-time"; the failure text names what could not be read.
    static Result<OffsetDateTime> parse_rfc3339(std::string_view text);

    // "2025-06-01 9:05:00.0 +00:00:00": the form the page is shown.
    std::string to_display_string() const;

    bool operator==(const OffsetDateTime&) const = default;
};

} // namespace varnok::update
