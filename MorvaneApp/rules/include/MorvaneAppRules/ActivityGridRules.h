#pragma once

// What the home dashboard's activity grid and streak badge show, decided without Qt: the days of
// the grid's cells in the user's calendar, the shade of each day, where the hover bubble goes and
// what it says, and the streak badge's bolt, opacity and tooltip. The views only draw these.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/TokenCount.h"

namespace date {
class time_zone;
}

namespace morvane {

// A scale for shading days: values up to `upperBound` spread from `floor` to 1, larger ones stay 1.
struct ActivityScale {
    std::int64_t upperBound = 1;
    double floor = 0.4;

    // The bound is the largest day value not above the upper fence of the values above 0
    // (q3 + 1.5 × (q3 − q1)), so one outlier day does not wash out all the others.
    static ActivityScale of(const std::map<Date, std::int64_t>& valueByDay, double floor = 0.4);
    // 0 for a value of 0 or less, else between `floor` and 1.
    double intensity(std::int64_t value) const;
    bool operator==(const ActivityScale&) const = default;
};

struct ActivityShading {
    ActivityScale tokenScale;
    ActivityScale messageScale;
    // Tokens decide when there are any, else messages; 0 for an idle day.
    double intensity(std::int64_t tokens, std::int64_t messages) const;
    bool operator==(const ActivityShading&) const = default;
};

// The grid's date text: the medium date style without a time ("Jan 5, 2026" in US English).
class ActivityDateFormatter {
public:
    // The user's language and time zone, as the process found them when it started.
    ActivityDateFormatter();
    // An ICU locale id and an Olson zone id; an unknown zone reads as UTC, a locale the platform
    // cannot format as English.
    ActivityDateFormatter(std::string_view localeID, std::string_view timeZoneID);
    ~ActivityDateFormatter();
    ActivityDateFormatter(const ActivityDateFormatter&) = delete;
    ActivityDateFormatter& operator=(const ActivityDateFormatter&) = delete;

    // Empty for a date that is no number. Safe from any thread.
    std::string text(Date date) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace ActivityGridRules {

constexpr double defaultCell = 16;
constexpr double defaultGap = 3;
constexpr int defaultMinWeeks = 16;
constexpr int daysPerWeek = 7;

// The one formatter every grid shares, made on first use.
const ActivityDateFormatter& sharedDateFormatter();

// As many whole columns as fit the width, never fewer than `minWeeks`.
int weekCount(double width, double cell = defaultCell, double gap = defaultGap,
              int minWeeks = defaultMinWeeks);
// Seven cells and six gaps.
double height(double cell = defaultCell, double gap = defaultGap);

// The first moment of the date's day in the zone: local midnight, or where a clock change skips
// midnight, the moment the day begins.
Date startOfDay(Date at, const date::time_zone* zone);

struct DayCell {
    Date date; // the start of the day
    bool future = false;
    bool frozen = false;
    std::int64_t count = 0; // messages
    std::int64_t tokens = 0;
    double intensity = 0; // 0 for an idle, future or frozen day
    int column = 0;
    int row = 0;
};

struct Days {
    Date today; // the start of the current day
    int weeks = 0;
    // Column by column, oldest first; seven rows a column, weekday 1 (Sunday) at the top. The last
    // column is the current week.
    std::vector<DayCell> cells;
    const DayCell& at(int column, int row) const {
        return cells[static_cast<std::size_t>(column * daysPerWeek + row)];
    }
};

// The grid's cells for `weeks` columns ending with the week of `now` in the zone. Days are
// counted on the calendar, so a clock change never shifts a cell off its day.
Days days(Date now, const date::time_zone* zone, int weeks, const std::map<Date, std::int64_t>& activityByDay,
          const std::map<Date, std::int64_t>& tokensByDay, const std::set<Date>& frozenDays,
          const ActivityShading& shading);

// The day under the pointer.
struct HoveredCell {
    Date date;
    std::int64_t count = 0;
    std::int64_t tokens = 0;
    bool isFrozen = false;
    int column = 0;
    int row = 0;
    bool operator==(const HoveredCell&) const = default;
};

// The pointer entering a day: none for a future day, which ignores the pointer.
std::optional<HoveredCell> entered(const DayCell& cell);
// The pointer leaving the day of `date`: cleared only while it still holds that day, so moving
// from one day to the next never leaves the bubble empty in between.
std::optional<HoveredCell> left(const std::optional<HoveredCell>& hovered, Date date);

enum class Corner { topLeading, topTrailing, bottomLeading, bottomTrailing };

// Where the bubble goes: below the day in rows 0 and 1, above it lower down; to the right of the
// day in the left half of the width, to the left in the right half. The offsets are from the
// corner: a leading bubble starts at the day's leading edge, a trailing one ends at its trailing
// edge; a top bubble starts `gap` below the day, a bottom one ends `gap` above it.
struct BubblePlacement {
    Corner corner = Corner::topLeading;
    double dx = 0;
    double dy = 0;
    bool operator==(const BubblePlacement&) const = default;
};
BubblePlacement bubblePlacement(int column, int row, double width, double cell = defaultCell,
                                double gap = defaultGap);

// The bubble's text, also the cell's accessible label: the date, then " · Streak freeze" for a
// frozen day, else the tokens (when any) and the messages.
std::string tooltipText(const ActivityDateFormatter& formatter, Date date, std::int64_t count,
                        std::int64_t tokens, bool isFrozen);
std::string tooltipText(Date date, std::int64_t count, std::int64_t tokens, bool isFrozen);
// Empty for a future day.
std::string accessibleLabel(const ActivityDateFormatter& formatter, const DayCell& cell);

} // namespace ActivityGridRules

namespace StreakBadgeRules {

// The freeze interval the dashboard computes the streak with.
constexpr int freezeEveryDays = 5;

// 0 at one day, rising evenly to 1 at 21 days.
double progress(std::int64_t days);

struct HSB {
    double hue = 0, saturation = 0, brightness = 0;
    bool operator==(const HSB&) const = default;
};

// How the bolt looks in one state: `on` is the charged state of a badge with a streak.
struct BoltLook {
    double pointSize = 22;
    bool lit = false; // a streak: gradient fill and glow; else the secondary colour
    double brightnessRaise = 0;
    HSB glowColour{0.56, 0.85, 1};
    double glowOpacity = 0;
    double glowRadius = 0;
    bool operator==(const BoltLook&) const = default;
};
BoltLook boltLook(std::int64_t days, bool on);

// One way of the pulse, in seconds: 1.5 at one day, 0.35 from 21 days; none without a streak.
std::optional<double> pulseSeconds(std::int64_t days);

// Top, middle and bottom of the bolt's fill.
struct Gradient {
    HSB top, middle, bottom;
    bool operator==(const Gradient&) const = default;
};
Gradient boltGradient(std::int64_t days);

double badgeOpacity(std::int64_t days);
std::string numberText(std::int64_t days);
constexpr std::string_view unitText = "day streak";
std::string helpText(std::int64_t days, std::int64_t freezes);

} // namespace StreakBadgeRules

} // namespace morvane
