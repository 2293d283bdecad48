#pragma once

// Code point helpers shared by the parser and the host parser (internal to the module).

#include <string>
#include <string_view>

namespace varnok::url {

constexpr bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_upper_alpha(char32_t c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_ascii_lower_alpha(char32_t c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_ascii_alpha(char32_t c) {
    return is_ascii_upper_alpha(c) || is_ascii_lower_alpha(c);
}
constexpr bool is_ascii_alphanumeric(char32_t c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char32_t to_ascii_lower(char32_t c) {
    return is_ascii_upper_alpha(c) ? c + ('a' - 'A') : c;
}
constexpr int hex_value(char32_t c) {
    if (is_ascii_digit(c))
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

// Decodes UTF-8 into scalar values; each maximal ill-formed subsequence becomes one U+FFFD, as the
// Encoding Standard's UTF-8 decoder does.
std::u32string utf8_decode(std::string_view input);
void append_utf8(std::string& output, char32_t code_point);
std::string utf8_encode(std::u32string_view input);

} // namespace varnok::url
