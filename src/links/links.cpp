#include "links/links.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

namespace varnok {

namespace {

bool is_white_space(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// C0 controls, DEL and the C1 controls.
bool is_control(UChar32 c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

struct CodePoint {
    UChar32 value;
    size_t begin; // byte offsets into the text
    size_t end;
};

// Splits UTF-8 into scalar values with their byte ranges; ill-formed sequences become U+FFFD
// (one per maximal ill-formed subsequence) and are reported through `well_formed`.
std::vector<CodePoint> decode(std::string_view text, bool* well_formed = nullptr) {
    std::vector<CodePoint> code_points;
    code_points.reserve(text.size());
    if (well_formed)
        *well_formed = true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t begin = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            c = 0xFFFD;
            if (well_formed)
                *well_formed = false;
        }
        code_points.push_back({c, static_cast<size_t>(begin), static_cast<size_t>(i)});
    }
    return code_points;
}

void append_utf8(std::string& output, UChar32 c) {
    std::array<uint8_t, U8_MAX_LENGTH> buffer{};
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer.data(), length, c); // c is a scalar value and the buffer holds any of them
    output.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
}

constexpr std::array<std::string_view, 10> allowed_outside_schemes = {
    "mailto", "tel", "sms", "geo", "maps", "waze", "tg", "whatsapp", "gmeet", "comgooglemaps",
};

} // namespace

std::optional<std::string> to_in_app_path(std::string_view link, std::string_view service_domain) {
    bool well_formed = true;
    auto code_points = decode(link, &well_formed);
    if (!well_formed)
        return std::nullopt;

    // White space at both ends goes; nothing left means no path.
    size_t first = 0, last = code_points.size();
    while (first < last && is_white_space(code_points[first].value))
        ++first;
    while (last > first && is_white_space(code_points[last - 1].value))
        --last;
    if (first == last)
        return std::nullopt;
    std::string_view trimmed =
        link.substr(code_points[first].begin, code_points[last - 1].end - code_points[first].begin);

    // A backslash or a control character anywhere could change how the page reads the path.
    for (size_t i = first; i < last; ++i) {
        if (code_points[i].value == '\\' || is_control(code_points[i].value))
            return std::nullopt;
    }

    // A path on the service itself is passed on untouched; "//" would name another host.
    if (trimmed.starts_with('/') && !trimmed.starts_with("//"))
        return std::string(trimmed);

    auto url = url::parse(trimmed);
    if (!url || url->scheme() != "https")
        return std::nullopt;
    const auto* domain = url->host() ? std::get_if<url::Domain>(&*url->host()) : nullptr;
    if (!domain)
        return std::nullopt;
    if (domain->value != service_domain &&
        !(domain->value.size() == service_domain.size() + 4 && domain->value.starts_with("www.") &&
          domain->value.ends_with(service_domain)))
        return std::nullopt;

    std::string path = url->serialize_path();
    if (url->query()) {
        path += '?';
        path += *url->query();
    }
    if (url->fragment()) {
        path += '#';
        path += *url->fragment();
    }
    if (path.empty())
        return std::string(1, '/');
    return path;
}

Result<url::URL, OutsideUrlRefusal> check_outside_url(std::string_view address,
                                                      std::string_view service_domain) {
    using Outcome = Result<url::URL, OutsideUrlRefusal>;
    // Ill-formed UTF-8 is refused rather than opened as a different, repaired address.
    bool well_formed = true;
    decode(address, &well_formed);
    if (!well_formed)
        return Outcome::failure(OutsideUrlRefusal::Invalid);

    auto url = url::parse(address);
    if (!url)
        return Outcome::failure(OutsideUrlRefusal::Invalid);

    const std::string& scheme = url->scheme();
    if (scheme != "http" && scheme != "https") {
        for (auto allowed : allowed_outside_schemes) {
            if (scheme == allowed)
                return std::move(*url);
        }
        return Outcome::failure(OutsideUrlRefusal::Unsupported);
    }

    // Web addresses: the service's domain and every subdomain of it belong in the window, not outside.
    if (!url->host())
        return Outcome::failure(OutsideUrlRefusal::Invalid);
    std::string host = url::serialize_host(*url->host());
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    if (host.empty())
        return std::move(*url);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    const bool is_service =
        host == service_domain || (host.size() > service_domain.size() && host.ends_with(service_domain) &&
                                   host[host.size() - service_domain.size() - 1] == '.');
    if (is_service)
        return Outcome::failure(OutsideUrlRefusal::Invalid);
    return std::move(*url);
}

std::string clean_notification_text(std::string_view text, size_t limit) {
    std::string output;
    output.reserve(std::min(text.size(), limit * 4));
    size_t kept = 0;
    bool pending_space = false;
    for (const auto& code_point : decode(text)) {
        if (kept == limit)
            break;
        if (is_white_space(code_point.value)) {
            pending_space = !output.empty();
            continue;
        }
        if (pending_space) {
            output += ' ';
            pending_space = false;
            if (++kept == limit)
                break;
        }
        append_utf8(output, code_point.value);
        ++kept;
    }
    return output;
}

int32_t notification_numeric_id(std::string_view id) {
    uint32_t h = 0;
    for (char c : id)
        h = h * 31 + static_cast<uint8_t>(c);
    return static_cast<int32_t>(h & 0x7FFFFFFF);
}

OpenedLink route_opened_link(std::string_view link, std::string_view page_url,
                             std::string_view service_domain) {
    auto target = url::parse(link);
    if (!target)
        return {};
    auto page = url::parse(page_url);
    const bool web_page = page && (page->scheme() == "http" || page->scheme() == "https");
    const bool web_link = target->scheme() == "http" || target->scheme() == "https";
    if (web_page && web_link && target->origin() == page->origin())
        return {OpenedLink::Where::Window, target->serialize()};
    if (auto path = to_in_app_path(target->serialize(), service_domain)) {
        // The service's pages open in the window, on the origin it shows them from.
        std::string origin = web_page ? page->origin() : "https://" + std::string(service_domain);
        return {OpenedLink::Where::Window, origin + *path};
    }
    if (auto outside = check_outside_url(target->serialize(), service_domain))
        return {OpenedLink::Where::Opener, outside->serialize()};
    return {};
}

} // namespace varnok
