// What a chat's events add to the dashboard, and the agent's last reply.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"

namespace morvane {
namespace {

Date utc(const char* iso) {
    return *Date::parseISO8601(iso);
}

AgentEvent event(Date at, AgentEvent::Kind k) {
    return AgentEvent{SessionID("S"), 0, at, BackendID::claudeCode, std::nullopt, std::move(k)};
}
AgentEvent user(Date at) {
    return event(at, kind::UserText{TextChunk{"u", "hello"}});
}
AgentEvent usage(Date at, std::int64_t output) {
    Usage u;
    u.outputTokens = output;
    return event(at, kind::Usage{u});
}
AgentEvent reply(std::string text, bool partial = false) {
    return event(utc("2026-01-01T00:00:00Z"), kind::AssistantText{TextChunk{"a", std::move(text), partial}});
}

TEST(AppStoreActivity, CountsMessagesAndTokensByLocalDay) {
    const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
    // 22:30 and 23:30 UTC on 1 March are 23:30 on the 1st and 00:30 on the 2nd in Berlin.
    const std::vector<AgentEvent> events = {
        user(utc("2026-03-01T22:30:00Z")),
        usage(utc("2026-03-01T22:31:00Z"), 120),
        usage(utc("2026-03-01T22:32:00Z"), 0), // no tokens: no day entry either
        event(utc("2026-03-01T22:33:00Z"), kind::AssistantText{TextChunk{"a", "ok"}}),
        user(utc("2026-03-01T23:30:00Z")),
        usage(utc("2026-03-01T23:31:00Z"), 30),
        usage(utc("2026-03-02T05:00:00Z"), 5),
    };
    const auto c = activityContribution(events, berlin);
    const Date first = utc("2026-02-28T23:00:00Z"), second = utc("2026-03-01T23:00:00Z");
    EXPECT_EQ(c.messages, 2);
    EXPECT_EQ(c.messagesByDay, (std::map<Date, std::int64_t>{{first, 1}, {second, 1}}));
    EXPECT_EQ(c.tokens, 155);
    EXPECT_EQ(c.tokensByDay, (std::map<Date, std::int64_t>{{first, 120}, {second, 35}}));

    // The same events in New York all fall on 1 March.
    const auto ny = activityContribution(events, date::locate_zone("America/New_York"));
    EXPECT_EQ(ny.messagesByDay, (std::map<Date, std::int64_t>{{utc("2026-03-01T05:00:00Z"), 2}}));
    EXPECT_EQ(ny.tokensByDay.size(), 2u);

    const auto none = activityContribution({}, berlin);
    EXPECT_EQ(none.messages, 0);
    EXPECT_TRUE(none.messagesByDay.empty());
}

TEST(AppStoreActivity, ADayStartsWhenItsClockDoes) {
    // On 8 March 2026 New York skips from 02:00 to 03:00; midnight still exists, and the day is
    // 23 hours long. Havana skipped midnight itself on 8 March 2026 (00:00 became 01:00): its
    // day starts at the first moment it has.
    const auto ny =
        activityContribution({user(utc("2026-03-08T23:00:00Z"))}, date::locate_zone("America/New_York"));
    EXPECT_EQ(ny.messagesByDay.begin()->first, utc("2026-03-08T05:00:00Z"));
    const auto havana =
        activityContribution({user(utc("2026-03-08T12:00:00Z"))}, date::locate_zone("America/Havana"));
    EXPECT_EQ(havana.messagesByDay.begin()->first, utc("2026-03-08T05:00:00Z"));
}

TEST(AppStoreLastReply, GivesTheLastCompleteReplyUntrimmed) {
    EXPECT_EQ(lastReply({}), std::nullopt);
    EXPECT_EQ(lastReply({reply("  first  "), reply(" \n ")}), std::nullopt);
    EXPECT_EQ(lastReply({reply("  words here \n"), reply("streaming", true)}), "  words here \n");
    // A reply before the last user message belongs to an earlier turn.
    EXPECT_EQ(lastReply({reply("earlier"), user(utc("2026-01-01T00:00:00Z"))}), std::nullopt);
}

} // namespace
} // namespace morvane
