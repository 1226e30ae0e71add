#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/ActivityFeedRules.h"
#include "MorvaneAppRules/RelativeTimeText.h"

namespace morvane {
namespace {

namespace FeedR = ActivityFeedRules;
namespace WaitR = SpanfieldProvisioningRules;

FeedEvent feedRulesEvent(std::string kind, std::optional<std::string> detail = std::nullopt,
                         std::optional<std::string> counterpart = std::nullopt) {
    FeedEvent event;
    event.kind = FeedEvent::Kind(std::move(kind));
    event.sessionID = SessionID("chat-1");
    event.sessionTitle = "Port the lexer";
    event.projectName = "parser";
    event.hostName = "studio";
    event.detail = std::move(detail);
    event.counterpartHostName = std::move(counterpart);
    return event;
}

TEST(ActivityFeedRules, EachKindHasItsSymbolTintAndHeadline) {
    struct Case {
        const char* kind;
        std::optional<std::string> detail;
        std::optional<std::string> counterpart;
        const char* symbol;
        FeedR::Tint tint;
        const char* headline;
    };
    using T = FeedR::Tint;
    const Case cases[] = {
        {"finished", "ignored", {}, "checkmark.circle", T::green, "Finished"},
        {"needsInput", {}, {}, "bubble.left.and.exclamationmark.bubble.right", T::orange, "Waiting for you"},
        {"needsApproval", "rm -rf build", {}, "hand.raised", T::orange, "Needs approval: rm -rf build"},
        {"needsApproval", {}, {}, "hand.raised", T::orange, "Needs approval"},
        // Present but empty is still the prefixed form.
        {"needsApproval", "", {}, "hand.raised", T::orange, "Needs approval: "},
        {"responded", "Approved on phone", {}, "hand.thumbsup", T::green, "Approved on phone"},
        {"responded", {}, {}, "hand.thumbsup", T::green, "Answered"},
        {"shipped", "main", {}, "arrow.triangle.merge", T::green, "Shipped \u00b7 main"},
        {"shipped", {}, {}, "arrow.triangle.merge", T::green, "Shipped"},
        {"transferredOut", {}, "laptop", "arrow.up.right.square", T::secondary, "Moved to laptop"},
        {"transferredOut", {}, {}, "arrow.up.right.square", T::secondary, "Moved to another computer"},
        {"transferredIn", {}, "laptop", "arrow.down.left.square", T::secondary, "Arrived from laptop"},
        {"transferredIn", {}, {}, "arrow.down.left.square", T::secondary, "Arrived from another computer"},
        {"error", "Runner lost", {}, "exclamationmark.triangle", T::red, "Error: Runner lost"},
        {"error", {}, {}, "exclamationmark.triangle", T::red, "Error"},
        {"dispatched", {}, {}, "paperplane", T::secondary, "Dispatched here via Mesh"},
        // A kind a newer device introduced.
        {"rebalanced", "x", {}, "circle", T::secondary, "rebalanced"},
    };
    for (const Case& c : cases) {
        const FeedEvent event = feedRulesEvent(c.kind, c.detail, c.counterpart);
        EXPECT_EQ(FeedR::symbol(event.kind), c.symbol) << c.kind;
        EXPECT_EQ(FeedR::tint(event.kind), c.tint) << c.kind;
        EXPECT_EQ(FeedR::headline(event), c.headline) << c.kind << " " << c.detail.value_or("(none)");
    }
}

TEST(ActivityFeedRules, SubtitleLeavesOutEmptyNamesWithTheirSeparatorAndTitleFallsBack) {
    FeedEvent event = feedRulesEvent("shipped", "main");
    EXPECT_EQ(FeedR::subtitle(event), "Shipped \u00b7 main \u00b7 parser \u00b7 studio");
    event.projectName.clear();
    EXPECT_EQ(FeedR::subtitle(event), "Shipped \u00b7 main \u00b7 studio");
    event.hostName.clear();
    EXPECT_EQ(FeedR::subtitle(event), "Shipped \u00b7 main");
    event.projectName = "parser";
    EXPECT_EQ(FeedR::subtitle(event), "Shipped \u00b7 main \u00b7 parser");

    EXPECT_EQ(FeedR::chatTitle(event), "Port the lexer");
    event.sessionTitle.clear();
    EXPECT_EQ(FeedR::chatTitle(event), "Untitled chat");
    event.sessionTitle = " ";
    EXPECT_EQ(FeedR::chatTitle(event), " ") << "only an empty title falls back";
}

TEST(ActivityFeedRules, ListGrowsByARowPerEventUpTo480AndShowsNewestFirst) {
    EXPECT_EQ(FeedR::listHeight(1), 68);
    EXPECT_EQ(FeedR::listHeight(8), 432);
    EXPECT_EQ(FeedR::listHeight(9), 480);
    EXPECT_EQ(FeedR::listHeight(300), 480);

    std::vector<ActivityFeedItem> feed(3);
    for (std::size_t i = 0; i < feed.size(); ++i) {
        feed[i].originHostID = "host-a";
        feed[i].castSeq = 17 + i;
    }
    const std::vector<const ActivityFeedItem*> rows = FeedR::newestFirst(feed);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], &feed[2]);
    EXPECT_EQ(rows[2], &feed[0]);
    EXPECT_EQ(FeedR::rowIdentity(feed[0]), "host-a#17");
    EXPECT_TRUE(FeedR::newestFirst({}).empty());
}

TEST(ActivityFeedRules, TimesAreWrittenOutWithNamedSteps) {
    const RelativeTimeFormatter formatter("en", "UTC", RelativeTimePresentation::fullNamed);
    const Date now = *Date::parseISO8601("2026-03-15T12:00:00Z");
    struct Case {
        double secondsAgo;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{
             {0, "now"},
             {1, "1 second ago"},
             {120, "2 minutes ago"},
             {3 * 3600, "3 hours ago"},
             {86400, "yesterday"},
             {3 * 86400, "3 days ago"},
             {7 * 86400, "last week"},
             // Stamped by a computer whose clock runs ahead.
             {-90, "in 1 minute"},
         })
        EXPECT_EQ(formatter.text(now.addingSeconds(-c.secondsAgo), now), c.text) << c.secondsAgo;
    // The short presentation is unchanged by the written-out one.
    EXPECT_EQ(RelativeTimeFormatter("en", "UTC").text(now.addingSeconds(-86400), now), "1 day ago");
}

TEST(SpanfieldProvisioningRules, ProjectLineTitlePreviewAndFailure) {
    PendingSpanfieldDispatch pending;
    pending.id = "parked-1";
    pending.projectID = ProjectID("p1");
    pending.message = "  Port the lexer  \nto the new grammar\n\nand its tests\nthen ship\nand more";
    ProjectSummary project;
    project.id = ProjectID("p1");
    project.name = "parser";

    WaitR::Card card = WaitR::card(pending, project, "Provisioning a cloud runner\u2026");
    EXPECT_EQ(card.title, "Port the lexer");
    EXPECT_EQ(card.projectLine, "Spanfield \u00b7 parser");
    EXPECT_EQ(card.status, "Provisioning a cloud runner\u2026");
    EXPECT_FALSE(card.failed);
    EXPECT_EQ(card.preview, pending.message) << "the preview is the message as typed, untrimmed";

    EXPECT_EQ(WaitR::card(pending, std::nullopt, "s").projectLine, "Spanfield \u00b7 Spanfield");

    pending.failure = "No runner could be started";
    card = WaitR::card(pending, project, pending.failure.value());
    EXPECT_TRUE(card.failed);
    EXPECT_TRUE(card.preview) << "the preview stays so the user sees what was not started";

    for (const char* blank : {"", "   ", " \n\t\n  ", "\u00a0\n"}) {
        pending.message = blank;
        card = WaitR::card(pending, project, "s");
        EXPECT_FALSE(card.preview) << "[" << blank << "]";
        EXPECT_EQ(card.title, "New Spanfield chat") << "[" << blank << "]";
    }
}

} // namespace
} // namespace morvane
