// A page's message reaches the shell as one text that any script of the page may write. Reading it must
// not crash, must split it exactly as it was joined, and must take a byte body only when it is Base64 by
// the strict rule, to the right number of bytes.

#include "shell/page_scripts.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace varnok::shell;

namespace {

bool is_digit64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The rule, read plainly: whole groups of four, at most two padding characters at the end, and the
// alphabet before them.
bool reference_base64(std::string_view text, size_t* padding) {
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    *padding = pad;
    if (text.size() % 4 != 0 || pad > 2)
        return false;
    for (size_t i = 0; i + pad < text.size(); ++i)
        if (!is_digit64(text[i]))
            return false;
    return true;
}

std::string encode(std::string_view bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
        out += {digits[n >> 18 & 63], digits[n >> 12 & 63], digits[n >> 6 & 63], digits[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        out += {digits[n >> 18 & 63], digits[n >> 12 & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t n = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
        out += {digits[n >> 18 & 63], digits[n >> 12 & 63], digits[n >> 6 & 63], '='};
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto first = text.find('\n');
    const auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    const bool framed = second != std::string_view::npos && second > first + 1 &&
                        (text[first + 1] == 'a' || text[first + 1] == 'r');
    const auto message = parse_page_message(text);
    if (message.has_value() != framed)
        std::abort();
    if (message) {
        const std::string joined = std::string(message->token) + '\n' + (message->raw ? 'r' : 'a') +
                                   std::string(message->body) + '\n' + std::string(message->command);
        if (joined != text || message->token.find('\n') != std::string_view::npos ||
            message->body.find('\n') != std::string_view::npos)
            std::abort();
    }

    // The whole input as a byte body's text, too.
    size_t padding = 0;
    const bool valid = reference_base64(text, &padding);
    const auto bytes = decode_base64_body(text);
    if (bytes.has_value() != valid)
        std::abort();
    if (bytes) {
        if (bytes->size() != text.size() / 4 * 3 - padding)
            std::abort();
        // Bits a group leaves over may be set in what was sent; the bytes still come back alike.
        if (decode_base64_body(encode(*bytes)) != bytes)
            std::abort();
    }
    return 0;
}
