// The sidebar's modes, the switcher's segments, the pane's body height and the recents block's
// identities and filtering.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MorvaneAppRules/SidebarTopSectionRules.h"

namespace morvane {
namespace {

using namespace SidebarModeSwitcherRules;

TEST(SidebarModes, RawValuesTitlesAndOrder) {
    // The order is part of the check, not just the membership.
    EXPECT_EQ(SidebarModes::all,
              (std::array{SidebarMode::recents, SidebarMode::intelligence, SidebarMode::control}));
    // The raw value and the title are separate texts: intelligence is shown as "Queue". Changing a
    // title must therefore leave the raw value alone, or text written earlier would no longer map
    // back to its mode.
    const std::vector<std::tuple<SidebarMode, std::string_view, std::string_view>> table{
        {SidebarMode::recents, "recents", "Recents"},
        {SidebarMode::intelligence, "intelligence", "Queue"},
        {SidebarMode::control, "control", "Control"},
    };
    for (const auto& [mode, raw, title] : table) {
        EXPECT_EQ(SidebarModes::rawValue(mode), raw);
        EXPECT_EQ(SidebarModes::fromRaw(raw), mode);
        EXPECT_EQ(SidebarModes::title(mode), title);
    }
    // Reading back is exact: a capital letter, a leading space or a title in place of the raw
    // value gives no mode, and there is no fallback to a default.
    for (const std::string_view raw : {"Recents", "", " recents", "queue"})
        EXPECT_EQ(SidebarModes::fromRaw(raw), std::nullopt) << raw;
}

TEST(SidebarModeSwitcherRules, TooltipsByQueueAndLockState) {
    struct Case {
        SidebarMode mode;
        // Filled by position below: busy, number of waiting items, frozen, deadlock.
        Activity activity;
        std::string text;
    };
    // For the queue, frozen outranks the count and the count outranks busy: {true, 2, false,
    // false} says "2 waiting", not "model is busy". A count of 0 or -2 is left out of the text.
    // Recents ignores all four facts, and Control looks at the deadlock alone.
    const std::vector<Case> cases{
        {SidebarMode::recents, {true, 4, true, true}, "Recent chats across every project"},
        {SidebarMode::intelligence, {true, 3, true, false}, "On-device AI — queue frozen — 3 held"},
        {SidebarMode::intelligence, {true, 0, true, false}, "On-device AI — queue frozen"},
        {SidebarMode::intelligence, {false, -2, true, false}, "On-device AI — queue frozen"},
        {SidebarMode::intelligence, {false, 2, false, false}, "On-device AI queue — 2 waiting"},
        {SidebarMode::intelligence, {true, 2, false, false}, "On-device AI queue — 2 waiting"},
        {SidebarMode::intelligence, {true, 0, false, false}, "On-device AI — model is busy"},
        {SidebarMode::intelligence, {false, 0, false, true}, "On-device AI queue"},
        {SidebarMode::control,
         {false, 0, false, true},
         "Morvane Control — file-lock deadlock detected; release one holder to break it"},
        {SidebarMode::control,
         {true, 5, true, false},
         "Morvane Control — container, autoship, file locks, and git activity"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(helpText(c.mode, c.activity), c.text);
}

TEST(SidebarModeSwitcherRules, IconsGlowAndTintsFollowTheQueueAndTheLocks) {
    // Empty braces stand for nothing going on: no glow and no special tint.
    const Activity quiet{};
    const Activity frozen{true, 3, true, false};
    const Activity busy{true, 0, false, false};
    const Activity deadlock{false, 0, false, true};
    struct Case {
        const char* name;
        SidebarMode segment;
        Activity activity;
        Icon icon;
        Tint unselected;
    };
    // The queue's segment reacts to frozen and busy, the control segment to a deadlock, and
    // neither takes on the other's state. Busy lights the glow but leaves the tint secondary,
    // while frozen and deadlock change both.
    const std::vector<Case> cases{
        {"recents never glows",
         SidebarMode::recents,
         {true, 3, true, true},
         {Symbol::clock, GlowColour::white, false},
         Tint::secondary},
        {"frozen queue",
         SidebarMode::intelligence,
         frozen,
         {Symbol::snowflake, GlowColour::frozenBlue, true},
         Tint::frozenBlue},
        {"busy queue",
         SidebarMode::intelligence,
         busy,
         {Symbol::sparkles, GlowColour::white, true},
         Tint::secondary},
        {"quiet queue",
         SidebarMode::intelligence,
         quiet,
         {Symbol::sparkles, GlowColour::white, false},
         Tint::secondary},
        {"deadlock",
         SidebarMode::control,
         deadlock,
         {Symbol::atom, GlowColour::attention, true},
         Tint::attention},
        {"deadlock leaves the queue alone",
         SidebarMode::intelligence,
         deadlock,
         {Symbol::sparkles, GlowColour::white, false},
         Tint::secondary},
        {"no deadlock",
         SidebarMode::control,
         frozen,
         {Symbol::atom, GlowColour::white, false},
         Tint::secondary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(icon(c.segment, c.activity), c.icon);
        // Any mode other than the segment itself will do. Passing the segment would make it
        // selected, and the tint would be primary whatever the activity.
        const SidebarMode other =
            c.segment == SidebarMode::recents ? SidebarMode::control : SidebarMode::recents;
        EXPECT_EQ(foreground(c.segment, other, c.activity), c.unselected);
        // Selected, a segment is always primary; its icon stays as it is.
        EXPECT_EQ(foreground(c.segment, c.segment, c.activity), Tint::primary);
    }
}

TEST(SidebarPaneRules, BodyFollowsTheContentUpToItsMaximum) {
    // NaN compares false with every number, so a plain minimum would depend on the order of its
    // arguments. The rule has to treat it explicitly as "not measured".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double max, measured, body;
        bool clipped;
    };
    // Content shorter than the maximum sets the height, and longer content is cut to it. An excess
    // of 0.4 does not count as clipped and 0.6 does, which leaves room for rounding in layout.
    // Measurements of 0, -5 and NaN give the full maximum, unclipped.
    const std::vector<Case> cases{
        {300, 120, 120, false}, {300, 500, 300, true}, {300, 300.4, 300, false}, {300, 300.6, 300, true},
        {300, 0, 300, false},   {300, -5, 300, false}, {300, nan, 300, false},   {352, 44, 44, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.measured);
        // Exact comparison works for these doubles because the result is one of the two inputs,
        // not a computed value.
        EXPECT_EQ(SidebarPaneRules::bodyHeight(c.max, c.measured), c.body);
        EXPECT_EQ(SidebarPaneRules::clipped(c.max, c.measured), c.clipped);
    }
}

TEST(SidebarTopSectionRules, PanesAreEightRowsAndRecentsRowsHaveTheirOwnIdentity) {
    // Eight rows of 44 make 352, and eight of 51.5 make 412, so fractional row heights are not
    // rounded first.
    EXPECT_EQ(SidebarTopSectionRules::paneBodyHeight(44), 352);
    EXPECT_EQ(SidebarTopSectionRules::paneBodyHeight(51.5), 412);
    SessionSummary row;
    row.id = SessionID("S-1");
    // The prefix keeps this identity apart from the chat's usual row identity, so the same chat
    // can stand in the recents block and in the list below without the two rows being taken for
    // one.
    EXPECT_EQ(SidebarTopSectionRules::recentsRowID(row), "recents-S-1");
    EXPECT_NE(SidebarTopSectionRules::recentsRowID(row), row.sidebarRowID());
}

TEST(SidebarTopSectionRules, SearchingNarrowsTheRecentListOnly) {
    std::vector<SessionSummary> recent;
    for (const char* title : {"Fix parser", "Write docs", "fix tests"}) {
        SessionSummary row;
        row.id = SessionID(title);
        row.title = title;
        recent.push_back(row);
    }
    // Counts the calls to the predicate, to show when the filter consults it and when it does not.
    int asked = 0;
    const auto byTitle = [&](const SessionSummary& row, const SearchQuery& query) {
        ++asked;
        return query.matches(row.title);
    };
    const auto titles = [](const std::vector<SessionSummary>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows)
            out.push_back(row.title);
        return out;
    };
    // Matching ignores case, and the rows that remain keep their order; "Write docs" drops out.
    EXPECT_EQ(titles(SidebarTopSectionRules::filtered(recent, SearchQuery("FIX"), byTitle)),
              (std::vector<std::string>{"Fix parser", "fix tests"}));
    // One call per row, with none asked twice.
    EXPECT_EQ(asked, 3);
    // Spaces alone are no search: the list stays whole and nobody is asked.
    EXPECT_EQ(SidebarTopSectionRules::filtered(recent, SearchQuery("   "), byTitle).size(), 3u);
    // Still 3 after the blank search, so the filter returned early and did not merely accept each
    // row.
    EXPECT_EQ(asked, 3);
}

} // namespace
} // namespace morvane
