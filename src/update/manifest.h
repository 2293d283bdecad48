#pragma once

#include "result.h"
#include "update/date_time.h"
#include "update/version.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::update {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

// The release manifest served by the update endpoint.
struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<OffsetDateTime> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Decodes a manifest body; a member given twice is refused. Failures carry the decoder's text.
Result<Manifest> decode_manifest(std::string_view body);

// The archive for this machine: the long platform key first, then the short one; the top-level
// address when the manifest has no platform table.
Result<PlatformEntry> select_platform(const Manifest& manifest, std::string_view os, std::string_view arch,
                                      std::string_view bundle_kind);

} // namespace varnok::update
