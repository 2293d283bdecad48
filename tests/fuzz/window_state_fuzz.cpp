// The window-state file is read at every start and may have been damaged: parsing must not crash,
// and what it accepts must be written back as text that parses to the same records.

#include "services/window_state.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto cache = windowstate::parse_state(input);
    if (!cache)
        return 0;
    const std::string written = windowstate::serialize_state(*cache);
    auto reread = windowstate::parse_state(written);
    if (!reread || *reread != *cache) {
        std::fprintf(stderr, "written state does not read back:\n%s\n", written.c_str());
        std::abort();
    }
    if (windowstate::serialize_state(*reread) != written)
        std::abort();
    // The placement check does its arithmetic on whatever the file held.
    static const shell::Monitor monitors[] = {
        {.position = {0, 0}, .size = {1920, 1080}},
        {.position = {-2147483647 - 1, 2147483647}, .size = {4294967295u, 4294967295u}},
    };
    for (const auto& [label, record] : *cache)
        for (const auto& monitor : monitors)
            (void)windowstate::has_corner_on(record, monitor);
    return 0;
}
