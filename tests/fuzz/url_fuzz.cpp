// Parses arbitrary bytes, alone and against a few bases, and checks that a serialization parses back
// to itself: parse(serialize(parse(x))) has the serialization of parse(x).

#include "url/url.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check_round_trip(const varnok::url::URL& url) {
    const std::string href = url.href();
    auto reparsed = varnok::url::parse(href);
    if (!reparsed) {
        std::fprintf(stderr, "serialization does not parse: %s\n", href.c_str());
        std::abort();
    }
    if (reparsed->href() != href) {
        std::fprintf(stderr, "serialization changes on reparse:\n  %s\n  %s\n", href.c_str(),
                     reparsed->href().c_str());
        std::abort();
    }
    // The components are computed without failing for every parsed URL.
    (void)url.origin();
    (void)url.host_with_port();
    (void)url.search();
    (void)url.hash();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto bases = [] {
        std::vector<varnok::url::URL> parsed;
        for (const char* text : {"https://user:pass@example.com:8080/a/b/c?q#f", "file:///C:/dir/file",
                                 "non-spec://host/a/b", "non-spec:/a/b", "sc:opaque?q#f"})
            parsed.push_back(*varnok::url::parse(text));
        return parsed;
    }();

    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = varnok::url::parse(input))
        check_round_trip(*url);
    for (const auto& base : bases) {
        if (auto url = varnok::url::parse(input, &base))
            check_round_trip(*url);
    }
    // The host parser on its own, both ways.
    for (bool is_opaque : {false, true}) {
        if (auto host = varnok::url::parse_host(input, is_opaque)) {
            auto reparsed = varnok::url::parse_host(varnok::url::serialize_host(*host), is_opaque);
            if (!reparsed || varnok::url::serialize_host(*reparsed) != varnok::url::serialize_host(*host))
                std::abort();
        }
    }
    return 0;
}
