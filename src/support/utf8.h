#pragma once

#include <string>
#include <string_view>

namespace varnok {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The bytes as UTF-8, each ill-formed byte replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

} // namespace varnok
