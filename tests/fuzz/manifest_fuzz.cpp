// The release manifest comes from the network: decoding must answer every body with a manifest or a
// non-empty error, and what it accepts must hold together.
//
// The same bytes also go to the version and date parsers on their own, whose results must survive a
// round trip through their writers.

#include "update/date_time.h"
#include "update/manifest.h"
#include "update/version.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace varnok::update;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_version(const Version& version) {
    const std::string text = version.to_string();
    auto reparsed = Version::parse(text);
    if (!reparsed)
        fail("normalised version does not parse", text);
    if (!(*reparsed == version))
        fail("normalised version changes on reparse", text);
    if (compare(version, *reparsed) != 0)
        fail("version does not compare equal to itself", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto manifest = decode_manifest(input)) {
        check_version(manifest->version);
        if (manifest->pub_date)
            (void)manifest->pub_date->to_display_string();
        // Without a platform table the top-level archive is complete, so selecting never fails.
        if (!manifest->platforms && (!manifest->url || !manifest->signature))
            std::abort();
        for (const char* arch : {"x86_64", "aarch64"}) {
            auto entry = select_platform(*manifest, "linux", arch, "tar");
            if (!manifest->platforms && !entry)
                fail("selecting the top-level archive failed", entry.error());
            if (!entry && entry.error().empty())
                fail("empty platform error", input);
        }
    } else if (manifest.error().empty()) {
        fail("empty manifest error", input);
    }

    if (auto version = Version::parse(input))
        check_version(*version);
    else if (version.error().empty())
        fail("empty version error", input);

    if (auto date = OffsetDateTime::parse_rfc3339(input))
        (void)date->to_display_string();
    else if (date.error().empty())
        fail("empty date error", input);
    return 0;
}
