#include "MorvaneProtocol/Date.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace morvane {

namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second, millisecond;
};

// Splits a Unix time into calendar fields. The time is first taken to the nearest microsecond:
// a stored 0.123 is really 0.12299999…, and cutting that to milliseconds directly would print
// .122. Below the microsecond the fields round down, so a date never prints as a later one.
Civil civilFromUnix(double unixSeconds, bool keepMilliseconds) {
    const auto micros = static_cast<std::int64_t>(std::llround(unixSeconds * 1e6));
    std::int64_t secs = micros / 1000000;
    std::int64_t rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        secs -= 1;
    }
    const unsigned millis = keepMilliseconds ? unsigned(rest / 1000) : 0u;
    auto days = sys_days(floor<std::chrono::days>(sys_seconds(seconds(secs))));
    year_month_day ymd(days);
    std::int64_t inDay = secs - duration_cast<seconds>(days.time_since_epoch()).count();
    return Civil{int(ymd.year()),
                 unsigned(ymd.month()),
                 unsigned(ymd.day()),
                 unsigned(inDay / 3600),
                 unsigned(inDay % 3600 / 60),
                 unsigned(inDay % 60),
                 millis};
}

std::optional<double> unixFromCivil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, double s) {
    year_month_day ymd{year(y), month(mo), day(d)};
    if (!ymd.ok() || h > 23 || mi > 59 || s < 0 || s >= 61) return std::nullopt;
    auto days = sys_days(ymd).time_since_epoch().count();
    return double(days) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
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
    bool lit(char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // ".123456" → fraction of a second; any number of digits, the first nine of which count.
    // One division of the whole digit run keeps ".123" as close to 0.123 as a double gets.
    double fraction() {
        if (!lit('.')) return 0;
        std::int64_t digits = 0, scale = 1;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (scale < 1000000000) {
                digits = digits * 10 + (t[i] - '0');
                scale *= 10;
            }
            ++i;
        }
        return double(digits) / double(scale);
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

std::optional<Date> parseDateTime(std::string_view text, bool requireTime, bool allowBlankSeparator) {
    Cursor c{text};
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d))
        return std::nullopt;
    double frac = 0;
    if (c.atEnd()) {
        if (requireTime) return std::nullopt;
    } else {
        if (!(c.lit('T') || (allowBlankSeparator && c.lit(' ')))) return std::nullopt;
        if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi)) return std::nullopt;
        if (c.lit(':')) {
            if (!c.digits(2, s)) return std::nullopt;
            frac = c.fraction();
        } else if (requireTime) {
            return std::nullopt;
        }
    }
    auto offset = c.zoneOffsetSeconds();
    if (!offset || !c.atEnd()) return std::nullopt;
    auto unix = unixFromCivil(int(y), mo, d, h, mi, s + frac);
    if (!unix) return std::nullopt;
    return Date::fromUnixSeconds(*unix - *offset);
}

} // namespace

Date Date::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(since).count());
}

std::string Date::iso8601(bool fractional) const {
    Civil c = civilFromUnix(secondsSince1970(), fractional);
    char buf[40];
    if (fractional)
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", c.year, c.month, c.day, c.hour,
                      c.minute, c.second, c.millisecond);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour,
                      c.minute, c.second);
    return buf;
}

std::optional<Date> Date::parseISO8601(std::string_view text) {
    return parseDateTime(text, /*requireTime*/ true, /*allowBlankSeparator*/ false);
}

std::string Date::sqliteText() const {
    Civil c = civilFromUnix(secondsSince1970(), true);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%03u", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.millisecond);
    return buf;
}

std::optional<Date> Date::parseSQLiteText(std::string_view text) {
    return parseDateTime(text, /*requireTime*/ false, /*allowBlankSeparator*/ true);
}

} // namespace morvane
