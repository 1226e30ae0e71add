/*
 * Works out what the home dashboard says and how it is laid out, apart from any drawing. The
 * greeting comes from the system's account entry, reduced to a first name with fallbacks. The stat
 * cards take their numbers through IntegerFormatter, which wraps an ICU format, and the layout
 * functions are plain arithmetic on widths and heights given by the caller.
 */
#include "MorvaneAppRules/HomeDashboardRules.h"

#include <pwd.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <vector>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/TokenCount.h"

namespace morvane::HomeDashboardRules {

// A setting that was never stored counts as on.
bool showStreak(const SettingsStore& defaults) {
    return defaults.boolValue(showStreakKey).value_or(true);
}

// Keeps what stands before the first comma: "Ada Example,Room 1" gives "Ada Example". With no
// comma, find returns npos and substr keeps the whole text.
std::string fullNameFromGecos(std::string_view gecos) {
    return std::string(gecos.substr(0, gecos.find(',')));
}

UserNames currentUserNames() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no figure to suggest, so a fixed starting size takes over.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // A long comment field needs a larger buffer; past 1 MiB the account is taken as unreadable.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            // The lookup is repeated with twice the room. From 16384 bytes, six doublings reach 1
            // MiB, and a failure at that size ends in the empty result below.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A zero error with a null result means that no entry exists for this user.
        if (error != 0 || !found) return {};
        break;
    }
    UserNames names;
    // The entry's strings point into buffer, so they are copied before it goes away; either
    // pointer may be null.
    if (found->pw_gecos) names.fullName = fullNameFromGecos(found->pw_gecos);
    if (found->pw_name) names.loginName = found->pw_name;
    return names;
}

// Takes the first word of the full name, then the login name, then "there". For "  Ada Example"
// the word starts at 2 and ends at 5, giving "Ada".
std::string firstName(const UserNames& names) {
    const std::string_view full = names.fullName;
    const auto start = full.find_first_not_of(" \t");
    if (start != std::string_view::npos) {
        const auto end = full.find_first_of(" \t", start);
        return std::string(full.substr(start, end == std::string_view::npos ? end : end - start));
    }
    if (!names.loginName.empty()) return names.loginName;
    return "there";
}

std::string greeting(const UserNames& names) {
    return "Hi, " + firstName(names);
}

std::string subtitle(const DashboardStats& stats) {
    if (stats.chats == 0) return "No chats yet \u2014 pick a project below and start one from the chat bar.";
    return std::to_string(stats.activeChats) + " active of " + std::to_string(stats.chats) +
           " chats across " + std::to_string(stats.projects) +
           (stats.projects == 1 ? " project." : " projects.");
}

// A width of zero or less counts as not stacked, and so does a width exactly at the threshold.
bool isStacked(double dashboardWidth) {
    return dashboardWidth > 0 && dashboardWidth < dashboardStackThreshold;
}

double usageMatchHeight(double activityHeight, bool stacked, bool codexCardShown) {
    return !stacked && !codexCardShown ? activityHeight : 0;
}

// Tries one row, then two and so on, and returns the first column count that fits, rounding up so
// that all cards have a place. Five cards of 150 with spacing 10 in a width of 500: five columns
// need 790, three need 470, so the answer is 3. One column is returned even if it doesn't fit.
int statColumns(double width, int cardWidth, int spacing, int count) {
    for (int rows = 1; rows < count; ++rows) {
        const int columns = (count + rows - 1) / rows;
        if (columns * cardWidth + (columns - 1) * spacing <= width) return columns;
    }
    return 1;
}

struct IntegerFormatter::Impl {
    std::unique_ptr<icu::NumberFormat> format;
};

namespace {

// Returns null on failure, which the constructors answer by trying English.
std::unique_ptr<icu::NumberFormat> makeIntegerFormat(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
    if (U_FAILURE(status)) return nullptr;
    format->setGroupingUsed(true);
    format->setMaximumFractionDigits(0);
    return format;
}

} // namespace

IntegerFormatter::IntegerFormatter() : impl_(std::make_unique<Impl>()) {
    impl_->format = makeIntegerFormat(icu::Locale::getDefault());
    if (!impl_->format) impl_->format = makeIntegerFormat(icu::Locale::getEnglish());
}

IntegerFormatter::IntegerFormatter(std::string_view localeID) : impl_(std::make_unique<Impl>()) {
    impl_->format = makeIntegerFormat(icu::Locale(std::string(localeID).c_str()));
    if (!impl_->format) impl_->format = makeIntegerFormat(icu::Locale::getEnglish());
}

// Defined here because destroying the unique_ptr needs the complete Impl.
IntegerFormatter::~IntegerFormatter() = default;

std::string IntegerFormatter::text(std::int64_t value) const {
    // If English failed too, the digits are written without grouping.
    if (!impl_->format) return std::to_string(value);
    icu::UnicodeString formatted;
    impl_->format->format(static_cast<int64_t>(value), formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

std::vector<StatCardContent> statCards(const DashboardStats& stats, const IntegerFormatter& integers) {
    const auto card = [&](std::int64_t value, const char* label, const char* icon) {
        return StatCardContent{{integers.text(value)}, label, icon, std::nullopt};
    };
    std::vector<std::string> tokenValues = TokenCount::adaptiveCandidates(stats.tokens);
    // Keeps the tokens card from having an empty list of values.
    if (tokenValues.empty()) tokenValues.emplace_back();
    return {
        card(stats.projects, "Projects", "folder"),
        card(stats.chats, "Chats", "bubble.left.and.bubble.right"),
        card(stats.activeChats, "Active", "bolt"),
        card(stats.messages, "Messages", "paperplane"),
        StatCardContent{std::move(tokenValues), "Tokens", "text.word.spacing",
                        integers.text(stats.tokens) + " tokens used across all chats"},
    };
}

// The first width that fits wins, so callers list the preferred value first. For widths 90, 60 and
// 40 with 70 available the index is 1; with 30 none fits and the last, 2, is used. An empty list
// gives 0, which is then no valid index.
std::size_t fittingValue(const std::vector<double>& widths, double available) {
    for (std::size_t i = 0; i < widths.size(); ++i)
        if (widths[i] <= available) return i;
    return widths.empty() ? 0 : widths.size() - 1;
}

} // namespace morvane::HomeDashboardRules
