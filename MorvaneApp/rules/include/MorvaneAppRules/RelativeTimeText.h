#pragma once

// How long ago (or how far ahead) a date lies, as the project pages and their recent-work
// entries show it: the largest whole calendar unit between the date and now, in the short
// style of the user's language ("5 min. ago", "2 hr. ago", "in 3 days"), or written out with
// the language's own words for the nearest steps ("now", "yesterday", "2 minutes ago").

#include <memory>
#include <string>
#include <string_view>

#include "MorvaneProtocol/Date.h"

namespace morvane {

// How a text says its amount: abbreviated units, always with a number ("1 day ago"), or full
// unit names, with a word in place of the number where the language has one ("yesterday").
enum class RelativeTimePresentation { shortNumeric, fullNamed };

class RelativeTimeFormatter {
public:
    // The user's language and time zone, as the process found them when it started.
    explicit RelativeTimeFormatter(
        RelativeTimePresentation presentation = RelativeTimePresentation::shortNumeric);
    // An ICU locale id ("en", "de_DE") and an Olson time zone id ("UTC", "Europe/Paris"). A
    // locale the platform cannot format falls back to English, an unknown zone reads as UTC.
    RelativeTimeFormatter(std::string_view localeID, std::string_view timeZoneID,
                          RelativeTimePresentation presentation = RelativeTimePresentation::shortNumeric);
    ~RelativeTimeFormatter();
    RelativeTimeFormatter(const RelativeTimeFormatter&) = delete;
    RelativeTimeFormatter& operator=(const RelativeTimeFormatter&) = delete;

    // `date` seen from `now`: counted in years, else months, weeks, days, hours, minutes, then
    // seconds, in the first of them that is at least one whole unit apart, and said in the
    // past for a date up to `now` ("0 sec. ago" for now itself, "now" written out). Empty for a
    // date that is no number. Safe from any thread.
    std::string text(Date date, Date now) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The one formatter the interface shares, made on first use and kept for the process.
const RelativeTimeFormatter& relativeTimeFormatter();
// Its written-out sibling, also shared.
const RelativeTimeFormatter& namedRelativeTimeFormatter();

// `date` relative to the current date and time, through the shared formatter.
std::string relativeTimeText(Date date);

} // namespace morvane
