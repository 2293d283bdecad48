/*
 * Escapes chosen bytes as % plus two uppercase hex digits and turns such triplets back into bytes.
 * Encoding asks is_in_percent_encode_set about one byte at a time. Decoding takes no set: it
 * undoes any well-formed triplet and leaves + alone.
 */
#include "url/percent_encoding.h"

#include "url/code_points.h"

namespace varnok::url {

// https://url.spec.whatwg.org/#percent-encoded-bytes
// Each set is its own bytes plus the set it is built on.
bool is_in_percent_encode_set(unsigned char byte, PercentEncodeSet set) {
    switch (set) {
    case PercentEncodeSet::ApplicationXWWWFormUrlencoded:
        if (byte == '!' || (byte >= '\'' && byte <= ')') || byte == '~')
            return true;
        [[fallthrough]];
    case PercentEncodeSet::Component:
        if ((byte >= '$' && byte <= '&') || byte == '+' || byte == ',')
            return true;
        [[fallthrough]];
    case PercentEncodeSet::Userinfo:
        if (byte == '/' || byte == ':' || byte == ';' || byte == '=' || byte == '@' ||
            (byte >= '[' && byte <= '^') || byte == '|')
            return true;
        [[fallthrough]];
    case PercentEncodeSet::Path:
        if (byte == '?' || byte == '^' || byte == '`' || byte == '{' || byte == '}')
            return true;
        // A call rather than a fallthrough: SpecialQuery comes next and would add the apostrophe
        // to Path, Userinfo and Component.
        return is_in_percent_encode_set(byte, PercentEncodeSet::Query);
    case PercentEncodeSet::SpecialQuery:
        if (byte == '\'')
            return true;
        [[fallthrough]];
    case PercentEncodeSet::Query:
        if (byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>')
            return true;
        return is_in_percent_encode_set(byte, PercentEncodeSet::C0Control);
    case PercentEncodeSet::Fragment:
        if (byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`')
            return true;
        [[fallthrough]];
    case PercentEncodeSet::C0Control:
        return byte < 0x20 || byte > 0x7E;
    }
    // Reached only by a value outside the enumerators, for which every byte is encoded.
    return true;
}

void append_percent_encoded(std::string& output, std::string_view input, PercentEncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : input) {
        // Where char is signed, byte 0xE9 would be negative and index outside hex; unsigned, it
        // gives %E9.
        auto byte = static_cast<unsigned char>(ch);
        // The % sign is only in the Component and form sets, so "%20" stays unchanged under Path
        // but becomes "%2520" under Component.
        if (is_in_percent_encode_set(byte, set)) {
            output += '%';
            output += hex[byte >> 4];
            output += hex[byte & 0xF];
        } else {
            output += ch;
        }
    }
}

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
    std::string output;
    output.reserve(input.size());
    append_percent_encoded(output, input, set);
    return output;
}

std::string percent_decode(std::string_view input) {
    std::string output;
    output.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // "%41" just fits, since 0 + 2 < 3; a cut-off "%4" or a "%zz" is copied as it stands.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            output += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
            i += 2;
        } else {
            output += input[i];
        }
    }
    return output;
}

} // namespace varnok::url
