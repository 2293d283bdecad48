/*
 * Turns text into a URL, on its own or relative to a base, with a state machine that walks over
 * decoded code points. The input is trimmed and stripped first; then each turn of the loop looks
 * at one code point, or at eof past the end, and writes to the URL, collects text in a shared
 * buffer or changes state. A state passes its code point on to the next state by stepping the
 * pointer back before the loop advances it. The authority is read twice, first to find the
 * credentials and then for host and port. Any failure returns null at once, so a half-filled URL
 * is not handed out.
 */
#include "url/code_points.h"
#include "url/url.h"

namespace varnok::url {

namespace {

// One above the largest code point, so decoded input cannot contain it, and the ASCII tests are
// false for it.
constexpr char32_t eof = 0x110000;

bool is_c0_control_or_space(char32_t c) {
    return c <= 0x20;
}
bool is_ascii_tab_or_newline(char32_t c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
// The stricter form, with ":" only. It is what the path state stores for a file URL's first
// segment, so tests on stored paths use this one.
bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}
// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::u32string_view text) {
    if (text.size() < 2 || !is_ascii_alpha(text[0]) || (text[1] != ':' && text[1] != '|'))
        return false;
    // The letter pair must be a whole segment: "C|" and "C:/x" match, "C:x" does not.
    return text.size() == 2 || text[2] == '/' || text[2] == '\\' || text[2] == '?' || text[2] == '#';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i]))
            return false;
    }
    return true;
}
// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view text) {
    return text == "." || equals_ignoring_ascii_case(text, "%2e");
}
// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view text) {
    // The path state does not decode percent escapes, so the escaped spellings of a dot have to be
    // matched next to the plain one.
    return text == ".." || equals_ignoring_ascii_case(text, ".%2e") ||
           equals_ignoring_ascii_case(text, "%2e.") || equals_ignoring_ascii_case(text, "%2e%2e");
}

// Counts the bytes that are not UTF-8 continuation bytes. The authority state needs this to turn
// the size of its buffer into pointer steps: "é.com" is six bytes but five code points.
size_t code_point_length(std::string_view utf8) {
    size_t length = 0;
    for (char c : utf8)
        length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return length;
}

} // namespace

// Has no data members: the progress of a parse lives in the locals of basic_url_parse, so nothing
// carries over from one call to the next.
class Parser {
  public:
    // https://url.spec.whatwg.org/#basic-url-parser
    static std::optional<URL> basic_url_parse(std::string_view raw_input, const URL* base);

  private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Hostname,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // https://url.spec.whatwg.org/#shorten-a-urls-path
    static void shorten_path(URL& url) {
        if (url.m_scheme == "file" && url.m_path.size() == 1 &&
            is_normalized_windows_drive_letter(url.m_path[0]))
            return;
        if (!url.m_path.empty())
            url.m_path.pop_back();
    }
};

std::optional<URL> Parser::basic_url_parse(std::string_view raw_input, const URL* base) {
    std::u32string input = utf8_decode(raw_input);

    // 1. Remove any leading and trailing C0 control or space from input.
    size_t start = 0, end = input.size();
    while (start < end && is_c0_control_or_space(input[start]))
        ++start;
    // Input made only of such characters ends up empty rather than failing here. With no base it
    // then fails in the no-scheme state; with a base whose path is not opaque it resolves to the
    // base without its fragment.
    while (end > start && is_c0_control_or_space(input[end - 1]))
        --end;
    // 2. Remove all ASCII tab or newline from input.
    std::u32string cleaned;
    // These characters go wherever they stand, so a scheme split by a line break still reads as
    // one word. This has to come before the loop, because lookahead and rewinding count positions
    // in the cleaned text.
    cleaned.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        if (!is_ascii_tab_or_newline(input[i]))
            cleaned += input[i];
    }
    input = std::move(cleaned);

    URL url;
    // 3.-9.
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // Signed, because the pointer becomes -1 when a state steps back from the first code point. An
    // unsigned value would wrap there and end the loop at the test on its last lines.
    const auto size = static_cast<ptrdiff_t>(input.size());
    ptrdiff_t pointer = 0;

    auto remaining_starts_with = [&](char32_t c) { return pointer + 1 < size && input[pointer + 1] == c; };

    // 10. Keep running the state machine; c is the code point at pointer.
    for (;; ++pointer) {
        const char32_t c = pointer < size ? input[pointer] : eof;
        switch (state) {
        // https://url.spec.whatwg.org/#scheme-start-state
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                buffer += static_cast<char>(to_ascii_lower(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#scheme-state
        case State::Scheme:
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                buffer += static_cast<char>(to_ascii_lower(c));
            } else if (c == ':') {
                url.m_scheme = std::move(buffer);
                // A moved-from string has an unspecified value, so it is cleared before later
                // states add to it.
                buffer.clear();
                if (url.m_scheme == "file") {
                    state = State::File;
                } else if (url.is_special() && base && base->m_scheme == url.m_scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (url.is_special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    url.m_has_opaque_path = true;
                    // An opaque path is a single string in element 0. It must exist before the
                    // opaque path state runs, since that state appends to it without a check.
                    url.m_path.assign(1, std::string{});
                    state = State::OpaquePath;
                }
            } else {
                // Start over from the first code point without a scheme.
                buffer.clear();
                state = State::NoScheme;
                // The loop's increment makes this 0. Reading again from the input also restores
                // the letter case that the buffer had lost: "Img/x" keeps its capital.
                pointer = -1;
            }
            break;

        // https://url.spec.whatwg.org/#no-scheme-state
        case State::NoScheme:
            // A base with an opaque path has no segments to resolve against, so only a fragment
            // can be applied to it. Empty input fails as well, as c is then eof.
            if (!base || (base->m_has_opaque_path && c != '#')) {
                return std::nullopt;
            } else if (base->m_has_opaque_path && c == '#') {
                url.m_scheme = base->m_scheme;
                url.m_has_opaque_path = true;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                url.m_fragment = std::string{};
                state = State::Fragment;
            } else if (base->m_scheme != "file") {
                state = State::Relative;
                --pointer;
            } else {
                state = State::File;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#special-relative-or-authority-state
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#path-or-authority-state
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#relative-state
        case State::Relative:
            // The base is not null here: the no-scheme state fails without one, and the other way
            // in is taken only when a base is present. The scheme is set first because the
            // is_special() test below needs it.
            url.m_scheme = base->m_scheme;
            if (c == '/') {
                state = State::RelativeSlash;
            } else if (url.is_special() && c == '\\') {
                state = State::RelativeSlash;
            } else {
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                if (c == '?') {
                    // The query must hold a string before the query state appends through it. This
                    // also keeps an empty query, as in "x?", distinct from having none.
                    url.m_query = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string{};
                    state = State::Fragment;
                } else if (c != eof) {
                    url.m_query.reset();
                    shorten_path(url);
                    state = State::Path;
                    --pointer;
                }
            }
            break;

        // https://url.spec.whatwg.org/#relative-slash-state
        case State::RelativeSlash:
            if (url.is_special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                // After a single slash the authority comes from the base but the path does not, so
                // "/p" starts again at the root.
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                state = State::Path;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#special-authority-slashes-state
        case State::SpecialAuthoritySlashes:
            if (c == '/' && remaining_starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#authority-state
        case State::Authority:
            // Until an "@" or the end of the authority turns up, the buffer may be credentials or
            // host, so it is only collected. For "user:p@x@host", the first "@" stores "user" and
            // "p"; the second turns the buffered "x" into "%40x", making the password "p%40x".
            if (c == '@') {
                // A second "@" belongs to the credentials.
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char code_unit : buffer) {
                    // Only the first colon separates name from password. The flag outlives this
                    // loop, so text before a later "@" still goes to the password.
                    if (code_unit == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    // Passing single bytes works for non-ASCII text too, because percent-encoding
                    // acts on bytes and a colon byte cannot occur inside a multi-byte sequence.
                    append_percent_encoded(password_token_seen ? url.m_password : url.m_username,
                                           std::string_view(&code_unit, 1), PercentEncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return std::nullopt;
                pointer -= static_cast<ptrdiff_t>(code_point_length(buffer)) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                append_utf8(buffer, c);
            }
            break;

        // https://url.spec.whatwg.org/#host-state
        case State::Host:
        case State::Hostname:
            // Colons between brackets belong to an IPv6 address, so in "[::1]:80" only the last
            // one starts the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return std::nullopt;
                auto host = parse_host(buffer, !url.is_special());
                if (!host)
                    return std::nullopt;
                url.m_host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                --pointer;
                if (url.is_special() && buffer.empty())
                    return std::nullopt;
                auto host = parse_host(buffer, !url.is_special());
                if (!host)
                    return std::nullopt;
                url.m_host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                // The brackets are tracked but also stay in the buffer, since parse_host
                // recognises an IPv6 address by them.
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                append_utf8(buffer, c);
            }
            break;

        // https://url.spec.whatwg.org/#port-state
        case State::Port:
            if (is_ascii_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                if (!buffer.empty()) {
                    uint32_t port = 0;
                    for (char digit : buffer) {
                        port = port * 10 + static_cast<uint32_t>(digit - '0');
                        // Checking after each digit keeps the sum from overflowing however many
                        // digits there are: it is at most 65535 before a step, so at most 655359
                        // after it.
                        if (port > 65535)
                            return std::nullopt;
                    }
                    // The comparison is by number, so "0443" on https is dropped just like "443".
                    if (default_port(url.m_scheme) == port)
                        url.m_port.reset();
                    else
                        url.m_port = static_cast<uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer;
            } else {
                return std::nullopt;
            }
            break;

        // https://url.spec.whatwg.org/#file-state
        case State::File:
            // Needed when the state was entered without a scheme in the input. The empty host is
            // the starting value, which a file base or a parsed host may replace.
            url.m_scheme = "file";
            url.m_host = EmptyHost{};
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base && base->m_scheme == "file") {
                url.m_host = base->m_host;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                if (c == '?') {
                    url.m_query = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string{};
                    state = State::Fragment;
                } else if (c != eof) {
                    url.m_query.reset();
                    if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(pointer)))
                        shorten_path(url);
                    else
                        url.m_path.clear();
                    state = State::Path;
                    --pointer;
                }
            } else {
                state = State::Path;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#file-slash-state
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base && base->m_scheme == "file") {
                    url.m_host = base->m_host;
                    if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(pointer)) &&
                        !base->m_path.empty() && is_normalized_windows_drive_letter(base->m_path[0]))
                        url.m_path.push_back(base->m_path[0]);
                }
                state = State::Path;
                --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#file-host-state
        case State::FileHost:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // The buffer is kept: the path state takes it as the first segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.m_host = EmptyHost{};
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host)
                        return std::nullopt;
                    // Tested on the parsed domain, which is already lowercase, so "LOCALHOST" also
                    // becomes the empty host.
                    if (auto* domain = std::get_if<Domain>(&*host); domain && domain->value == "localhost")
                        host = EmptyHost{};
                    url.m_host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                append_utf8(buffer, c);
            }
            break;

        // https://url.spec.whatwg.org/#path-start-state
        case State::PathStart:
            if (url.is_special()) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --pointer;
            } else if (c == '?') {
                url.m_query = std::string{};
                state = State::Query;
            } else if (c == '#') {
                url.m_fragment = std::string{};
                state = State::Fragment;
            } else if (c != eof) {
                state = State::Path;
                if (c != '/')
                    --pointer;
            }
            break;

        // https://url.spec.whatwg.org/#path-state
        case State::Path:
            if (c == eof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (url.is_special() && c == '\\');
                // A segment is judged once its end is reached. "/a/b/../c" goes from [a, b] to [a]
                // and then [a, c]. A final ".." leaves an empty segment behind, so "/a/b/.."
                // becomes "/a/" with its trailing slash.
                if (is_double_dot_segment(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.m_path.emplace_back();
                } else if (is_single_dot_segment(buffer) && !slash) {
                    // A final "." likewise stands for the directory itself; a "." followed by a
                    // slash adds nothing.
                    url.m_path.emplace_back();
                } else if (!is_single_dot_segment(buffer)) {
                    // Only the first segment of a file path is rewritten from "C|" to "C:". The
                    // drive letter test in shorten_path relies on this form.
                    if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.m_path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.m_query = std::string{};
                    state = State::Query;
                }
                if (c == '#') {
                    url.m_fragment = std::string{};
                    state = State::Fragment;
                }
            } else {
                std::string code_point;
                append_utf8(code_point, c);
                // The buffer holds text that is already encoded, so segments are stored without a
                // further pass; "é" arrives as "%C3%A9".
                append_percent_encoded(buffer, code_point, PercentEncodeSet::Path);
            }
            break;

        // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
        case State::OpaquePath:
            // Slashes and dots have no meaning in this state: "mailto:a/../b" is stored whole.
            if (c == '?') {
                url.m_query = std::string{};
                state = State::Query;
            } else if (c == '#') {
                url.m_fragment = std::string{};
                state = State::Fragment;
            } else if (c == ' ') {
                // A space before a query or fragment is encoded so that it cannot end the path.
                if (remaining_starts_with('?') || remaining_starts_with('#'))
                    url.m_path[0] += "%20";
                else
                    url.m_path[0] += ' ';
            } else if (c != eof) {
                std::string code_point;
                append_utf8(code_point, c);
                append_percent_encoded(url.m_path[0], code_point, PercentEncodeSet::C0Control);
            }
            break;

        // https://url.spec.whatwg.org/#query-state
        case State::Query:
            if (c == '#' || c == eof) {
                // The query is collected raw and encoded in one go when it ends. Acting on eof as
                // well as "#" matters, because otherwise a query at the end of the input would be
                // lost. A further "?" is ordinary text.
                append_percent_encoded(*url.m_query, buffer,
                                       url.is_special() ? PercentEncodeSet::SpecialQuery
                                                        : PercentEncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url.m_fragment = std::string{};
                    state = State::Fragment;
                }
            } else {
                append_utf8(buffer, c);
            }
            break;

        // https://url.spec.whatwg.org/#fragment-state
        case State::Fragment:
            // No code point ends a fragment, so later "?" and "#" characters belong to it.
            if (c != eof) {
                std::string code_point;
                append_utf8(code_point, c);
                append_percent_encoded(*url.m_fragment, code_point, PercentEncodeSet::Fragment);
            }
            break;
        }

        if (pointer >= size)
            break;
    }
    return url;
}

// The base may be null, and then only input with a scheme can succeed. It is only read, and the
// parts taken from it are assigned into the new URL.
std::optional<URL> parse(std::string_view input, const URL* base) {
    return Parser::basic_url_parse(input, base);
}

} // namespace varnok::url
