// The settings file may be damaged or edited by hand: reading must never crash, and whatever cannot
// be read counts as the default (enabled). Only a well-formed object whose "backgroundEnabled" is
// false turns it off; what the program writes reads back as written.

#include "commands/settings.h"
#include "shell/json.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace varnok;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The writer's form, as the setting command saves it, reads back as written.
    for (bool value : {false, true}) {
        shell::Json settings = shell::Json::object();
        settings["backgroundEnabled"] = value;
        if (background_enabled_from_text(settings.dump(2)) != value)
            std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool enabled = background_enabled_from_text(input);
    if (!enabled && input.find("false") == std::string_view::npos)
        std::abort();
    if (background_enabled_from_text(input) != enabled)
        std::abort();
    return 0;
}
