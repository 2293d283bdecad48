/*
 * Feeds JSON texts to `decode_manifest` and checks either the failure text or the decoded members,
 * then checks which download entry `select_platform` takes from a decoded manifest. The refusals
 * and the platform choices are driven by tables: a row holds the input and its expected outcome,
 * and one test body serves the whole table. Selection rows pass through `decode_manifest` first,
 * so a decoding failure stops them before any choice is made. The tests share no state and can run
 * in any order.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

struct Refused {
    // Becomes the suffix of the gtest name, so it has to be unique within the table and made of
    // letters, digits and underscores.
    const char* name;
    const char* body;
    const char* text; // the whole failure text, or its start when it ends in "*"
};

class ManifestRefused : public testing::TestWithParam<Refused> {};

TEST_P(ManifestRefused, WithTheDecodersText) {
    auto decoded = decode_manifest(GetParam().body);
    ASSERT_FALSE(decoded.ok());
    std::string expected = GetParam().text;
    // The trailing `*` is cut off before comparing: `parse error*` accepts whatever follows `parse
    // error`, leaving the rest of the message free to change. A lone `*` leaves an empty prefix,
    // so that row only asks that decoding fails.
    if (expected.ends_with('*'))
        EXPECT_TRUE(decoded.error().starts_with(expected.substr(0, expected.size() - 1))) << decoded.error();
    else
        EXPECT_EQ(decoded.error(), expected);
}

// Without `platforms`, a lacking `url` or `signature` is reported as not set on the updater
// response; inside a platform entry it is a `missing field`. New rows have to keep the two
// wordings apart. A repeated key is refused at both levels instead of one value quietly winning.
INSTANTIATE_TEST_SUITE_P(
    Decoding, ManifestRefused,
    testing::Values(
        Refused{"BrokenJson", R"({"version": "0.2.0",)", "parse error*"},
        Refused{"NotAnObject", R"(["0.2.0"])", "invalid type: sequence*"},
        Refused{"MissingVersion", R"({"url": "https://x.test/a", "signature": "s"})",
                "missing field `version`"},
        Refused{"VersionNotText", R"({"version": 2})", "invalid type: integer `2`, expected a string"},
        Refused{"VersionNotSemver", R"({"version": "0.2", "url": "https://x.test/a", "signature": "s"})",
                "*"},
        Refused{"DuplicateVersion", R"({"version": "0.2.0", "version": "0.3.0", "url": "https://x.test/a",
                "signature": "s"})",
                "duplicate field `version`"},
        Refused{"DuplicateInPlatformEntry",
                R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://x.test/a",
                "url": "https://x.test/b", "signature": "s"}}})",
                "duplicate field `url`"},
        Refused{"BadDate", R"({"version": "0.2.0", "pub_date": "June 1st", "url": "https://x.test/a",
                "signature": "s"})",
                "invalid value for `pub_date`: *"},
        Refused{"NoUrlWithoutPlatforms", R"({"version": "0.2.0", "signature": "s"})",
                "the `url` field was not set on the updater response"},
        Refused{"NoSignatureWithoutPlatforms", R"({"version": "0.2.0", "url": "https://x.test/a"})",
                "the `signature` field was not set on the updater response"},
        Refused{"EntryWithoutUrl",
                R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
                "missing field `url`"},
        Refused{"EntryWithoutSignature",
                R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://x.test/a"}}})",
                "missing field `signature`"},
        Refused{
            "EntryUrlNotAUrl",
            R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "not a url", "signature": "s"}}})",
            "invalid URL*"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both leading `v`s go, not just one, while the pre-release and build parts stay. The unknown
// `extra` member is ignored, and no top-level `url` or `signature` is needed once there is a
// `platforms` table.
TEST(Manifest, DecodesEveryMemberAndDropsTheVPrefix) {
    auto decoded = decode_manifest(R"({"version": "vv0.2.0-beta.1+7", "notes": "Faster start",
        "pub_date": "2025-06-01T09:05:00Z", "extra": {"a": 1},
        "platforms": {"linux-x86_64-app": {"url": "https://cdn.test/app.tar.gz", "signature": "sig"}}})");
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->version.to_string(), "0.2.0-beta.1+7");
    EXPECT_EQ(decoded->notes, "Faster start");
    // Asserted rather than expected, because the next check dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(decoded->pub_date);
    // The display form leaves the hour unpadded but pads month, day and minutes: `09:05:00Z`
    // becomes `9:05:00.0` with the offset written out.
    EXPECT_EQ(decoded->pub_date->to_display_string(), "2025-06-01 9:05:00.0 +00:00:00");
    ASSERT_TRUE(decoded->platforms);
    EXPECT_EQ(decoded->platforms->at("linux-x86_64-app").url, "https://cdn.test/app.tar.gz");
}

// Null is not treated as a malformed value: a null `pub_date` gives an empty optional, while the
// text `June 1st` in the table above refuses the whole manifest.
TEST(Manifest, NullMembersCountAsAbsent) {
    auto decoded = decode_manifest(
        R"({"version": "0.2.0", "notes": null, "pub_date": null, "url": "https://x.test/a", "signature": "s"})");
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_FALSE(decoded->notes);
    EXPECT_FALSE(decoded->pub_date);
}

struct PlatformCase {
    const char* name;
    // A JSON fragment spliced in after the top-level members, so it starts with its own comma;
    // left empty, the manifest has no table.
    const char* platforms;
    const char* url; // nullptr: no entry for this machine
};

class PlatformChoice : public testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformChoice, LongKeyThenShortKey) {
    // The top-level `url` is present in every row. That is what lets the last row show that a
    // table without a match is a failure, not a reason to fall back to the top level.
    std::string body =
        std::string(R"({"version": "0.2.0", "url": "https://top.test/a", "signature": "top")") +
        GetParam().platforms + "}";
    auto decoded = decode_manifest(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    auto entry = select_platform(*decoded, "linux", "x86_64", "app");
    if (GetParam().url) {
        ASSERT_TRUE(entry.ok()) << entry.error();
        EXPECT_EQ(entry->url, GetParam().url);
    } else {
        ASSERT_FALSE(entry.ok());
        EXPECT_EQ(entry.error(),
                  " None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were "
                  "found in the response `platforms` object");
    }
}

// In `BothKeysPreferLong` the short key stands first in the JSON, so picking by document order
// would fail the row. The entries of `OtherMachinesOnly` differ from this machine in one part
// each, the system in the first and the architecture in the second.
INSTANTIATE_TEST_SUITE_P(
    Selection, PlatformChoice,
    testing::Values(
        PlatformCase{"NoTableUsesTopLevel", "", "https://top.test/a"},
        PlatformCase{"ShortKeyOnly",
                     R"(,"platforms": {"linux-x86_64": {"url": "https://s.test/a", "signature": "s"}})",
                     "https://s.test/a"},
        PlatformCase{"BothKeysPreferLong",
                     R"(,"platforms": {"linux-x86_64": {"url": "https://s.test/a", "signature": "s"},
                       "linux-x86_64-app": {"url": "https://l.test/a", "signature": "l"}})",
                     "https://l.test/a"},
        PlatformCase{"OtherMachinesOnly",
                     R"(,"platforms": {"darwin-x86_64-app": {"url": "https://d.test/a", "signature": "d"},
                       "linux-aarch64": {"url": "https://a.test/a", "signature": "a"}})",
                     nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace varnok::update
