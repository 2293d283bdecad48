// A launch message arrives on the single-instance socket from another process. Decoding must not
// crash, must accept only well-formed UTF-8, and must split losslessly: encoding what was decoded
// gives back the bytes.

#include "launcher/instance.h"
#include "support/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace varnok;

namespace {

// A second, plain reading of well-formed UTF-8 (by code point value) to hold the fast one to.
bool reference_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length;
        uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool valid = is_valid_utf8(input);
    if (valid != reference_valid_utf8(input))
        fail("UTF-8 check disagrees with the reference reading");
    const std::string lossy = to_utf8_lossy(input);
    if (!is_valid_utf8(lossy) || (valid && lossy != input))
        fail("lossy conversion is wrong");

    auto message = instance::decode_launch_message(input);
    if (message && !valid)
        fail("ill-formed UTF-8 accepted");
    if (message) {
        if (message->args.empty())
            fail("a decoded message has no argument list");
        if (instance::encode_launch_message(*message) != input)
            fail("encoding the decoded message changes the bytes");
    } else if (valid && input.find(std::string_view("\0\0", 2)) != std::string_view::npos) {
        fail("well-formed message refused");
    }
    return 0;
}
