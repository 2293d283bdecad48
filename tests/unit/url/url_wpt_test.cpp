// Conformance with the Web Platform Tests' URL data: every entry of urltestdata.json and toascii.json.

#include "url/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace {

using varnok::url::URL;

nlohmann::json load(const std::string& name) {
    std::ifstream file(std::string(VARNOK_WPT_URL_DIR) + "/" + name, std::ios::binary);
    if (!file)
        return nullptr;
    return nlohmann::json::parse(file, nullptr, false);
}

// Inputs that ICU 72 (Debian 12) judges differently from the data; each must still fail here, so
// the list shrinks when the library catches up.
const std::set<std::string> expected_url_failures = {};
// Unicode 15.1 revised the UTS #46 mapping table; ICU 72 has the 15.0 table.
const std::set<std::string> expected_toascii_failures = {
    "look\u180eout.net", // U+180E: disallowed in 15.0, ignored since 15.1
    "look\u206bout.net", // U+206B: disallowed in 15.0, ignored since 15.1
    "\u04c0.com",        // U+04C0: disallowed in 15.0, mapped to U+04CF since 15.1
    "\U0002f868.com",    // U+2F868: disallowed in 15.0, mapped to U+36FC since 15.1
    "\u2183.com",        // U+2183: disallowed in 15.0, mapped to U+2184 since 15.1
    "\u1e9e.com",        // U+1E9E: mapped to "ss" in 15.0, to U+00DF since 15.1
    "\u1e9e.foo.com",    // the same
};

// Returns a description of the first mismatch, or nothing when the entry passes.
std::string check_url_entry(const nlohmann::json& entry) {
    const std::string input = entry["input"];
    std::optional<URL> base;
    if (entry.contains("base") && entry["base"].is_string()) {
        base = varnok::url::parse(entry["base"].get<std::string>());
        if (!base)
            return entry.value("failure", false) ? "" : "base does not parse";
    }
    auto url = varnok::url::parse(input, base ? &*base : nullptr);
    if (entry.value("failure", false))
        return url ? "parsed as " + url->href() + ", expected failure" : "";
    if (!url)
        return "failed, expected " + entry["href"].get<std::string>();

    std::ostringstream mismatches;
    auto compare = [&](const char* name, const std::string& actual) {
        if (entry.contains(name) && entry[name].get<std::string>() != actual)
            mismatches << name << ": got \"" << actual << "\", expected \"" << entry[name].get<std::string>()
                       << "\"; ";
    };
    compare("href", url->href());
    compare("protocol", url->protocol());
    compare("username", url->username());
    compare("password", url->password());
    compare("host", url->host_with_port());
    compare("hostname", url->hostname());
    compare("port", url->port_string());
    compare("pathname", url->pathname());
    compare("search", url->search());
    compare("hash", url->hash());
    compare("origin", url->origin());
    // A serialization parses back to the same record.
    auto reparsed = varnok::url::parse(url->href());
    if (!reparsed || reparsed->href() != url->href())
        mismatches << "href does not parse back to itself; ";
    return mismatches.str();
}

std::string check_toascii_entry(const nlohmann::json& entry) {
    const std::string input = entry["input"];
    auto url = varnok::url::parse("https://" + input + "/x");
    if (entry["output"].is_null())
        return url ? "parsed with host " + url->host_with_port() + ", expected failure" : "";
    const std::string output = entry["output"];
    if (!url)
        return "failed, expected " + output;
    if (url->host_with_port() != output || url->hostname() != output || url->pathname() != "/x" ||
        url->href() != "https://" + output + "/x")
        return "got " + url->href() + ", expected host " + output;
    return "";
}

// Runs every object entry; entries on the expected-failure list must fail, all others must pass.
void run_entries(const nlohmann::json& data, const std::set<std::string>& expected_failures,
                 std::string (*check)(const nlohmann::json&), size_t expected_cases) {
    ASSERT_TRUE(data.is_array()) << "WPT URL data not found in " << VARNOK_WPT_URL_DIR;
    size_t cases = 0, passed = 0;
    std::set<std::string> still_failing;
    for (const auto& entry : data) {
        if (!entry.is_object())
            continue; // comments
        ++cases;
        const std::string input = entry["input"];
        SCOPED_TRACE("input: " + nlohmann::json(input).dump());
        std::string mismatch = check(entry);
        if (expected_failures.count(input)) {
            EXPECT_FALSE(mismatch.empty()) << "expected failure now passes; remove it from the list";
            still_failing.insert(input);
        } else if (mismatch.empty()) {
            ++passed;
        } else {
            ADD_FAILURE() << mismatch;
        }
    }
    EXPECT_EQ(cases, expected_cases);
    EXPECT_EQ(still_failing.size(), expected_failures.size())
        << "an expected failure is no longer in the data";
    EXPECT_EQ(passed + still_failing.size(), cases);
    std::cout << passed << " of " << cases << " cases pass, " << still_failing.size()
              << " expected failures\n";
}

TEST(WptUrl, UrlTestData) {
    run_entries(load("urltestdata.json"), expected_url_failures, check_url_entry, 871);
}

TEST(WptUrl, ToAscii) {
    run_entries(load("toascii.json"), expected_toascii_failures, check_toascii_entry, 87);
}

} // namespace
