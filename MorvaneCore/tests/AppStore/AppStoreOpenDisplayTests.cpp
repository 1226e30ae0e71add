// The open chat's display as the store's ingestion of a chat's events drives it: copied from its
// controller at most once per 80 ms with one catch-up, which catches up the chat open when it
// runs, and a catch-up for a chat that lost its controller.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreIngestionTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using DisplayAccess = AppStoreOpenDisplayTestAccess;

// A conversation of `turns` user messages and replies, numbered from 1, as every chat numbers
// its events; the texts name the chat.
std::vector<AgentEvent> conversation(const SessionID& id, int turns) {
    std::vector<AgentEvent> events;
    for (int n = 1; n <= turns; ++n) {
        const std::string turn = std::to_string(n);
        events.push_back(eventOf(id, events.size() + 1,
                                 kind::UserText{{"user-" + turn, id.rawValue() + " asks " + turn}}));
        events.push_back(eventOf(id, events.size() + 1,
                                 kind::AssistantText{{"reply-" + turn, id.rawValue() + " answers " + turn}}));
    }
    return events;
}

struct Shown {
    std::vector<SharedAgentEvent> events;
    std::int64_t version = 0;
    std::int64_t replaced = 0;
};

Shown shown(IngestionRig& rig) {
    return rig.onMainValue([&] {
        return Shown{rig.store().openChat().openTranscript(), rig.store().openChat().openTranscriptVersion(),
                     rig.store().openChat().openTranscriptReplacedVersion()};
    });
}

TEST(AppStoreOpenDisplay, BatchesInsideEightyMillisecondsShareOneCatchUpWithTheControllersStateThen) {
    IngestionRig rig;
    const Session chat = chatRecord("chat-1");
    auto controller = rig.addChat(chat, conversation(chat.id, 1));
    rig.open(chat.id);
    const Shown opened = shown(rig);
    ASSERT_EQ(opened.events.size(), 2u);

    // At 0 ms: the first batch refreshes at once.
    rig.run(controller->note("first"));
    rig.ingest(chat.id, {textOf(chat.id, 3)});
    EXPECT_EQ(shown(rig).events.size(), 3u);
    EXPECT_EQ(shown(rig).version, opened.version + 1);

    // At 30 ms the second starts the catch-up; at 50 ms a third starts nothing more.
    rig.advanceMs(30);
    rig.run(controller->note("second"));
    rig.ingest(chat.id, {textOf(chat.id, 4)});
    const auto catchUp = rig.onMainValue([&] { return rig.store().openChat().openDisplayCatchUpTask(); });
    ASSERT_TRUE(catchUp);
    rig.advanceMs(20);
    rig.run(controller->note("third"));
    rig.ingest(chat.id, {textOf(chat.id, 5)});
    rig.onMain([&] { EXPECT_EQ(rig.store().openChat().openDisplayCatchUpTask(), catchUp); });
    rig.advanceMs(59);
    EXPECT_EQ(shown(rig).events.size(), 3u);
    EXPECT_EQ(shown(rig).version, opened.version + 1);

    // At 110 ms, 80 ms after it began, the catch-up takes everything the controller has then,
    // in one application.
    rig.advanceMs(1);
    const Shown caught = shown(rig);
    EXPECT_EQ(caught.events.size(), 5u);
    EXPECT_EQ(caught.version, opened.version + 2);
    EXPECT_EQ(caught.replaced, opened.replaced);
    rig.onMain([&] {
        EXPECT_FALSE(rig.store().openChat().openDisplayCatchUpTask());
        EXPECT_EQ(rig.store().openChat().lastOpenDisplayRefreshAt()->time_since_epoch(),
                  std::chrono::nanoseconds(rig.clock->nowNanos()));
    });
    // The events the refreshes added are the controller's own, not copies of them.
    const SessionController::DisplayState state = rig.result(controller->displayState(opened.events.size()));
    ASSERT_EQ(opened.events.size() + state.newEvents.size(), caught.events.size());
    for (std::size_t i = 0; i < state.newEvents.size(); ++i)
        EXPECT_EQ(caught.events[opened.events.size() + i].get(), state.newEvents[i].get()) << i;
}

TEST(AppStoreOpenDisplay, ACatchUpForAChatThatLostItsControllerDoesNothing) {
    IngestionRig rig;
    const Session chat = chatRecord("chat-1");
    auto controller = rig.addChat(chat);
    rig.open(chat.id);
    rig.ingest(chat.id, {textOf(chat.id, 1)});
    rig.advanceMs(10);
    rig.run(controller->note("late"));
    rig.ingest(chat.id, {textOf(chat.id, 2)});
    const Shown before = shown(rig);
    rig.onMain([&] { rig.store().modifyControllers([&](auto& all) { all.erase(chat.id); }); });
    rig.advanceMs(80);
    EXPECT_EQ(shown(rig).version, before.version);
    rig.onMain([&] { EXPECT_FALSE(rig.store().openChat().openDisplayCatchUpTask()); });
    rig.onMain([&] { rig.store().modifyControllers([&](auto& all) { all[chat.id] = controller; }); });
}

// The user opens another chat while a catch-up of the first is pending, and the new chat's
// first batch comes inside the window: that catch-up is the one that shows it, since it is the
// only one, and nothing later may come (a chat whose prompt waits for a sign-in says nothing more
// until it ends).
TEST(AppStoreOpenDisplay, ACatchUpPendingForAChatLeftShowsTheChatOpenedSince) {
    IngestionRig rig;
    const Session first = chatRecord("chat-1");
    const Session second = chatRecord("chat-2");
    auto firstController = rig.addChat(first, conversation(first.id, 1));
    auto secondController = rig.addChat(second);
    rig.open(first.id);
    rig.run(firstController->note("at once"));
    rig.ingest(first.id, {textOf(first.id, 3)});
    rig.advanceMs(10);
    rig.run(firstController->note("caught up later"));
    rig.ingest(first.id, {textOf(first.id, 4)});
    ASSERT_TRUE(rig.onMainValue([&] { return rig.store().openChat().openDisplayCatchUpTask().has_value(); }));

    rig.open(second.id);
    ASSERT_TRUE(shown(rig).events.empty());
    rig.advanceMs(10);
    rig.run(secondController->note("the second chat's prompt"));
    rig.ingest(second.id, {textOf(second.id, 1)});
    rig.advanceMs(80);
    const Shown caught = shown(rig);
    ASSERT_EQ(caught.events.size(), 1u) << "the second chat's batch was never shown";
    EXPECT_EQ(caught.events[0]->sessionID, second.id);
    rig.onMain([&] { EXPECT_FALSE(rig.store().openChat().openDisplayCatchUpTask()); });
}

} // namespace
} // namespace morvane
