#include "https_server.h"
#include "update/http.h"
#include "update/updater.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

using test::HttpsServer;

// A key setting of the right form; checks never verify anything with it.
const char* kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQU"
    "FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBCg==";

const std::string kNewRelease =
    R"({"version": "0.2.0", "notes": "Faster start", "pub_date": "2025-06-01T09:05:00Z",
    "platforms": {"linux-x86_64-app": {"url": "https://localhost/app.tar.gz", "signature": "c2ln"}}})";

class CheckTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_server.ok()) << "the local HTTPS server did not start"; }

    Result<std::optional<FoundUpdate>> check(std::vector<std::string> paths, const char* running = "0.1.5",
                                             std::chrono::seconds stall_timeout = kStallTimeout) {
        UpdaterSettings settings;
        settings.stall_timeout = stall_timeout;
        for (const auto& p : paths)
            settings.endpoints.push_back(p.starts_with("https:") ? p : m_server.url(p));
        settings.pubkey = kPubkey;
        settings.ca_file = m_server.ca_file();
        auto updater = Updater::create(settings, *Version::parse(running));
        if (!updater)
            return Result<std::optional<FoundUpdate>>::failure(updater.error());
        return updater->check();
    }

    HttpsServer m_server;
};

TEST_F(CheckTest, FindsANewerReleaseAndSummarisesIt) {
    m_server.serve("/latest.json", 200, kNewRelease);
    auto result = check({"/latest.json"});
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->download_url, "https://localhost/app.tar.gz");
    EXPECT_EQ((*result)->signature, "c2ln");
    EXPECT_EQ(summary_json(**result), R"({"currentVersion":"0.1.5","version":"0.2.0","notes":"Faster start",)"
                                      R"("date":"2025-06-01 9:05:00.0 +00:00:00","target":"linux"})");
}

TEST_F(CheckTest, SummaryKeepsAbsentMembersAsNull) {
    m_server.serve("/latest.json", 200,
                   R"({"version": "v0.2.0", "url": "https://x.test/a", "signature": "s"})");
    auto result = check({"/latest.json"});
    ASSERT_TRUE(result.ok() && result->has_value());
    EXPECT_EQ(summary_json(**result),
              R"({"currentVersion":"0.1.5","version":"0.2.0","notes":null,"date":null,"target":"linux"})");
}

TEST_F(CheckTest, SendsExactlyTheFixedHeaders) {
    m_server.serve("/latest.json", 204, "");
    ASSERT_TRUE(check({"/latest.json"}).ok());
    auto seen = m_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    std::multimap<std::string, std::string> sent;
    for (const auto& [name, value] : seen[0].headers)
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
            sent.emplace(name, value);
    std::multimap<std::string, std::string> expected = {
        {"Accept", "application/json"},
        {"User-Agent", std::string(kUserAgent)},
        {"Host", "localhost:" + std::to_string(m_server.port())}};
    EXPECT_EQ(sent, expected);
}

struct Outcome {
    const char* name;
    std::vector<std::pair<int, std::string>> endpoints; // status and body per endpoint
    const char* running;
    // "update:<version>", "none", or the failure text (a prefix when it ends in "*")
    const char* expected;
};

class CheckOutcome : public CheckTest, public testing::WithParamInterface<Outcome> {};

TEST_P(CheckOutcome, FollowsTheEndpointRules) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < GetParam().endpoints.size(); ++i) {
        auto [status, body] = GetParam().endpoints[i];
        std::string path = "/feed" + std::to_string(i) + ".json";
        if (status == 0) {
            paths.push_back("https://localhost:1/unreachable.json"); // nothing listens there
            continue;
        }
        m_server.serve(path, status, body);
        paths.push_back(path);
    }
    auto result = check(paths, GetParam().running);
    std::string expected = GetParam().expected;
    if (expected.starts_with("update:")) {
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->version.to_string(), expected.substr(7));
    } else if (expected == "none") {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_FALSE(result->has_value());
    } else {
        ASSERT_FALSE(result.ok());
        if (expected.ends_with('*'))
            EXPECT_TRUE(result.error().starts_with(expected.substr(0, expected.size() - 1)))
                << result.error();
        else
            EXPECT_EQ(result.error(), expected);
    }
}

const std::string kNoEntry =
    R"({"version": "0.1.0", "platforms": {"darwin-x86_64": {"url": "https://x.test/a",
    "signature": "s"}}})";
const std::string kShortKey =
    R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"url": "https://x.test/a",
    "signature": "s"}}})";

INSTANTIATE_TEST_SUITE_P(
    Endpoints, CheckOutcome,
    testing::Values(
        Outcome{"NoContentMeansNoUpdate", {{204, ""}}, "0.1.5", "none"},
        Outcome{"NoContentEndsTheCheckAtOnce", {{204, ""}, {200, kNewRelease}}, "0.1.5", "none"},
        Outcome{"NotFoundAlone",
                {{404, "gone"}},
                "0.1.5",
                "Could not fetch a valid release JSON from the remote"},
        Outcome{"NotFoundThenAValidFeed", {{404, ""}, {200, kNewRelease}}, "0.1.5", "update:0.2.0"},
        Outcome{"ServerErrorKeepsNoFailure", {{0, ""}, {500, ""}}, "0.1.5", "error sending request for url*"},
        Outcome{"BrokenJson", {{200, "{\"version\": "}}, "0.1.5", "parse error*"},
        Outcome{
            "BrokenThenValidForgetsTheFailure", {{200, "[]"}, {200, kNewRelease}}, "0.1.5", "update:0.2.0"},
        Outcome{"ValidThenUnusedEndpoint", {{200, kNewRelease}, {0, ""}}, "0.1.5", "update:0.2.0"},
        Outcome{"UnreachableEndpoint",
                {{0, ""}},
                "0.1.5",
                "error sending request for url (https://localhost:1/*"},
        Outcome{"MissingVersion", {{200, R"({"notes": "x"})"}}, "0.1.5", "missing field `version`"},
        Outcome{"DuplicateMember",
                {{200, R"({"version": "0.2.0", "version": "0.2.0"})"}},
                "0.1.5",
                "duplicate field `version`"},
        Outcome{"VPrefixedVersion",
                {{200, R"({"version": "v0.2.0", "url": "https://x.test/a", "signature": "s"})"}},
                "0.1.5",
                "update:0.2.0"},
        Outcome{"EqualVersion", {{200, kNewRelease}}, "0.2.0", "none"},
        Outcome{"LowerVersion", {{200, kNewRelease}}, "0.3.0", "none"},
        Outcome{"PreReleaseIsNotNewerThanItsRelease",
                {{200, R"({"version": "0.2.0-beta.1", "url": "https://x.test/a", "signature": "s"})"}},
                "0.2.0",
                "none"},
        Outcome{"ReleaseIsNewerThanItsPreRelease", {{200, kNewRelease}}, "0.2.0-beta.1", "update:0.2.0"},
        Outcome{"ShortPlatformKey", {{200, kShortKey}}, "0.1.5", "update:0.3.0"},
        Outcome{
            "NoEntryForThisMachineEvenWhenNotNewer",
            {{200, kNoEntry}},
            "0.1.5",
            " None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckTest, PlaceholdersAreFilledIn) {
    m_server.serve("/feed/linux/x86_64", 204, "");
    ASSERT_TRUE(
        check({"/feed/{{target}}/{{arch}}?v={{current_version}}&b=%7B%7Bbundle_type%7D%7D"}, "1.0.0-rc.1+b.2")
            .ok());
    auto seen = m_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/feed/linux/x86_64?v=1.0.0-rc.1%2Bb.2&b=app");
}

TEST_F(CheckTest, RedirectsAreFollowedOnlyOverHttps) {
    m_server.route("/moved.json",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/latest.json"); });
    m_server.serve("/latest.json", 200, kNewRelease);
    auto followed = check({"/moved.json"});
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_TRUE(followed->has_value());

    m_server.route("/to-plain.json", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://localhost:" + std::to_string(m_server.port()) + "/latest.json");
    });
    auto refused = check({"/to-plain.json"});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("error sending request for url")) << refused.error();
}

// A server that sends its head and then nothing fails the check at the stall limit, not never.
TEST_F(CheckTest, AStalledServerFailsAtTheLimit) {
    m_server.serve_stalled("/latest.json");
    auto result = check({"/latest.json"}, "0.1.5", std::chrono::seconds(1));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "سرور به\u200cروزرسانی 1 ثانیه هیچ داده\u200cای نفرستاد: " + m_server.url("/latest.json"));
}

TEST(Updater, SettingsAreCheckedWhenObtained) {
    auto none = Updater::create({{}, kPubkey, ""}, *Version::parse("0.1.5"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");
    auto plain = Updater::create({{"http://cdn.test/latest.json"}, kPubkey, ""}, *Version::parse("0.1.5"));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST(Updater, UntrustedCertificateFails) {
    HttpsServer server;
    ASSERT_TRUE(server.ok());
    server.serve("/latest.json", 200, kNewRelease);
    auto updater = Updater::create({{server.url("/latest.json")}, kPubkey, ""}, *Version::parse("0.1.5"));
    ASSERT_TRUE(updater.ok());
    auto result = updater->check();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("error sending request for url")) << result.error();
}

TEST(Http, ContentLengthRule) {
    EXPECT_EQ(parse_content_length("8292"), 8292u);
    EXPECT_EQ(parse_content_length("+8292"), 8292u);
    EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_content_length("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_content_length("-1"), std::nullopt);
    EXPECT_EQ(parse_content_length("12ab"), std::nullopt);
    EXPECT_EQ(parse_content_length(""), std::nullopt);
    EXPECT_EQ(parse_content_length("1\x80"), std::nullopt);
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

} // namespace
} // namespace varnok::update
