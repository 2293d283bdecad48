/*
 * Turns semver text into a Version, writes it back and puts two versions in order. parse splits
 * the text into three numbers, pre-release identifiers and build identifiers, and keeps the
 * identifiers as text. compare judges those identifiers by kind, digits as numbers and the rest by
 * character, without converting them to integers. Bad input ends in a failure with a text; nothing
 * is repaired on the way.
 */
#include "update/version.h"

#include <charconv>

namespace varnok::update {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
    if (s.empty())
        return Result<std::uint64_t>::failure(std::string("empty string, expected a semver version"));
    if (!is_numeric(s))
        return Result<std::uint64_t>::failure(std::string("unexpected character in ") + what +
                                              " version number");
    if (s.size() > 1 && s[0] == '0')
        return Result<std::uint64_t>::failure(std::string("invalid leading zero in ") + what +
                                              " version number");
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The digits are checked already, so what can still fail is the range: 18446744073709551615
    // fits, one more does not.
    if (ec != std::errc() || ptr != s.data() + s.size())
        return Result<std::uint64_t>::failure(std::string("value of ") + what +
                                              " version number exceeds u64::MAX");
    return value;
}

// Empty parts are kept: "1..3" gives three parts and an empty text gives one. The callers depend
// on this to notice a missing number or a trailing dot. The parts are views into the characters of
// `s` and must not outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
    const char* what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> ids;
    for (std::string_view id : split(s, '.')) {
        if (id.empty())
            return Result<std::vector<std::string>>::failure(std::string("empty identifier segment in ") +
                                                             what);
        for (char c : id)
            if (!is_identifier_char(c))
                return Result<std::vector<std::string>>::failure(std::string("unexpected character '") + c +
                                                                 "' in " + what + " identifier");
        // In a pre-release 01 is refused, while 0 and 0a pass; a build identifier may be 007.
        if (pre_release && id.size() > 1 && id[0] == '0' && is_numeric(id))
            return Result<std::vector<std::string>>::failure(
                std::string("invalid leading zero in pre-release identifier"));
        ids.emplace_back(id);
    }
    return ids;
}

std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // Strip leading zeros, which build identifiers may carry.
    while (a.size() > 1 && a[0] == '0')
        a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0')
        b.remove_prefix(1);
    // Without leading zeros the longer number is the larger one, and at equal length character
    // order is number order: 10 beats 9 by length. This also works for digits that would not fit
    // in 64 bits.
    if (a.size() != b.size())
        return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// rc.2 comes before rc.10, a numeric identifier before one with letters, and alpha before alpha.1,
// because a list that runs out first is the smaller.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool an = is_numeric(a[i]);
        bool bn = is_numeric(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (an && bn)
            order = compare_numeric(a[i], b[i]);
        else if (an != bn)
            order = an ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = a[i].compare(b[i]) <=> 0;
        if (order != 0)
            return order;
    }
    return a.size() <=> b.size();
}

} // namespace

Result<Version> Version::parse(std::string_view text) {
    if (text.empty())
        return Result<Version>::failure("empty string, expected a semver version");
    std::string_view core = text;
    std::string_view pre_text, build_text;
    // The flags tell a missing part from an empty one: "1.2.3-" reaches parse_identifiers with an
    // empty text and is refused there.
    bool has_pre = false, has_build = false;
    // The plus is looked for first because build metadata may contain dashes: in 1.0.0+a-b the
    // dash must not start a pre-release. 1.2.3-rc.1+5 gives build 5, then pre-release rc.1 and
    // core 1.2.3.
    if (size_t plus = core.find('+'); plus != std::string_view::npos) {
        build_text = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (size_t dash = core.find('-'); dash != std::string_view::npos) {
        pre_text = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3)
        return Result<Version>::failure("unexpected end of input while parsing version: expected "
                                        "major.minor.patch, found `" +
                                        std::string(text) + "`");
    Version v;
    const char* names[3] = {"major", "minor", "patch"};
    std::uint64_t* slots[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto n = parse_number(numbers[i], names[i]);
        if (!n)
            return Result<Version>::failure(n.error());
        *slots[i] = *n;
    }
    if (has_pre) {
        auto ids = parse_identifiers(pre_text, true);
        if (!ids)
            return Result<Version>::failure(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build_text, false);
        if (!ids)
            return Result<Version>::failure(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

// The install compares this text with the version the page showed, so it has to match the parsed
// text byte for byte. It does, because parse refuses leading zeros in the three numbers and keeps
// identifiers as they came.
std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (size_t i = 0; i < pre.size(); ++i)
        out += (i == 0 ? "-" : ".") + pre[i];
    for (size_t i = 0; i < build.size(); ++i)
        out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0)
        return c;
    // Build metadata breaks the last tie, so 1.0.0 ranks below 1.0.0+1. Equal order does not mean
    // equal text: 1.0.0+7 and 1.0.0+07 compare as the same.
    return compare_identifiers(a.build, b.build);
}

// Repeated prefixes go too: vv1.2.3 becomes 1.2.3, and a lone v becomes empty. parse itself
// accepts no prefix. The result is a view into the caller's text.
std::string_view strip_v_prefix(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

} // namespace varnok::update
