// The open chat's display: copied from its controller at most once per 80 ms with one catch-up,
// grown in place with the controller's own events, and replaced (and said so) only when another
// chat opens or the chat is reverted, so that a view re-projects only what is new.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreIngestionTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "MorvaneCore/Session/TranscriptProjection.h"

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

TEST(AppStoreOpenDisplay, ARefreshTakesOnlyTheEventsPastThoseShownAndNeverShrinksTheList) {
    IngestionRig rig;
    const Session chat = chatRecord("chat-1");
    auto controller = rig.addChat(chat, conversation(chat.id, 2));
    rig.open(chat.id);
    const Shown opened = shown(rig);
    ASSERT_EQ(opened.events.size(), 4u);

    rig.run(controller->note("more"));
    rig.run(DisplayAccess::refreshNow(rig.store(), chat.id, controller));
    const Shown grown = shown(rig);
    ASSERT_EQ(grown.events.size(), 5u);
    // What was shown stays where it was.
    for (std::size_t i = 0; i < opened.events.size(); ++i)
        EXPECT_EQ(grown.events[i].get(), opened.events[i].get());

    // A refresh that finds the controller's history shorter than the display (a revert that
    // has not reached the display yet) leaves it alone.
    rig.onMain([&] {
        auto longer = grown.events;
        longer.push_back(std::make_shared<const AgentEvent>(textOf(chat.id, 99)));
        DisplayAccess::applyOpenTranscript(rig.store(), longer, chat.id);
    });
    const Shown ahead = shown(rig);
    rig.run(DisplayAccess::refreshNow(rig.store(), chat.id, controller));
    EXPECT_EQ(shown(rig).events.size(), 6u);
    EXPECT_EQ(shown(rig).version, ahead.version);
}

TEST(AppStoreOpenDisplay, ApplyingAListAppendsWhatIsNewAndSaysWhetherToolSummariesMayChange) {
    const SessionID id("chat-1");
    const auto ev = [&](std::uint64_t seq, AgentEvent::Kind k) {
        return std::make_shared<const AgentEvent>(eventOf(id, seq, std::move(k)));
    };
    const SharedAgentEvent first = ev(1, kind::UserText{{"user-1", "go"}});
    struct Case {
        const char* name;
        std::vector<SharedAgentEvent> tail; // after a copy of the first event
        bool shorter;                       // the list given is empty instead
        bool otherChat;
        bool added;
        int versionStep;
        std::size_t size;
    };
    const std::vector<Case> cases{
        {"text and thinking",
         {ev(2, kind::AssistantText{{"r", "hi"}}), ev(3, kind::Thinking{{"t", "hm"}})},
         false,
         false,
         false,
         1,
         3},
        {"kinds that never change a summary",
         {ev(2, kind::Usage{Usage{}}), ev(3, kind::TurnCompleted{TurnCompleted{}}),
          ev(4, kind::Raw{{JSONValue()}}), ev(5, kind::RateLimit{RateLimit{}}),
          ev(6, kind::CodexUsage{CodexUsage{}}), ev(7, kind::SessionStarted{SessionStarted{}})},
         false,
         false,
         false,
         1,
         7},
        {"a tool result",
         {ev(2, kind::AssistantText{{"r", "hi"}}), ev(3, kind::ToolResult{{"c", JSONValue()}})},
         false,
         false,
         true,
         1,
         3},
        {"a run end", {ev(2, kind::RunFinished{RunFinished{}})}, false, false, true, 1, 2},
        {"nothing new", {}, false, false, false, 1, 1},
        {"a shorter list", {}, true, false, false, 0, 1},
        {"another chat's list", {ev(2, kind::ToolResult{{"c", JSONValue()}})}, false, true, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IngestionRig rig;
        rig.addChat(chatRecord(id.rawValue()));
        rig.open(id);
        rig.onMain([&] { DisplayAccess::replaceOpenTranscript(rig.store(), {first}); });
        const Shown before = shown(rig);

        std::vector<SharedAgentEvent> list;
        if (!c.shorter) list.push_back(std::make_shared<const AgentEvent>(*first));
        list.insert(list.end(), c.tail.begin(), c.tail.end());
        const bool added = rig.onMainValue([&] {
            return DisplayAccess::applyOpenTranscript(rig.store(), list,
                                                      c.otherChat ? SessionID("chat-2") : id);
        });

        const Shown after = shown(rig);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(after.version, before.version + c.versionStep);
        EXPECT_EQ(after.replaced, before.replaced);
        ASSERT_EQ(after.events.size(), c.size);
        // Grown in place: the event shown first is still the one that was shown, not the copy.
        EXPECT_EQ(after.events[0].get(), first.get());
    }
}

TEST(AppStoreOpenDisplay, ATurnEndMarkOfAnotherChatIsClearedWithoutBeingTaken) {
    IngestionRig rig;
    const Session chat = chatRecord("chat-1");
    auto controller = rig.addChat(chat);
    rig.open(chat.id);
    rig.onMain([&] { rig.store().setOpenDisplayPendingTurnEnd(SessionID("chat-2")); });
    rig.run(DisplayAccess::refreshNow(rig.store(), chat.id, controller));
    rig.onMain([&] { EXPECT_FALSE(rig.store().openDisplayPendingTurnEnd()); });

    // A chat that is not open is not refreshed at all, and its mark stays.
    rig.onMain([&] { rig.store().setOpenDisplayPendingTurnEnd(SessionID("chat-2")); });
    const Shown before = shown(rig);
    rig.run(DisplayAccess::refreshNow(rig.store(), SessionID("chat-2"), controller));
    EXPECT_EQ(shown(rig).version, before.version);
    rig.onMain([&] { EXPECT_EQ(rig.store().openDisplayPendingTurnEnd(), SessionID("chat-2")); });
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

// What a view does with the signal: it keeps the rows of the events it has already projected
// while the list has only grown since it last looked, and starts over after a replacement.
struct TranscriptView {
    std::int64_t seenVersion = -1;
    IncrementalTranscriptProjection projection;
    std::vector<TranscriptItem> rows;
    int restarts = 0;

    void read(const AppStore& store) {
        if (store.openChat().openTranscriptReplacedVersion() > seenVersion) {
            projection = IncrementalTranscriptProjection();
            ++restarts;
        }
        seenVersion = store.openChat().openTranscriptVersion();
        rows = projection.update(store.openChat().openTranscript(), std::nullopt).items;
    }
};

TEST(AppStoreOpenDisplay, AViewReProjectsTheTailAfterAppendsAndStartsOverAfterASwitchOrARevert) {
    IngestionRig rig;
    const Session a = chatRecord("chat-a");
    const Session b = chatRecord("chat-b");
    auto controllerA = rig.addChat(a, conversation(a.id, 10));
    rig.addChat(b, conversation(b.id, 10));
    const auto historyOf = [&](const SessionID& id) {
        auto controller = rig.onMainValue([&] { return rig.store().controllers().at(id); });
        return rig.result(controller->displayState(0)).newEvents;
    };
    const auto full = [&](const SessionID& id) {
        return TranscriptProjection::items(historyOf(id), std::nullopt).items;
    };

    TranscriptView view;
    std::unique_ptr<TrackedReader> reader;
    rig.onMain([&] {
        reader = std::make_unique<TrackedReader>(rig.harness.executor, [&] { view.read(rig.store()); });
    });
    rig.open(a.id);
    EXPECT_EQ(view.rows, full(a.id));
    const int afterOpening = view.restarts;

    // Appends: the view keeps its projection.
    for (int i = 0; i < 3; ++i) {
        rig.run(controllerA->note("step " + std::to_string(i)));
        rig.run(DisplayAccess::refreshNow(rig.store(), a.id, controllerA));
    }
    EXPECT_EQ(view.restarts, afterOpening);
    EXPECT_EQ(view.rows, full(a.id));

    // Another chat, whose events carry the same numbers and message identifiers.
    rig.open(b.id);
    EXPECT_GT(view.restarts, afterOpening);
    EXPECT_EQ(view.rows, full(b.id));

    // A revert replaces the list with a shorter one.
    rig.open(a.id);
    const int beforeRevert = view.restarts;
    const std::size_t longBefore = shown(rig).events.size();
    const auto reverted = rig.result(rig.store().openChat().revertOpenSession(5));
    ASSERT_EQ(reverted, std::optional<std::string>("chat-a asks 3"));
    rig.settle();
    EXPECT_EQ(view.restarts, beforeRevert + 1);
    EXPECT_EQ(view.rows, full(a.id));
    const std::vector<SharedAgentEvent> kept = historyOf(a.id);
    EXPECT_LT(kept.size(), longBefore);
    EXPECT_EQ(shown(rig).events.size(), kept.size());
    rig.onMain([&] { reader.reset(); });
}

} // namespace
} // namespace morvane
