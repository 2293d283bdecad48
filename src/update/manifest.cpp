/*
 * Decodes a JSON release manifest into a Manifest and picks the archive entry for one platform.
 * decode_manifest parses the body while watching for repeated keys, then reads each field in turn
 * and returns the first failure it meets. A decoded manifest has either a platform table or both a
 * top-level url and signature, and select_platform relies on that. Unknown fields are ignored, and
 * signatures are carried along as text without being verified here.
 */
#include "update/manifest.h"

#include "update/http.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace varnok::update {
namespace {

using nlohmann::json;

// Words a JSON value for an error text. Scalars show their content, with strings quoted and
// escaped by dump(); arrays and objects are named by kind alone, which keeps the message short.
std::string describe(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
        return "integer `" + value.dump() + "`";
    case json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        return "string " + value.dump();
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// A version given as 5 reads "invalid type: integer `5`, expected a string".
std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// nlohmann keeps the last of two equal keys; the manifest must not be ambiguous, so they are found here.
Result<json> parse_without_duplicates(std::string_view body) {
    // One set of keys per object still open, innermost last. Equal keys therefore clash within one
    // object only: a "url" at the top and another inside a platform entry are fine.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            // insert reports false for a key already in the set. The first duplicate found is the
            // one named.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        default:
            break;
        }
        // Returning false would drop the element from the parsed value.
        return true;
    };
    json value;
    // The parser throws on malformed or empty input; here that becomes an ordinary failure, so
    // callers see no exception from the parse.
    try {
        value = json::parse(body.begin(), body.end(), callback);
    } catch (const json::exception& e) {
        std::string text = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (text.starts_with("[json.exception.")) {
            size_t end = text.find("] ");
            if (end != std::string::npos)
                text.erase(0, end + 2);
        }
        return Result<json>::failure(text);
    }
    // Looked at after the whole body has parsed, so a syntax error is reported in preference to a
    // duplicate.
    if (duplicate)
        return Result<json>::failure("duplicate field `" + *duplicate + "`");
    return value;
}

// A member that is absent or null counts as not given.
const json* member(const json& object, const char* key) {
    // The returned pointer refers into the object and is valid only while that object lives
    // unchanged.
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Has three outcomes: a failure for a wrong type, a success holding nothing for an absent or null
// member, and a success holding the text. Callers with a required field thus test twice, first the
// result and then the optional inside it.
Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value)
        return std::optional<std::string>();
    if (!value->is_string())
        return Result<std::optional<std::string>>::failure(invalid_type(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

// Both types are checked before either absence, so an entry with no url and a numeric signature is
// reported for its type, not for the missing url.
Result<PlatformEntry> decode_platform_entry(const json& value) {
    if (!value.is_object())
        return Result<PlatformEntry>::failure(invalid_type(value, "struct PlatformEntry"));
    PlatformEntry entry;
    auto url = optional_string(value, "url");
    if (!url)
        return Result<PlatformEntry>::failure(url.error());
    auto signature = optional_string(value, "signature");
    if (!signature)
        return Result<PlatformEntry>::failure(signature.error());
    if (!*url)
        return Result<PlatformEntry>::failure("missing field `url`");
    if (!*signature)
        return Result<PlatformEntry>::failure("missing field `signature`");
    if (auto ok = check_url(**url); !ok)
        return Result<PlatformEntry>::failure(ok.error());
    entry.url = std::move(**url);
    entry.signature = std::move(**signature);
    return entry;
}

} // namespace

Result<Manifest> decode_manifest(std::string_view body) {
    auto parsed = parse_without_duplicates(body);
    if (!parsed)
        return Result<Manifest>::failure(parsed.error());
    const json& root = *parsed;
    // Valid JSON need not be an object; a bare array or string ends here, before any member
    // lookup.
    if (!root.is_object())
        return Result<Manifest>::failure(invalid_type(root, "struct RemoteRelease"));

    Manifest manifest;
    auto version = optional_string(root, "version");
    if (!version)
        return Result<Manifest>::failure(version.error());
    if (!*version)
        return Result<Manifest>::failure("missing field `version`");
    auto parsed_version = Version::parse(strip_v_prefix(**version));
    if (!parsed_version)
        return Result<Manifest>::failure(parsed_version.error());
    manifest.version = std::move(*parsed_version);

    auto notes = optional_string(root, "notes");
    if (!notes)
        return Result<Manifest>::failure(notes.error());
    manifest.notes = std::move(*notes);

    auto pub_date = optional_string(root, "pub_date");
    if (!pub_date)
        return Result<Manifest>::failure(pub_date.error());
    // The date may be left out, but one that is present and malformed fails the whole manifest.
    if (*pub_date) {
        auto date = OffsetDateTime::parse_rfc3339(**pub_date);
        if (!date)
            return Result<Manifest>::failure("invalid value for `pub_date`: " + date.error());
        manifest.pub_date = *date;
    }

    auto url = optional_string(root, "url");
    if (!url)
        return Result<Manifest>::failure(url.error());
    // Checked even when a platform table follows and this address will not be used.
    if (*url) {
        if (auto ok = check_url(**url); !ok)
            return Result<Manifest>::failure(ok.error());
    }
    manifest.url = std::move(*url);
    auto signature = optional_string(root, "signature");
    if (!signature)
        return Result<Manifest>::failure(signature.error());
    manifest.signature = std::move(*signature);

    // A null table counts as absent and leads to the top-level fields. An empty one counts as
    // present: decoding succeeds, and select_platform then finds no entry.
    if (const json* platforms = member(root, "platforms")) {
        if (!platforms->is_object())
            return Result<Manifest>::failure(invalid_type(*platforms, "a map"));
        std::map<std::string, PlatformEntry> entries;
        for (auto it = platforms->begin(); it != platforms->end(); ++it) {
            auto entry = decode_platform_entry(it.value());
            // One bad entry refuses the whole manifest, even if it is for another platform.
            if (!entry)
                return Result<Manifest>::failure(entry.error());
            entries.emplace(it.key(), std::move(*entry));
        }
        manifest.platforms = std::move(entries);
    } else {
        // Without a table both top-level fields are required; select_platform dereferences them
        // unchecked.
        if (!manifest.url)
            return Result<Manifest>::failure("the `url` field was not set on the updater response");
        if (!manifest.signature)
            return Result<Manifest>::failure("the `signature` field was not set on the updater response");
    }
    return manifest;
}

// Returns a copy of the entry. For "linux", "x86_64" and "deb" it looks for "linux-x86_64-deb",
// then "linux-x86_64".
Result<PlatformEntry> select_platform(const Manifest& manifest, std::string_view os, std::string_view arch,
                                      std::string_view bundle_kind) {
    // Needs url and signature to be set, as decode_manifest ensures; a Manifest filled in by hand
    // must keep the same rule.
    if (!manifest.platforms)
        return PlatformEntry{*manifest.url, *manifest.signature};
    std::string short_key = std::string(os) + "-" + std::string(arch);
    std::string long_key = short_key + "-" + std::string(bundle_kind);
    for (const std::string& key : {long_key, short_key}) {
        auto it = manifest.platforms->find(key);
        if (it != manifest.platforms->end())
            return it->second;
    }
    // Once a table exists, the top-level address is not used as a fallback. The failure names both
    // keys tried.
    return Result<PlatformEntry>::failure(" None of the fallback platforms `[\"" + long_key + "\", \"" +
                                          short_key + "\"]` were found in the response `platforms` object");
}

} // namespace varnok::update
