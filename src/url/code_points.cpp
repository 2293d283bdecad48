/*
 * Converts text between UTF-8 bytes and char32_t code points. Decoding has no failure result:
 * ill-formed bytes turn into replacement characters and reading goes on. Encoding builds a whole
 * string from append_utf8, which can also be called on its own to add a single code point to an
 * existing string.
 */
#include "url/code_points.h"

namespace varnok::url {

std::u32string utf8_decode(std::string_view input) {
    std::u32string output;
    // Each code point uses up at least one byte, so this capacity is enough for any input.
    output.reserve(input.size());
    size_t i = 0;
    while (i < input.size()) {
        auto byte = static_cast<unsigned char>(input[i]);
        if (byte < 0x80) {
            output += byte;
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (which rules out overlong forms,
        // surrogates and values above U+10FFFF).
        size_t needed = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        char32_t code_point = 0;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed = 1;
            code_point = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed = 2;
            code_point = byte & 0x0F;
            if (byte == 0xE0)
                lower = 0xA0;
            if (byte == 0xED)
                upper = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed = 3;
            code_point = byte & 0x07;
            if (byte == 0xF0)
                lower = 0x90;
            if (byte == 0xF4)
                upper = 0x8F;
        } else {
            output += U'\uFFFD';
            ++i;
            continue;
        }
        ++i;
        size_t seen = 0;
        while (seen < needed) {
            if (i >= input.size())
                break;
            auto next = static_cast<unsigned char>(input[i]);
            // The rejected byte is not consumed, so the outer loop reads it again as a possible
            // first byte: E2 82 41 gives U+FFFD and then "A".
            if (next < lower || next > upper)
                break;
            // Only the second byte has a narrowed range; later ones take the full 80 to BF.
            lower = 0x80;
            upper = 0xBF;
            // Six bits are added per byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code_point = (code_point << 6) | (next & 0x3F);
            ++i;
            ++seen;
        }
        output += seen == needed ? code_point : U'\uFFFD';
    }
    return output;
}

// The value is not checked: c has to be at most U+10FFFF, and a surrogate would be written as
// three bytes.
void append_utf8(std::string& output, char32_t c) {
    if (c < 0x80) {
        output += static_cast<char>(c);
    } else if (c < 0x800) {
        output += static_cast<char>(0xC0 | (c >> 6));
        output += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        output += static_cast<char>(0xE0 | (c >> 12));
        output += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        output += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        output += static_cast<char>(0xF0 | (c >> 18));
        output += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        output += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        output += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_encode(std::u32string_view input) {
    std::string output;
    output.reserve(input.size());
    for (char32_t c : input)
        append_utf8(output, c);
    return output;
}

} // namespace varnok::url
