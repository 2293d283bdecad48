#pragma once

#include <string>
#include <string_view>

namespace varnok::url {

// The URL Standard's percent-encode sets. Every set contains the C0 control set, so every byte of a
// non-ASCII code point's UTF-8 form is encoded by all of them.
enum class PercentEncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    ApplicationXWWWFormUrlencoded,
};

bool is_in_percent_encode_set(unsigned char byte, PercentEncodeSet set);

// UTF-8 percent-encodes the code points of a UTF-8 text. Working byte by byte gives the same result,
// since the sets differ only in ASCII bytes.
void append_percent_encoded(std::string& output, std::string_view input, PercentEncodeSet set);
std::string percent_encode(std::string_view input, PercentEncodeSet set);

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input);

} // namespace varnok::url
