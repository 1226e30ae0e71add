#include "MorvaneProtocol/Date.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace morvane {

namespace {

constexpr std::int64_t millisPerDay = 86400000;
// The reference date (2001-01-01) in Unix milliseconds.
constexpr std::int64_t referenceUnixMillis = 978307200000;
constexpr std::int64_t firstTextUnixMillis =
    std::int64_t(Date::firstTextSeconds * 1000) + referenceUnixMillis;
constexpr std::int64_t endTextUnixMillis = std::int64_t(Date::endTextSeconds * 1000) + referenceUnixMillis;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back, in whole integers (the
// algorithms of H. Hinnant's "chrono-Compatible Low-Level Date Algorithms").
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second, millisecond;
};

Civil civilFromUnixMillis(std::int64_t millis) {
    const std::int64_t days = floorDiv(millis, millisPerDay);
    const std::int64_t inDay = millis - days * millisPerDay;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{std::int64_t(yoe) + era * 400 + (m <= 2),
                 m,
                 d,
                 unsigned(inDay / 3600000),
                 unsigned(inDay / 60000 % 60),
                 unsigned(inDay / 1000 % 60),
                 unsigned(inDay % 1000)};
}

bool validCivil(std::int64_t y, unsigned m, unsigned d) {
    using namespace std::chrono;
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return d <= lengths[m - 1] + (m == 2 && leap);
}

// The date of a whole Unix millisecond: the double nearest its Unix seconds, taken to the
// reference date as fromUnixSeconds takes it, so that a date read from a text is the very date
// code makes from the same Unix time.
double referenceSecondsOfMillis(std::int64_t unixMillis) {
    return double(unixMillis) / 1000.0 - Date::unixToReferenceSeconds;
}

// The Unix milliseconds a text form shows for a date. A date of a whole millisecond (as text
// parsing makes it) shows that millisecond at every magnitude; any other is first taken to the
// nearest microsecond (a stored 0.123 is really 0.12299999…) and then rounded down, so a date
// never shows as a later one. Dates outside the text range show as its nearest end, NaN as its
// start.
std::int64_t textMillis(double reference) {
    if (!(reference >= Date::firstTextSeconds)) return firstTextUnixMillis;
    if (!(reference < Date::endTextSeconds)) return endTextUnixMillis - 1;
    // The sum is off by a few ulps at most, so the millisecond is one of three.
    const auto guess =
        static_cast<std::int64_t>(std::round((reference + Date::unixToReferenceSeconds) * 1000.0));
    for (std::int64_t millis : {guess, guess - 1, guess + 1})
        if (referenceSecondsOfMillis(millis) == reference)
            return std::clamp(millis, firstTextUnixMillis, endTextUnixMillis - 1);
    const double whole = std::floor(reference);
    const auto micros = static_cast<std::int64_t>(std::round((reference - whole) * 1e6));
    const std::int64_t millis = static_cast<std::int64_t>(whole) * 1000 + micros / 1000 + referenceUnixMillis;
    return std::min(millis, endTextUnixMillis - 1);
}

// A tiny cursor over the text; every reader returns false without moving on a mismatch.
struct Cursor {
    std::string_view t;
    std::size_t i = 0;
    bool atEnd() const { return i == t.size(); }
    bool digits(std::size_t n, unsigned& out) {
        if (i + n > t.size()) return false;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = t[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + unsigned(c - '0');
        }
        out = v;
        i += n;
        return true;
    }
    std::size_t digitRun() const {
        std::size_t n = 0;
        while (i + n < t.size() && t[i + n] >= '0' && t[i + n] <= '9')
            ++n;
        return n;
    }
    bool lit(char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // ".123456" → digits over a power of ten; any number of digits, the first nine of which
    // count.
    void fraction(std::int64_t& digitsOut, std::int64_t& scaleOut) {
        digitsOut = 0;
        scaleOut = 1;
        if (!lit('.')) return;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (scaleOut < 1000000000) {
                digitsOut = digitsOut * 10 + (t[i] - '0');
                scaleOut *= 10;
            }
            ++i;
        }
    }
    // "Z", "+HH:MM", "+HHMM", "+HH"; nothing at all counts as UTC.
    std::optional<int> zoneOffsetSeconds() {
        if (atEnd()) return 0;
        if (lit('Z') || lit('z')) return 0;
        int sign = 0;
        if (lit('+'))
            sign = 1;
        else if (lit('-'))
            sign = -1;
        else
            return std::nullopt;
        unsigned hh = 0, mm = 0;
        if (!digits(2, hh)) return std::nullopt;
        lit(':');
        if (!atEnd() && !digits(2, mm)) return std::nullopt;
        return sign * int(hh * 3600 + mm * 60);
    }
};

enum class Parsed { date, outOfRange, malformed };

Parsed parseDateTime(std::string_view text, bool requireTime, bool allowBlankSeparator, Date& out) {
    Cursor c{text};
    // A year of another length or with a sign is a date, but one no text form may show (a
    // writer before this one wrote "10000-01-01T00:00:00Z" and "-7565-…").
    const bool signedYear = c.lit('-') || c.lit('+');
    const std::size_t yearDigits = c.digitRun();
    if (yearDigits < 4 || yearDigits > 9) return Parsed::malformed;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    c.digits(yearDigits, y);
    const bool yearInRange = !signedYear && yearDigits == 4;
    if (!c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return Parsed::malformed;
    std::int64_t fractionDigits = 0, fractionScale = 1;
    if (c.atEnd()) {
        if (requireTime) return Parsed::malformed;
    } else {
        if (!(c.lit('T') || (allowBlankSeparator && c.lit(' ')))) return Parsed::malformed;
        if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi)) return Parsed::malformed;
        if (c.lit(':')) {
            if (!c.digits(2, s)) return Parsed::malformed;
            c.fraction(fractionDigits, fractionScale);
        } else if (requireTime) {
            return Parsed::malformed;
        }
    }
    auto offset = c.zoneOffsetSeconds();
    if (!offset || !c.atEnd()) return Parsed::malformed;
    // A leap second's 60 counts as the next minute's 0.
    if (!validCivil(y, mo, d) || h > 23 || mi > 59 || s > 60) return Parsed::malformed;
    if (!yearInRange) return Parsed::outOfRange;

    const std::int64_t unixSeconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - *offset;
    // Whole milliseconds are counted in integers and divided once, so the double is the one
    // nearest the text's instant at every magnitude and the text comes back unchanged.
    if (fractionDigits * 1000 % fractionScale == 0) {
        const std::int64_t unixMillis = unixSeconds * 1000 + fractionDigits * 1000 / fractionScale;
        if (unixMillis < firstTextUnixMillis || unixMillis >= endTextUnixMillis) return Parsed::outOfRange;
        out = Date::fromReferenceSeconds(referenceSecondsOfMillis(unixMillis));
        return Parsed::date;
    }
    const Date date =
        Date::fromUnixSeconds(double(unixSeconds) + double(fractionDigits) / double(fractionScale));
    if (!date.hasTextForm()) return Parsed::outOfRange;
    out = date;
    return Parsed::date;
}

std::optional<Date> parsed(std::string_view text, bool requireTime, bool allowBlankSeparator,
                           bool* outOfRange) {
    Date date;
    const Parsed result = parseDateTime(text, requireTime, allowBlankSeparator, date);
    if (outOfRange) *outOfRange = result == Parsed::outOfRange;
    if (result != Parsed::date) return std::nullopt;
    return date;
}

} // namespace

Date Date::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(since).count());
}

std::optional<Date> Date::fromOutsideUnixSeconds(double s) {
    const Date date = fromUnixSeconds(s);
    if (!date.hasTextForm()) return std::nullopt;
    return date;
}

std::string Date::iso8601(bool fractional) const {
    const Civil c = civilFromUnixMillis(textMillis(seconds_));
    char buf[40];
    if (fractional)
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", int(c.year), c.month, c.day,
                      c.hour, c.minute, c.second, c.millisecond);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", int(c.year), c.month, c.day, c.hour,
                      c.minute, c.second);
    return buf;
}

std::optional<Date> Date::parseISO8601(std::string_view text, bool* outOfRange) {
    return parsed(text, /*requireTime*/ true, /*allowBlankSeparator*/ false, outOfRange);
}

std::string Date::sqliteText() const {
    const Civil c = civilFromUnixMillis(textMillis(seconds_));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%03u", int(c.year), c.month, c.day, c.hour,
                  c.minute, c.second, c.millisecond);
    return buf;
}

std::optional<Date> Date::parseSQLiteText(std::string_view text) {
    return parsed(text, /*requireTime*/ false, /*allowBlankSeparator*/ true, nullptr);
}

} // namespace morvane
