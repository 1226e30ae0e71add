#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// A point in time, held as seconds since 2001-01-01 00:00:00 UTC in a double, the form that
// the mesh's CBOR carries. Keeping the double (rather than integral ticks) means a date that
// crosses the wire and comes back compares exactly equal.
class Date {
public:
    static constexpr double unixToReferenceSeconds = 978307200.0;

    constexpr Date() = default;
    static constexpr Date fromReferenceSeconds(double s) { return Date(s); }
    static constexpr Date fromUnixSeconds(double s) { return Date(s - unixToReferenceSeconds); }
    static Date now();

    // The text forms cover the years 0000 to 9999: from 0000-01-01T00:00:00Z up to, not
    // including, 10000-01-01T00:00:00Z (Unix second 253402300800).
    static constexpr double firstTextSeconds = -63145526400.0;
    static constexpr double endTextSeconds = 252423993600.0;
    // Whether the date lies in that range (never for NaN or an infinity). Dates decoded from
    // outside input always do: one outside it reads as absent, or fails a required field.
    constexpr bool hasTextForm() const { return seconds_ >= firstTextSeconds && seconds_ < endTextSeconds; }
    // The date of a Unix time read from outside input; absent outside the text range (a
    // millisecond count taken for seconds, say), as for a date that is not there at all.
    static std::optional<Date> fromOutsideUnixSeconds(double s);

    constexpr double secondsSinceReferenceDate() const { return seconds_; }
    constexpr double secondsSince1970() const { return seconds_ + unixToReferenceSeconds; }
    Date addingSeconds(double s) const { return Date(seconds_ + s); }
    double secondsSince(Date other) const { return seconds_ - other.seconds_; }

    friend constexpr bool operator==(Date a, Date b) { return a.seconds_ == b.seconds_; }
    friend constexpr auto operator<=>(Date a, Date b) { return a.seconds_ <=> b.seconds_; }

    // Text forms. Every whole millisecond of the text range reads back as the date it was
    // written from, exactly; other dates show their millisecond rounded down. A date outside
    // the range shows as the range's nearest end (NaN as its start), so no writer ever gives a
    // text its reader refuses.
    //
    // "2024-05-01T12:00:00Z" (whole seconds, truncated) or with ".SSS" when fractional is set.
    std::string iso8601(bool fractional = false) const;
    // Reads "yyyy-MM-ddTHH:mm:ss[.fraction](Z|±HH:MM)"; absent for anything else, and for a
    // date outside the text range, which sets *outOfRange (a year of five digits or with a sign
    // counts as one).
    static std::optional<Date> parseISO8601(std::string_view text, bool* outOfRange = nullptr);

    // The metadata store's text form: "yyyy-MM-dd HH:mm:ss.SSS" in UTC.
    std::string sqliteText() const;
    // Reads the store's form and the looser forms older rows and other writers left behind:
    // "yyyy-MM-dd HH:mm[:ss[.SSS…]]", "yyyy-MM-dd", with "T" or a space, with or without "Z".
    static std::optional<Date> parseSQLiteText(std::string_view text);

private:
    constexpr explicit Date(double s) : seconds_(s) {}
    double seconds_ = 0;
};

} // namespace morvane
