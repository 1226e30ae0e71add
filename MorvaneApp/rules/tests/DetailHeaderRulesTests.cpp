/*
 * Checks what the detail header shows: the autoship toggle and its destinations, token and time
 * counters, diff size and the ship status pill. The counters are derived from the transcript in
 * steps: helpers pick the turn start, the last run's duration or the token total out of the
 * events, and separate functions turn those into text. An absent optional means that the header
 * shows nothing there, which the tests keep distinct from a zero.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/DetailHeaderRules.h"

namespace morvane {
namespace {

namespace headerRules = DetailHeader;

// The inherited branch is what applies without a choice by the chat, and the current one takes
// that choice into account. So "hotfix" over "release" changes current and leaves inherited alone,
// while an empty choice counts as none.
TEST(DetailHeaderRules, ShipTargetPrefersTheChatsChoiceThenTheProjectsAutoshipBranch) {
    Project project;
    project.defaultBranch = GitRef("main");
    struct Case {
        std::optional<std::string> projectAutoShip;
        std::optional<std::string> chat;
        std::string inherited;
        std::string current;
    };
    for (const Case& c :
         {Case{std::nullopt, std::nullopt, "main", "main"},
          Case{"release", std::nullopt, "release", "release"}, Case{"release", "", "release", "release"},
          Case{"release", "hotfix", "release", "hotfix"}}) {
        // Works on a copy, so a row without an autoship branch does not pick up the one set by an
        // earlier row.
        Project p = project;
        if (c.projectAutoShip) p.autoShipBranch = GitRef(*c.projectAutoShip);
        const headerRules::ShipTarget target = headerRules::shipTarget(p, c.chat);
        EXPECT_EQ(target.inherited, c.inherited);
        EXPECT_EQ(target.current, c.current);
    }
    // With no project to ask, the branch is the literal "main".
    EXPECT_EQ(headerRules::shipTarget(std::nullopt, std::nullopt).current, "main");
}

TEST(DetailHeaderRules, ShipToggleCanAlwaysBeSwitchedOffButOnlyOnForControl) {
    // The first argument is whether autoship is on, the second whether the user has control.
    // Either one enables the toggle, so a chat that is already on can still be switched off after
    // control is lost.
    EXPECT_TRUE(headerRules::shipToggle(false, true, "main").enabled);
    EXPECT_TRUE(headerRules::shipToggle(true, false, "main").enabled);
    EXPECT_FALSE(headerRules::shipToggle(false, false, "main").enabled);
    EXPECT_EQ(headerRules::shipToggle(true, true, "dev").help,
              "Autoship on: when the agent finishes, squash-merge this branch into dev via the merge queue "
              "(keeps Auto on).");
    EXPECT_EQ(headerRules::shipToggle(true, true, "dev").symbol, "shippingbox.fill");
    EXPECT_EQ(headerRules::shipToggle(false, true, "dev").symbol, "shippingbox");
}

TEST(DetailHeaderRules, DestinationsListTheDefaultFirstAndCheckTheChosenOne) {
    // Two branches plus the default row make three rows. The target's first member names the
    // default row, and its second, the chat's choice, decides which row is checked.
    headerRules::ShipTarget target{"main", "dev", "dev"};
    std::vector<headerRules::ShipDestination> rows = headerRules::shipDestinations(target, {"main", "dev"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].title, "Project default (main)");
    // The default row carries no branch. That is what separates following the project from picking
    // "main" by name, although both lead to the same branch today.
    EXPECT_FALSE(rows[0].branch);
    EXPECT_FALSE(rows[0].checked);
    EXPECT_EQ(rows[1].branch, "main");
    EXPECT_FALSE(rows[1].checked);
    EXPECT_TRUE(rows[2].checked);

    // An empty choice follows the project, and so is the default row's.
    rows = headerRules::shipDestinations({"main", "", "main"}, {"main"});
    // Both rows lead to "main", so comparing with the current branch would check the two of them;
    // the choice itself has to be compared.
    EXPECT_TRUE(rows[0].checked);
    EXPECT_FALSE(rows[1].checked);
}

// The time defaults to the Unix epoch, since just the turn timer test depends on when an event
// happened.
SharedAgentEvent event(AgentEvent::Kind kind, double at = 0) {
    AgentEvent e;
    e.at = Date::fromUnixSeconds(at);
    e.kind = std::move(kind);
    return std::make_shared<const AgentEvent>(std::move(e));
}

// Usage stays unset when both counts are missing, and a single missing count stays nullopt inside
// it. The token test needs both forms of incomplete report.
SharedAgentEvent turn(std::optional<std::int64_t> input, std::optional<std::int64_t> output) {
    TurnCompleted done;
    if (input || output) done.usage = Usage{.inputTokens = input, .outputTokens = output};
    return event(kind::TurnCompleted{done});
}

SharedAgentEvent finished(std::optional<std::int64_t> durationMs) {
    RunFinished run;
    run.durationMs = durationMs;
    return event(kind::RunFinished{run});
}

TEST(DetailHeaderRules, TokensAndDurationsReadAsTheCountersShowThem) {
    // The unit is chosen before rounding, so 999,999 reads "1000.0k" and not "1.0M". The values
    // 1050 and 1250 fit one-decimal formatting of a double: 1.05 is stored slightly above the half
    // and goes up to 1.1, while 1.25 is an exact tie and goes to the even digit, 1.2.
    const std::vector<std::pair<std::int64_t, std::string>> tokens = {
        {0, "0"},           {999, "999"},      {1000, "1.0k"},       {1049, "1.0k"},      {1050, "1.1k"},
        {1250, "1.2k"},     {12'345, "12.3k"}, {999'999, "1000.0k"}, {1'000'000, "1.0M"}, {1'500'000, "1.5M"},
        {2'345'678, "2.3M"}};
    for (const auto& [count, text] : tokens)
        EXPECT_EQ(headerRules::formatTokens(count), text) << count;
    // Negative input is held at 0:00. Hours appear from 3600 seconds on and are not split into
    // days: 93,789 is 26 hours, 3 minutes and 9 seconds. Minutes get a leading zero once hours
    // stand before them.
    const std::vector<std::pair<std::int64_t, std::string>> durations = {
        {-5, "0:00"},    {0, "0:00"},       {59, "0:59"},      {60, "1:00"},
        {3599, "59:59"}, {3600, "1:00:00"}, {3661, "1:01:01"}, {93'789, "26:03:09"}};
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ(headerRules::formatDuration(seconds), text) << seconds;
}

TEST(DetailHeaderRules, SessionTokensAddEveryReportedTurnAndNothingElse) {
    EXPECT_EQ(headerRules::sessionTokens({}), std::nullopt);
    // Nothing reported must stay nullopt; a zero would claim that tokens had been counted.
    const std::vector<SharedAgentEvent> noUsage = {turn(std::nullopt, std::nullopt), finished(3000)};
    EXPECT_EQ(headerRules::sessionTokens(noUsage), std::nullopt) << "a turn without usage counts nothing";
    // A usage event outside a turn's completion is not a turn's total.
    const std::vector<SharedAgentEvent> transcript = {
        turn(1000, 200), event(kind::Usage{Usage{.inputTokens = 5000, .outputTokens = 5000}}),
        turn(std::nullopt, std::nullopt), turn(std::nullopt, 50), nullptr};
    // Adds 1000 + 200 from the first turn and 50 from the last, a missing count adding nothing,
    // which gives 1250. The separate usage event with its 10,000 is left out, and the null pointer
    // at the end must be skipped, not dereferenced.
    const std::optional<std::int64_t> total = headerRules::sessionTokens(transcript);
    EXPECT_EQ(total, std::optional<std::int64_t>(1250));
    EXPECT_EQ(headerRules::formatTokens(*total) + " tok", "1.2k tok");
}

TEST(DetailHeaderRules, TurnTimerRunsFromTheLastMessageOrShowsTheLastRun) {
    const Date now = Date::fromUnixSeconds(10'000.9);
    const std::optional<Date> recorded = Date::fromUnixSeconds(9'000);
    // The last run has no duration, so the search for one has to go back to the 65,999 ms of the
    // run before it.
    const std::vector<SharedAgentEvent> transcript = {
        event(kind::UserText{TextChunk{"first"}}, 1'000), finished(65'999),
        event(kind::UserText{TextChunk{"again"}}, 9'900), finished(std::nullopt)};

    // The last user message, not the chat's record; the fraction of a second drops.
    const auto start = headerRules::currentTurnStart(transcript, recorded);
    EXPECT_EQ(start, std::optional<Date>(Date::fromUnixSeconds(9'900)));
    auto timer = headerRules::turnTimer(true, start, headerRules::lastRunDurationMs(transcript), now);
    ASSERT_TRUE(timer);
    // From 9,900 to 10,000.9 is 100.9 seconds, shown as 100, or 1:40. The finished run also has a
    // duration here, but a known start takes precedence while the chat runs.
    EXPECT_EQ(timer->title, "1:40");
    EXPECT_TRUE(timer->ticks);
    EXPECT_EQ(timer->help, "Elapsed time for the running turn");

    // Without a user message the chat's record serves; with neither, the last run shows.
    const std::vector<SharedAgentEvent> noMessage = {finished(65'999), finished(std::nullopt)};
    EXPECT_EQ(headerRules::currentTurnStart(noMessage, recorded), recorded);
    EXPECT_EQ(headerRules::lastRunDurationMs(noMessage), std::optional<std::int64_t>(65'999))
        << "a run without a duration is passed over";
    // The chat counts as running but no start is known, so the timer shows the last run. 65,999 ms
    // becomes 65 whole seconds, 1:05, and it does not tick because the value is final.
    timer = headerRules::turnTimer(true, headerRules::currentTurnStart(noMessage, std::nullopt),
                                   headerRules::lastRunDurationMs(noMessage), now);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->title, "1:05");
    EXPECT_FALSE(timer->ticks);
    EXPECT_EQ(timer->help, "Duration of the last completed run");

    // A start in the future (another device's clock) reads 0:00; idle without a run, nothing.
    timer = headerRules::turnTimer(true, now.addingSeconds(30), std::nullopt, now);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->title, "0:00");
    // While idle the start is ignored, so without a finished run there is no timer at all. The
    // next check is the running case with neither value.
    EXPECT_FALSE(headerRules::turnTimer(false, start, std::nullopt, now));
    EXPECT_FALSE(headerRules::turnTimer(true, std::nullopt, std::nullopt, now));
}

TEST(DetailHeaderRules, DiffSizeShowsOnlyForChangedFiles) {
    // The stat holds files, added lines and removed lines, in that order. The minus is the
    // character U+2212 and not a hyphen, and the word stays "files" even for one.
    EXPECT_EQ(headerRules::diffSize(DiffStat{3, 120, 7}),
              std::optional<std::string>("\u00B7 3 files +120 \u22127"));
    EXPECT_EQ(headerRules::diffSize(DiffStat{1, 0, 2}),
              std::optional<std::string>("\u00B7 1 files +0 \u22122"));
    EXPECT_EQ(headerRules::diffSize(DiffStat{0, 40, 3}), std::nullopt) << "lines without files are hidden";
    EXPECT_EQ(headerRules::diffSize(std::nullopt), std::nullopt);
}

TEST(DetailHeaderRules, ShipStatusPillNamesEveryStateButASkip) {
    struct Case {
        ShipStatus status;
        std::optional<std::pair<std::string, std::string>> label;
        bool attention;
    };
    using Label = std::pair<std::string, std::string>;
    // The number given to queued does not reach the pill, so 0 and 7 read alike. Conflict and
    // failure share a symbol, and they are the two states that ask for attention. A skip gives no
    // label and no attention.
    for (const Case& c :
         {Case{ShipStatus::queued(0), Label{"Queued to ship", "clock"}, false},
          Case{ShipStatus::queued(7), Label{"Queued to ship", "clock"}, false},
          Case{ShipStatus::merging(), Label{"Shipping\u2026", "shippingbox"}, false},
          Case{ShipStatus::merged("abc123"), Label{"Shipped", "checkmark.seal"}, false},
          Case{ShipStatus::conflicted({"a.txt"}), Label{"Ship conflict", "exclamationmark.triangle"}, true},
          Case{ShipStatus::failed("no remote"), Label{"Ship failed", "exclamationmark.triangle"}, true},
          Case{ShipStatus::skipped("nothing to ship"), std::nullopt, false}}) {
        EXPECT_EQ(headerRules::shipStatusLabel(c.status), c.label) << c.status.tag();
        EXPECT_EQ(headerRules::shipStatusNeedsAttention(c.status), c.attention) << c.status.tag();
    }
}

} // namespace
} // namespace morvane
