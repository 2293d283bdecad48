/*
 * Reads an RFC 3339 date-time strictly from left to right and prints it in a display form. A small
 * cursor hands out fixed-width numbers and single characters, and the parser checks each number's
 * range before it reads on, so the first fault decides the failure text. The fields keep the
 * values as written, with the offset stored beside them and never applied.
 */
#include "update/date_time.h"

#include <cstdio>
#include <cstdlib>

namespace varnok::update {
namespace {

// Cursor over text it does not own, so the text must outlive it. digits() and literal() move
// forward only on success, which lets the parser try one alternative after another at the same
// place.
class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // Takes exactly `count` ASCII digits, with no sign or space. On failure both the position and
    // `out` stay as they were. The counts used here are 2 and 4, so `value` cannot overflow.
    bool digits(size_t count, int& out) {
        if (m_pos + count > m_text.size())
            return false;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = m_text[m_pos + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        m_pos += count;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool at_end() const { return m_pos == m_text.size(); }
    // Gives '\0' at the end, which is no digit and so ends the fraction loop.
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    // Has no bounds check: call it only after peek() has shown a character.
    void skip() { ++m_pos; }

  private:
    std::string_view m_text;
    size_t m_pos = 0;
};

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table. The parser checks it before it calls this.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

Result<OffsetDateTime> fail(const char* component) {
    return Result<OffsetDateTime>::failure(std::string("the '") + component +
                                           "' component could not be parsed");
}

Result<OffsetDateTime> out_of_range(const char* component) {
    return Result<OffsetDateTime>::failure(std::string("the '") + component + "' component is out of range");
}

} // namespace

Result<OffsetDateTime> OffsetDateTime::parse_rfc3339(std::string_view text) {
    Reader r(text);
    OffsetDateTime dt;
    if (!r.digits(4, dt.year))
        return fail("year");
    // A missing separator is reported under the component after it: "2025/06/01" fails as 'month'.
    if (!r.literal('-') || !r.digits(2, dt.month))
        return fail("month");
    if (dt.month < 1 || dt.month > 12)
        return out_of_range("month");
    if (!r.literal('-') || !r.digits(2, dt.day))
        return fail("day");
    // Needs the year and month already checked: 2024-02-29 passes, 2023-02-29 is out of range.
    if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return out_of_range("day");
    if (!r.literal('T') && !r.literal('t'))
        return fail("separator");
    if (!r.digits(2, dt.hour))
        return fail("hour");
    if (dt.hour > 23)
        return out_of_range("hour");
    if (!r.literal(':') || !r.digits(2, dt.minute))
        return fail("minute");
    if (dt.minute > 59)
        return out_of_range("minute");
    if (!r.literal(':') || !r.digits(2, dt.second))
        return fail("second");
    // A leap second written as 60 is refused too.
    if (dt.second > 59)
        return out_of_range("second");
    if (r.literal('.')) {
        int count = 0;
        // Nine digits give at most 999,999,999, which fits in 32 bits.
        std::uint32_t nanos = 0;
        while (r.peek() >= '0' && r.peek() <= '9') {
            // Digits past nanoseconds carry no meaning here and are dropped.
            if (count < 9)
                nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
            ++count;
            r.skip();
        }
        // A point must be followed by at least one digit.
        if (count == 0)
            return fail("subsecond");
        // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven
        // more factors of ten make 250,000,000. With nine or more digits the loop does not run.
        for (int i = count; i < 9; ++i)
            nanos *= 10;
        dt.nanosecond = nanos;
    }
    if (r.literal('Z') || r.literal('z')) {
        dt.offset_seconds = 0;
    } else {
        int sign = 0;
        if (r.literal('+'))
            sign = 1;
        else if (r.literal('-'))
            sign = -1;
        else
            return fail("offset hour");
        int hours = 0, minutes = 0;
        if (!r.digits(2, hours))
            return fail("offset hour");
        if (hours > 23)
            return out_of_range("offset hour");
        if (!r.literal(':') || !r.digits(2, minutes))
            return fail("offset minute");
        if (minutes > 59)
            return out_of_range("offset minute");
        // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
        // "-00:00" ends up as 0, the same as "Z".
        dt.offset_seconds = sign * (hours * 3600 + minutes * 60);
    }
    if (!r.at_end())
        return Result<OffsetDateTime>::failure(
            "unexpected trailing characters; the end of input was expected");
    return dt;
}

std::string OffsetDateTime::to_display_string() const {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(nanosecond));
    std::string frac(fraction);
    // Drops trailing zeros but keeps one digit: 250,000,000 shows as "25" and 0 as "0".
    while (frac.size() > 1 && frac.back() == '0')
        frac.pop_back();
    // The sign is printed on its own, so that -1800 shows as "-00:30:00". Its hour part is 0 and
    // could not carry a minus.
    int offset = std::abs(offset_seconds);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", year, month, day,
                  hour, minute, second, frac.c_str(), offset_seconds < 0 ? '-' : '+', offset / 3600,
                  offset / 60 % 60, offset % 60);
    return buffer;
}

} // namespace varnok::update
