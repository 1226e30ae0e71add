#pragma once

// What the home dashboard says and how it arranges itself, decided without Qt: the greeting's
// name, the line under it, the five statistics cards, whether the activity and usage columns
// stack, how tall the usage card must be, and which of a card's renderings fits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/DashboardStats.h"

namespace morvane {

class SettingsStore;

namespace HomeDashboardRules {

constexpr std::string_view showStreakKey = "morvane.home.showStreak";
// Below this width the activity and usage columns go one above the other.
constexpr double dashboardStackThreshold = 600;

// Whether the header shows the streak badge: true unless the setting holds false; a value of
// another type reads as the default.
bool showStreak(const SettingsStore& defaults);

// The names of the user the process runs as.
struct UserNames {
    std::string fullName;  // empty when the account has none
    std::string loginName; // empty when the account cannot be read
    bool operator==(const UserNames&) const = default;
};
// From the account database: the full name is the comment field up to its first comma (the
// rest holds room and telephone numbers).
UserNames currentUserNames();
std::string fullNameFromGecos(std::string_view gecos);

// The first blank-separated word of the full name, else the login name, else "there".
std::string firstName(const UserNames& names);
// "Hi, " and the first name.
std::string greeting(const UserNames& names);

// "No chats yet — …" without chats; else "2 active of 14 chats across 3 projects." in plain
// digits ("chats" stays plural, "project" follows the count).
std::string subtitle(const DashboardStats& stats);

// A width of 0 has not been measured yet and keeps the columns side by side.
bool isStacked(double dashboardWidth);
// How tall the usage card must be at least: as tall as the activity column while the two stand
// side by side and no second card shares the column; else 0 (its natural height).
double usageMatchHeight(double activityHeight, bool stacked, bool codexCardShown);
// How many of `count` statistics cards share a row `width` wide, `spacing` apart: all of them
// while each can be `cardWidth` wide, else as many as the fewest even rows allow (five go three
// over two, then two, two and one), and at least one.
int statColumns(double width, int cardWidth, int spacing, int count);

// An integer in the locale's digit grouping ("1,234" in English).
class IntegerFormatter {
public:
    // The user's locale as the process found it when it started.
    IntegerFormatter();
    // An ICU locale id; one the platform cannot format reads as English.
    explicit IntegerFormatter(std::string_view localeID);
    ~IntegerFormatter();
    IntegerFormatter(const IntegerFormatter&) = delete;
    IntegerFormatter& operator=(const IntegerFormatter&) = delete;

    std::string text(std::int64_t value) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One statistics card: its renderings of the value, the most detailed first, the caption under
// it, the symbol above it and its tooltip.
struct StatCardContent {
    std::vector<std::string> values;
    std::string label;
    std::string icon;
    std::optional<std::string> help;
    bool operator==(const StatCardContent&) const = default;
};
// Projects, chats, active chats, messages and tokens, in that order; the tokens card shows the
// short forms of the total and the full number in its tooltip.
std::vector<StatCardContent> statCards(const DashboardStats& stats, const IntegerFormatter& integers);

// The index of the first rendering whose width fits, else the last; 0 for an empty list.
std::size_t fittingValue(const std::vector<double>& widths, double available);

} // namespace HomeDashboardRules
} // namespace morvane
