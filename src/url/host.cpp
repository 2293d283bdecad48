#include "url/host.h"

#include "url/code_points.h"
#include "url/percent_encoding.h"

#include <unicode/uidna.h>

#include <vector>

namespace varnok::url {

namespace {

std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// https://url.spec.whatwg.org/#ipv4-number-parser
// The value saturates just above 2^32: anything larger fails the range checks the same way.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    // 1. If input is the empty string, then return failure.
    if (input.empty())
        return std::nullopt;
    // 2.-4. Radix prefixes.
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 5. If input is the empty string, then return (0, true).
    if (input.empty())
        return 0;
    // 6.-7. Every code point must be a radix-R digit.
    constexpr uint64_t saturated = (uint64_t{1} << 32) + 1;
    uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        if (value > saturated)
            value = saturated;
    }
    return value;
}

} // namespace

bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool ends_in_a_number(std::string_view input) {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    auto parts = split_on_dots(input);
    // 2. A trailing empty part is dropped, unless it is the only one.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    // 3.-4. A last part of ASCII digits only is a number.
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_ascii_digit(c);
        if (all_digits)
            return true;
    }
    // 5. So is anything the IPv4 number parser takes (hex forms such as "0x" and "0xA").
    return parse_ipv4_number(last).has_value();
}

std::optional<IPv4Address> parse_ipv4_address(std::string_view input) {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    auto parts = split_on_dots(input);
    // 2. A trailing dot is allowed.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // 3. If parts's size is greater than 4, return failure.
    if (parts.size() > 4)
        return std::nullopt;
    // 4.-5. Parse every part.
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // 7. If any but the last item in numbers is greater than 255, then return failure.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // 8. If the last item in numbers is greater than or equal to 256^(5 − numbers's size), failure.
    uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    // 9.-11. Combine.
    uint64_t ipv4 = numbers.back();
    for (size_t counter = 0; counter + 1 < numbers.size(); ++counter)
        ipv4 += numbers[counter] << (8 * (3 - counter));
    return static_cast<IPv4Address>(ipv4);
}

std::optional<IPv6Address> parse_ipv6_address(std::string_view input) {
    // 1.-5.
    IPv6Address address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t pointer = 0;
    auto c = [&](size_t at) -> char32_t {
        return at < input.size() ? static_cast<unsigned char>(input[at]) : 0x110000;
    };
    constexpr char32_t eof = 0x110000;

    // 6. If c is U+003A (:), then: remaining must start with another ':'.
    if (c(pointer) == ':') {
        if (c(pointer + 1) != ':')
            return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 7. While c is not the EOF code point:
    while (c(pointer) != eof) {
        // 7.1. If pieceIndex is 8, then return failure.
        if (piece_index == 8)
            return std::nullopt;
        // 7.2. If c is U+003A (:), then: a second compression fails.
        if (c(pointer) == ':') {
            if (compress)
                return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // 7.3.-7.4. Up to four hex digits.
        unsigned value = 0, length = 0;
        while (length < 4 && is_ascii_hex_digit(c(pointer))) {
            value = value * 0x10 + hex_value(c(pointer));
            ++pointer;
            ++length;
        }
        // 7.5. If c is U+002E (.), then: an embedded IPv4 address.
        if (c(pointer) == '.') {
            // 7.5.1. If length is 0, then return failure.
            if (length == 0)
                return std::nullopt;
            // 7.5.2. Decrease pointer by length.
            pointer -= length;
            // 7.5.3. If pieceIndex is greater than 6, then return failure.
            if (piece_index > 6)
                return std::nullopt;
            // 7.5.4. Let numbersSeen be 0.
            int numbers_seen = 0;
            // 7.5.5. While c is not the EOF code point:
            while (c(pointer) != eof) {
                // 7.5.5.1. Let ipv4Piece be null.
                std::optional<unsigned> ipv4_piece;
                // 7.5.5.2. If numbersSeen is greater than 0, then a dot must follow.
                if (numbers_seen > 0) {
                    if (c(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                // 7.5.5.3. If c is not an ASCII digit, return failure.
                if (!is_ascii_digit(c(pointer)))
                    return std::nullopt;
                // 7.5.5.4. While c is an ASCII digit:
                while (is_ascii_digit(c(pointer))) {
                    unsigned number = c(pointer) - '0';
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt; // a leading zero
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++pointer;
                }
                // 7.5.5.5. Fold the piece into the address.
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                // 7.5.5.6. Increase numbersSeen by 1.
                ++numbers_seen;
                // 7.5.5.7. If numbersSeen is 2 or 4, then increase pieceIndex by 1.
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            // 7.5.6. If numbersSeen is not 4, then return failure.
            if (numbers_seen != 4)
                return std::nullopt;
            // 7.5.7. Break.
            break;
        }
        // 7.6. Otherwise, if c is U+003A (:):
        if (c(pointer) == ':') {
            ++pointer;
            if (c(pointer) == eof)
                return std::nullopt;
        } else if (c(pointer) != eof) {
            // 7.7. Otherwise, if c is not the EOF code point, return failure.
            return std::nullopt;
        }
        // 7.8.-7.9.
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // 8. If compress is non-null, then move the pieces after it to the end.
    if (compress) {
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 9. Otherwise, if compress is null and pieceIndex is not 8, return failure.
        return std::nullopt;
    }
    return address;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
    // 1. If input contains a forbidden host code point, return failure.
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    // 4. Return the result of running UTF-8 percent-encode on input using the C0 control set.
    if (input.empty())
        return EmptyHost{};
    return OpaqueHost{percent_encode(input, PercentEncodeSet::C0Control)};
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Fast path: an ASCII domain with no label starting with "xn--" only needs lowercasing.
    bool ascii = true;
    for (char c : domain)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        bool punycode = false;
        for (auto label : split_on_dots(domain)) {
            punycode = punycode || (label.size() >= 4 && to_ascii_lower(label[0]) == 'x' &&
                                    to_ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
        }
        if (!punycode) {
            std::string result;
            result.reserve(domain.size());
            for (char c : domain)
                result += static_cast<char>(to_ascii_lower(c));
            if (result.empty())
                return std::nullopt;
            return result;
        }
    }

    // UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength false, CheckBidi and
    // CheckJoiners true, nontransitional processing.
    static constexpr uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    // ICU always reports hyphen and DNS length problems; the URL Standard turns those checks off.
    static constexpr uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // The UTS #46 object is immutable once open, so one instance serves every thread.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(options, &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    if (!idna)
        return std::nullopt;

    std::string result(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                   static_cast<int32_t>(result.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            result.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~ignored_errors) != 0)
            return std::nullopt;
        result.resize(static_cast<size_t>(length));
        // If result is the empty string, domain-to-ASCII validation error, return failure.
        if (result.empty())
            return std::nullopt;
        return result;
    }
    return std::nullopt;
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    // 1. If input starts with U+005B ([), then it must end with U+005D (]).
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return std::nullopt;
        auto address = parse_ipv6_address(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        return *address;
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque)
        return parse_opaque_host(input);
    // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding of input.
    std::string domain = utf8_encode(utf8_decode(percent_decode(input)));
    // 5.-6. Let asciiDomain be the result of running domain to ASCII with domain and false.
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain)
        return std::nullopt;
    // 7. If asciiDomain contains a forbidden domain code point, return failure.
    for (char c : *ascii_domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    // 8. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
    if (ends_in_a_number(*ascii_domain)) {
        auto address = parse_ipv4_address(*ascii_domain);
        if (!address)
            return std::nullopt;
        return *address;
    }
    // 9. Return asciiDomain.
    return Domain{std::move(*ascii_domain)};
}

std::string serialize_ipv4_address(IPv4Address address) {
    std::string output;
    for (int i = 3; i >= 0; --i) {
        output += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0)
            output += '.';
    }
    return output;
}

std::string serialize_ipv6_address(const IPv6Address& address) {
    // 2. compress is the first longest run of two or more zero pieces.
    std::optional<size_t> compress;
    size_t longest = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }
    // 3.-5.
    static constexpr char hex[] = "0123456789abcdef";
    std::string output;
    bool ignore0 = false;
    for (size_t piece_index = 0; piece_index < 8; ++piece_index) {
        if (ignore0 && address[piece_index] == 0)
            continue;
        ignore0 = false;
        if (compress == piece_index) {
            output += piece_index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        uint16_t piece = address[piece_index];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (piece >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                output += hex[digit];
                started = true;
            }
        }
        if (piece_index != 7)
            output += ':';
    }
    return output;
}

std::string serialize_host(const Host& host) {
    struct Serializer {
        std::string operator()(const Domain& domain) const { return domain.value; }
        std::string operator()(IPv4Address address) const { return serialize_ipv4_address(address); }
        std::string operator()(const IPv6Address& address) const {
            return "[" + serialize_ipv6_address(address) + "]";
        }
        std::string operator()(const OpaqueHost& host) const { return host.value; }
        std::string operator()(const EmptyHost&) const { return {}; }
    };
    return std::visit(Serializer{}, host);
}

} // namespace varnok::url
