/*
 * Computes the activity grid, its shading, hover bubble and tooltips, and the look of the streak
 * badge. Per-day totals pass through days, which lays out whole weeks ending with the current one
 * and asks ActivityShading for each cell's intensity. Days are identified by the instant their
 * local day starts, so the maps, the frozen set and the grid must use one time zone. Hovering
 * turns a cell into a HoveredCell, from which the bubble's place and text follow. ICU formats the
 * dates, under a lock.
 */
#include "MorvaneAppRules/ActivityGridRules.h"

#include <date/tz.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace morvane {

// Finds the value that gets full shade while ignoring outliers, so one extreme day doesn't make
// the others look pale. Values 1, 2, 3, 4, 100 have quartiles 2 and 4, hence a fence of 4 + 1.5 ×
// 2 = 7 and an upper bound of 4; the day with 100 is simply drawn at full strength. Days without
// activity are left out, as they would pull the quartiles down.
ActivityScale ActivityScale::of(const std::map<Date, std::int64_t>& valueByDay, double floor) {
    std::vector<std::int64_t> values;
    for (const auto& [day, value] : valueByDay)
        if (value > 0) values.push_back(value);
    ActivityScale scale{1, floor};
    if (values.empty()) return scale;
    std::sort(values.begin(), values.end());
    // Interpolates between neighbours: for 10 and 20 the lower quartile sits at position 0.25 and
    // gives 12.5. Limiting the upper index keeps a single value, or the last one, within the
    // vector.
    const auto quantile = [&](double q) {
        const double position = q * static_cast<double>(values.size() - 1);
        const auto lower = static_cast<std::size_t>(std::floor(position));
        const std::size_t upper = std::min(lower + 1, values.size() - 1);
        const double fraction = position - static_cast<double>(lower);
        return static_cast<double>(values[lower]) +
               (static_cast<double>(values[upper]) - static_cast<double>(values[lower])) * fraction;
    };
    const double q1 = quantile(0.25), q3 = quantile(0.75);
    const double fence = q3 + 1.5 * (q3 - q1);
    // The values ascend, so the last one within the fence is the largest, and the bound is a value
    // that really occurred.
    std::int64_t bound = 0;
    for (const std::int64_t value : values)
        if (static_cast<double>(value) <= fence) bound = value;
    scale.upperBound = std::max<std::int64_t>(bound, 1);
    return scale;
}

double ActivityScale::intensity(std::int64_t value) const {
    if (value <= 0) return 0;
    // A scale can also be filled in without going through of, so a zero bound is raised to 1
    // before the division.
    const double bound = static_cast<double>(std::max<std::int64_t>(upperBound, 1));
    return floor + (1 - floor) * std::min(static_cast<double>(value) / bound, 1.0);
}

// Tokens win whenever there are some. Messages are judged on their own scale, because the two
// counts differ too much in size to share one.
double ActivityShading::intensity(std::int64_t tokens, std::int64_t messages) const {
    if (tokens > 0) return tokenScale.intensity(tokens);
    if (messages > 0) return messageScale.intensity(messages);
    return 0;
}

namespace {

std::unique_ptr<icu::DateFormat> makeDateFormat(const icu::Locale& locale) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    return format;
}

} // namespace

struct ActivityDateFormatter::Impl {
    // Takes ownership of zone on both paths: the format adopts it, or it is deleted when not even
    // the English format could be made.
    Impl(const icu::Locale& locale, icu::TimeZone* zone) {
        format = makeDateFormat(locale);
        if (!format) format = makeDateFormat(icu::Locale::getEnglish());
        if (format)
            format->adoptTimeZone(zone);
        else
            delete zone;
    }

    // ICU's formats keep a calendar they move while formatting, so one text is made at a time.
    std::mutex mutex;
    std::unique_ptr<icu::DateFormat> format;
};

ActivityDateFormatter::ActivityDateFormatter()
    : impl_(std::make_unique<Impl>(icu::Locale::getDefault(), icu::TimeZone::createDefault())) {}

ActivityDateFormatter::ActivityDateFormatter(std::string_view localeID, std::string_view timeZoneID)
    : impl_(std::make_unique<Impl>(
          icu::Locale(std::string(localeID).c_str()),
          icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(std::string(timeZoneID))))) {}

// Defined here because destroying the pointer to Impl needs the complete type.
ActivityDateFormatter::~ActivityDateFormatter() = default;

// Gives an empty string for a date that is no finite number or when no format exists. ICU counts
// in milliseconds since 1970, hence the factor of 1000.
std::string ActivityDateFormatter::text(Date date) const {
    const double seconds = date.secondsSince1970();
    if (!std::isfinite(seconds) || !impl_->format) return {};
    std::lock_guard lock(impl_->mutex);
    icu::UnicodeString out;
    impl_->format->format(seconds * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

namespace ActivityGridRules {

// Built on first use, so the default locale and time zone are read once; changing them later has
// no effect on this formatter.
const ActivityDateFormatter& sharedDateFormatter() {
    static const ActivityDateFormatter formatter;
    return formatter;
}

// A row of n cells has n − 1 gaps, so adding one gap to the width lets a plain division count
// them. Width 100, cell 10 and gap 2 give 102 / 12 = 8.5, so 8 weeks, which take up 94.
int weekCount(double width, double cell, double gap, int minWeeks) {
    const double fit = std::floor((width + gap) / (cell + gap));
    // A width that is no number, or absurdly large, still gives a grid that can be drawn.
    if (!(fit >= minWeeks)) return minWeeks;
    return static_cast<int>(std::min(fit, 10000.0));
}

double height(double cell, double gap) {
    return daysPerWeek * cell + (daysPerWeek - 1) * gap;
}

namespace {

date::local_days localDay(Date at, const date::time_zone* zone) {
    using std::chrono::duration, std::chrono::floor, std::chrono::seconds;
    // Floor instead of truncation keeps instants before 1970 on the right side of a second, and so
    // of midnight.
    const date::sys_seconds instant(floor<seconds>(duration<double>(at.secondsSince1970())));
    return floor<date::days>(zone->to_local(instant));
}

Date startOf(date::local_days day, const date::time_zone* zone) {
    // Where a clock change makes local midnight occur twice or not at all, the conversion would
    // throw without a choice; choosing the earliest gives each day one fixed start.
    const date::sys_seconds start = zone->to_sys(date::local_seconds(day), date::choose::earliest);
    return Date::fromUnixSeconds(static_cast<double>(start.time_since_epoch().count()));
}

// Looks for the exact instant, so a map keyed by anything but startOfDay in the same zone reads as
// zero.
template <class Map> std::int64_t valueOn(const Map& map, Date day) {
    const auto found = map.find(day);
    return found == map.end() ? 0 : found->second;
}

} // namespace

Date startOfDay(Date at, const date::time_zone* zone) {
    return startOf(localDay(at, zone), zone);
}

// Fills columns from the oldest week to the current one, each from Sunday to Saturday. With two
// weeks and today a Wednesday, the grid starts 10 days back, has 14 cells, and its last three are
// in the future.
Days days(Date now, const date::time_zone* zone, int weeks, const std::map<Date, std::int64_t>& activityByDay,
          const std::map<Date, std::int64_t>& tokensByDay, const std::set<Date>& frozenDays,
          const ActivityShading& shading) {
    Days result;
    // A clock that reads outside the calendar's years shows no grid rather than nonsense.
    if (!now.hasTextForm() || weeks < 1) return result;
    const date::local_days today = localDay(now, zone);
    // Sunday is weekday 1 and always the top row, whatever the locale's first weekday.
    const unsigned weekdayIndex = date::weekday(today).c_encoding();
    const date::local_days weekStart = today - date::days(weekdayIndex);
    const date::local_days start = weekStart - date::days(7 * (weeks - 1));
    result.today = startOf(today, zone);
    result.weeks = weeks;
    result.cells.reserve(static_cast<std::size_t>(weeks) * daysPerWeek);
    for (int column = 0; column < weeks; ++column) {
        for (int row = 0; row < daysPerWeek; ++row) {
            // Counts in calendar days and converts each one separately. Adding 24 hours at a time
            // would drift off midnight where a clock change makes a day longer or shorter.
            const date::local_days day = start + date::days(7 * column + row);
            DayCell cell;
            cell.date = startOf(day, zone);
            cell.column = column;
            cell.row = row;
            cell.future = day > today;
            // Future cells keep their default values even if the maps hold an entry for them.
            if (!cell.future) {
                cell.frozen = frozenDays.contains(cell.date);
                cell.count = valueOn(activityByDay, cell.date);
                cell.tokens = valueOn(tokensByDay, cell.date);
                // A frozen day keeps its counts but gets no shade from them.
                if (!cell.frozen) cell.intensity = shading.intensity(cell.tokens, cell.count);
            }
            result.cells.push_back(cell);
        }
    }
    return result;
}

std::optional<HoveredCell> entered(const DayCell& cell) {
    if (cell.future) return std::nullopt;
    return HoveredCell{cell.date, cell.count, cell.tokens, cell.frozen, cell.column, cell.row};
}

// Clears the hover only if it still belongs to the cell being left. When the pointer enters the
// next cell before the old one reports leaving, the new hover survives.
std::optional<HoveredCell> left(const std::optional<HoveredCell>& hovered, Date date) {
    if (hovered && hovered->date == date) return std::nullopt;
    return hovered;
}

// The bubble opens below the top two rows and above the others, towards the wider side of the
// grid. Offsets are measured from the chosen corner, so they are negative from the bottom or
// right. With cell 10, gap 2, width 100 and seven rows, column 0, row 0 gives (0, 12); column 7,
// row 3 gives (10 + 84 − 100, 36 − 2 − 82) = (−6, −48), one gap above the cell.
BubblePlacement bubblePlacement(int column, int row, double width, double cell, double gap) {
    const double x = (cell + gap) * column;
    const double centre = x + cell / 2;
    const bool below = row <= 1;
    const bool rightward = centre <= width / 2;
    BubblePlacement placement;
    placement.corner = below ? (rightward ? Corner::topLeading : Corner::topTrailing)
                             : (rightward ? Corner::bottomLeading : Corner::bottomTrailing);
    placement.dx = rightward ? x : cell + x - width;
    placement.dy = below ? gap + cell + (cell + gap) * row : (cell + gap) * row - gap - height(cell, gap);
    return placement;
}

// A frozen day names just the freeze, whatever its counts; without tokens that part is dropped,
// while messages are given even when zero.
std::string tooltipText(const ActivityDateFormatter& formatter, Date date, std::int64_t count,
                        std::int64_t tokens, bool isFrozen) {
    std::string text = formatter.text(date);
    if (isFrozen) return text + " · Streak freeze";
    const std::string messages = std::to_string(count) + " message" + (count == 1 ? "" : "s");
    if (tokens < 1) return text + " · " + messages;
    return text + " · " + TokenCount::abbreviated(tokens) + " tokens · " + messages;
}

std::string tooltipText(Date date, std::int64_t count, std::int64_t tokens, bool isFrozen) {
    return tooltipText(sharedDateFormatter(), date, count, tokens, isFrozen);
}

std::string accessibleLabel(const ActivityDateFormatter& formatter, const DayCell& cell) {
    if (cell.future) return {};
    return tooltipText(formatter, cell.date, cell.count, cell.tokens, cell.frozen);
}

} // namespace ActivityGridRules

namespace StreakBadgeRules {

// Runs from 0 on the first day to 1 on day 21 and stays there; day 11 gives 0.5. The bolt's size,
// glow, pulse and colours all follow this one value.
double progress(std::int64_t days) {
    const double run = static_cast<double>(std::max<std::int64_t>(days - 1, 0));
    return std::min(1.0, run / 20.0);
}

BoltLook boltLook(std::int64_t days, bool on) {
    const double p = progress(days);
    BoltLook look;
    look.pointSize = 22 + 10 * p;
    // Without a streak only the base size of 22 is set, and the look keeps its unlit defaults.
    if (days < 1) return look;
    on = on && days >= 1;
    // The glow factor scales both opacity and radius. On day 11 with on false it is 1.4, giving
    // opacity 0.55 × 1.4 = 0.77 and radius 4.5 × 1.4 = 6.3.
    const double glow = on ? 1.4 + 1.5 * p : 1.2 + 0.4 * p;
    look.lit = true;
    look.brightnessRaise = on ? 0.22 + 0.45 * p : 0.08 + 0.10 * p;
    look.glowOpacity = (0.3 + 0.5 * p) * glow;
    look.glowRadius = (1 + 7 * p) * glow;
    return look;
}

std::optional<double> pulseSeconds(std::int64_t days) {
    if (days < 1) return std::nullopt;
    // The pulse quickens from 1.5 seconds on day 1 to 0.35 from day 21 on; without a streak there
    // is none.
    return 1.5 - 1.15 * progress(days);
}

Gradient boltGradient(std::int64_t days) {
    const double p = progress(days);
    // The first number applies up to day 1, the second from day 21 on.
    const auto mix = [p](double from, double to) { return from + (to - from) * p; };
    return {{mix(0.55, 0.50), mix(0.40, 0.70), 1},
            {mix(0.58, 0.54), mix(0.70, 0.95), 1},
            {mix(0.62, 0.60), mix(0.85, 1.00), mix(0.85, 1.00)}};
}

double badgeOpacity(std::int64_t days) {
    return days >= 1 ? 1 : 0.55;
}

std::string numberText(std::int64_t days) {
    return std::to_string(days);
}

std::string helpText(std::int64_t days, std::int64_t freezes) {
    if (days < 1) return "No active streak — send a message today to start one.";
    std::string text = std::to_string(days) +
                       "-day activity streak — consecutive days with at least one message, "
                       "with streak freezes bridging any missed day.";
    if (freezes < 1) {
        // On an exact multiple the remainder is zero and the full interval is shown, never "0
        // days". With an interval of 7, day 10 would give 4 and day 14 would give 7.
        const std::int64_t next = freezeEveryDays - days % freezeEveryDays;
        return text + " Earn a freeze every " + std::to_string(freezeEveryDays) + " days — " +
               std::to_string(next) + (next == 1 ? " day" : " days") + " to the next.";
    }
    return text + " " + std::to_string(freezes) + " freeze" + (freezes == 1 ? "" : "s") +
           " banked — each covers one missed day.";
}

} // namespace StreakBadgeRules

} // namespace morvane
