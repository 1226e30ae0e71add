// Dates and their two text forms (ISO 8601 for transcripts, the metadata store's SQLite text):
// a text that parses gives a date whose text parses back to a date with the same text, and a
// date in range, written and read back, comes back at the precision its text keeps.
//
// Input: a first byte picks the mode. Even: the rest is a text, read by both parsers. Odd: the
// next eight bytes are a double of seconds since 2001.

#include <cmath>
#include <cstring>

#include "FuzzSupport.h"
#include "MorvaneProtocol/Date.h"

using namespace morvane;

namespace {

// Years 0000 to 9999, the range the four-digit forms can write; a date outside it has no text
// (it decodes as absent, and writers clamp it), so only dates inside round trip.
constexpr double firstSecond = -63145526400.0; // 0000-01-01T00:00:00Z
constexpr double endSecond = 252423993600.0;   // 10000-01-01T00:00:00Z

bool inRange(Date d) {
    const double s = d.secondsSinceReferenceDate();
    return s >= firstSecond && s < endSecond;
}

template <class Write, class Parse> void textRoundTrip(std::string_view text, Write write, Parse parse) {
    const std::optional<Date> date = parse(text);
    if (!date || !inRange(*date)) return;
    const std::string written = write(*date);
    const std::optional<Date> again = parse(written);
    FUZZ_CHECK(again.has_value(), "a written date parses");
    FUZZ_CHECK(write(*again) == written, "a date's text is stable");
}

// The text keeps `unit` seconds: the date read back lies within one unit below the original,
// and writes the same text again.
template <class Write, class Parse> void dateRoundTrip(Date date, double unit, Write write, Parse parse) {
    const std::string written = write(date);
    const std::optional<Date> back = parse(written);
    FUZZ_CHECK(back.has_value(), "a written date parses");
    const double lost = date.secondsSince(*back);
    FUZZ_CHECK(lost > -unit && lost < unit, "a date comes back within its text's precision");
    FUZZ_CHECK(write(*back) == written, "a date read back writes the same text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto iso = [](Date d) { return d.iso8601(false); };
    const auto isoFraction = [](Date d) { return d.iso8601(true); };
    const auto sqlite = [](Date d) { return d.sqliteText(); };
    const auto parseISO = [](std::string_view t) { return Date::parseISO8601(t); };
    const auto parseSQLite = [](std::string_view t) { return Date::parseSQLiteText(t); };

    if (data[0] % 2 == 0) {
        const std::string_view text = fuzz::text(data + 1, size - 1);
        textRoundTrip(text, iso, parseISO);
        textRoundTrip(text, isoFraction, parseISO);
        textRoundTrip(text, sqlite, parseSQLite);
        return 0;
    }
    double seconds = 0;
    if (size < 1 + sizeof seconds) return 0;
    std::memcpy(&seconds, data + 1, sizeof seconds);
    if (!std::isfinite(seconds)) return 0;
    // The bound keeps a second of room so that truncation cannot leave the range.
    if (!(seconds >= firstSecond + 1 && seconds < endSecond - 1)) return 0;
    const Date date = Date::fromReferenceSeconds(seconds);
    dateRoundTrip(date, 1.0, iso, parseISO);
    dateRoundTrip(date, 0.001, isoFraction, parseISO);
    dateRoundTrip(date, 0.001, sqlite, parseSQLite);
    return 0;
}
