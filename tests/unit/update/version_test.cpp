#include "update/date_time.h"
#include "update/version.h"

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

Version v(const char* text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Version{};
}

struct OrderCase {
    const char* lower;
    const char* higher;
};

class VersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, RanksBelow) {
    EXPECT_TRUE(compare(v(GetParam().lower), v(GetParam().higher)) < 0);
    EXPECT_TRUE(compare(v(GetParam().higher), v(GetParam().lower)) > 0);
}

INSTANTIATE_TEST_SUITE_P(Precedence, VersionOrder,
                         testing::Values(OrderCase{"0.1.5", "0.2.0"}, OrderCase{"0.9.9", "0.10.0"},
                                         OrderCase{"1.9.0", "1.10.0"}, OrderCase{"0.2.0-beta.1", "0.2.0"},
                                         OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                                         OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                         OrderCase{"1.0.0-alpha.beta", "1.0.0-beta"},
                                         OrderCase{"1.0.0-beta.2", "1.0.0-beta.11"},
                                         OrderCase{"1.0.0-rc.1", "1.0.0"},
                                         // Build identifiers only break ties.
                                         OrderCase{"1.0.0", "1.0.0+1"}, OrderCase{"1.0.0+2", "1.0.0+10"},
                                         OrderCase{"1.0.0+9", "1.0.0+a"}, OrderCase{"1.0.0+a", "1.0.0+a.1"},
                                         OrderCase{"1.0.0-rc.1+zzz", "1.0.0+aaa"}));

TEST(Version, EqualVersionsCompareEqual) {
    EXPECT_TRUE(compare(v("0.2.0"), v("0.2.0")) == 0);
    EXPECT_TRUE(compare(v("1.0.0-rc.1+b.7"), v("1.0.0-rc.1+b.7")) == 0);
}

TEST(Version, NormalisedTextRoundTrips) {
    for (const char* text : {"0.1.5", "0.2.0-beta.1", "1.2.3+build.5", "10.20.30-rc.1+exp.sha.5114f85"})
        EXPECT_EQ(v(text).to_string(), text);
    EXPECT_EQ(strip_v_prefix("vv0.2.0"), "0.2.0");
    EXPECT_EQ(strip_v_prefix("0.2.0"), "0.2.0");
}

TEST(Version, MalformedVersionsAreRefusedWithAText) {
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                             "1.2.3-a..b", "a.b.c", "1.2.3-a b", "v1.2.3", "99999999999999999999.0.0"}) {
        auto parsed = Version::parse(text);
        EXPECT_FALSE(parsed.ok()) << text;
        if (!parsed.ok()) {
            EXPECT_FALSE(parsed.error().empty()) << text;
        }
    }
}

struct DateCase {
    const char* manifest;
    const char* shown;
};

class DateText : public testing::TestWithParam<DateCase> {};

TEST_P(DateText, KeepsItsOwnOffset) {
    auto parsed = OffsetDateTime::parse_rfc3339(GetParam().manifest);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->to_display_string(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc3339, DateText,
    testing::Values(DateCase{"2025-06-01T09:05:00Z", "2025-06-01 9:05:00.0 +00:00:00"},
                    DateCase{"2025-06-01T18:30:15.250+03:30", "2025-06-01 18:30:15.25 +03:30:00"},
                    DateCase{"2024-02-29t00:00:00.123456789-05:00", "2024-02-29 0:00:00.123456789 -05:00:00"},
                    DateCase{"0999-12-31T23:59:59.5z", "0999-12-31 23:59:59.5 +00:00:00"},
                    DateCase{"2025-01-01T10:00:00.1234567891+00:00",
                             "2025-01-01 10:00:00.123456789 +00:00:00"}));

TEST(DateText, InvalidDatesNameTheirFault) {
    for (const char* text :
         {"2025-06-01", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2025-06-01T24:00:00Z",
          "2025-06-01T09:05:00", "2025-06-01 09:05:00Z", "2025-06-01T09:05:00.Z", "2025-06-01T09:05:00+0530",
          "2025-06-01T09:05:00Zjunk", "yesterday"}) {
        auto parsed = OffsetDateTime::parse_rfc3339(text);
        EXPECT_FALSE(parsed.ok()) << text;
    }
}

} // namespace
} // namespace varnok::update
