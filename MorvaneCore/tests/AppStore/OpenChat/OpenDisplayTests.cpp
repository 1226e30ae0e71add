// The open chat's display, the open chat built alone over the domains below it: grown in place
// with the controller's own events, and replaced (and said so) only when another chat opens or
// the chat is reverted, so that a view re-projects only what is new.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../Session/ScriptedBackend.h"
#include "../AppStoreOpenDisplayTestAccess.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "OpenChatOpsRig.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using OpenDisplayAccess = AppStoreOpenDisplayTestAccess;

AgentEvent displayEventOf(const SessionID& id, std::uint64_t seq, AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = id;
    e.seq = seq;
    e.at = Date::fromReferenceSeconds(800000000);
    e.kind = std::move(kind);
    return e;
}
AgentEvent displayTextOf(const SessionID& id, std::uint64_t seq) {
    return displayEventOf(id, seq, kind::AssistantText{{"reply-" + std::to_string(seq), "Working on it."}});
}

// A conversation of `turns` user messages and replies, numbered from 1, as every chat numbers
// its events; the texts name the chat.
std::vector<AgentEvent> displayConversation(const SessionID& id, int turns) {
    std::vector<AgentEvent> events;
    for (int n = 1; n <= turns; ++n) {
        const std::string turn = std::to_string(n);
        events.push_back(displayEventOf(id, events.size() + 1,
                                        kind::UserText{{"user-" + turn, id.rawValue() + " asks " + turn}}));
        events.push_back(
            displayEventOf(id, events.size() + 1,
                           kind::AssistantText{{"reply-" + turn, id.rawValue() + " answers " + turn}}));
    }
    return events;
}

// The open chat's rig, with chats whose controllers start from a history of their own.
class OpenDisplayRig : public OpenChatOpsRig {
public:
    // A stored chat this computer runs, with its row and a controller over a scripted backend that
    // saves into the database; `history` is what the controller starts with.
    std::shared_ptr<SessionController> addChat(Session session, std::vector<AgentEvent> history = {}) {
        // The record numbers on from the history it comes with, as a loaded chat does.
        for (const AgentEvent& event : history)
            session.lastSeq = std::max(session.lastSeq, event.seq);
        database->saveSession(session);
        auto controller =
            makeController(transcriptsDir(), {.session = session,
                                              .backend = std::make_shared<ScriptedBackend>(),
                                              .worktreeManager = nullptr,
                                              .project = std::nullopt,
                                              .worktree = std::nullopt,
                                              .metadataStore = database,
                                              .initialHistory = std::move(history),
                                              .now = [] { return Date::fromReferenceSeconds(800000000); }});
        onMain([&] {
            state().modifyControllers([&](auto& all) { all[session.id] = controller; });
            state().modifySummaries([&](auto& rows) { rows.push_back(SessionSummary(session, {})); });
        });
        return controller;
    }
    // Opens the chat and lets its reload from the controller finish.
    void open(const SessionID& id) {
        onMain([&] { state().setOpenSessionID(id); });
    }
};

struct ShownDisplay {
    std::vector<SharedAgentEvent> events;
    std::int64_t version = 0;
    std::int64_t replaced = 0;
};

ShownDisplay shownDisplay(OpenDisplayRig& rig) {
    return rig.onMainValue([&] {
        return ShownDisplay{rig.openChat().openTranscript(), rig.openChat().openTranscriptVersion(),
                            rig.openChat().openTranscriptReplacedVersion()};
    });
}

// What a view does with the signal: it keeps the rows of the events it has already projected
// while the list has only grown since it last looked, and starts over after a replacement.
struct TranscriptView {
    std::int64_t seenVersion = -1;
    IncrementalTranscriptProjection projection;
    std::vector<TranscriptItem> rows;
    int restarts = 0;

    void read(const OpenChat& openChat) {
        if (openChat.openTranscriptReplacedVersion() > seenVersion) {
            projection = IncrementalTranscriptProjection();
            ++restarts;
        }
        seenVersion = openChat.openTranscriptVersion();
        rows = projection.update(openChat.openTranscript(), std::nullopt).items;
    }
};

TEST(AppStoreOpenDisplay, ARefreshTakesOnlyTheEventsPastThoseShownAndNeverShrinksTheList) {
    OpenDisplayRig rig;
    const Session chat = chatRecord("chat-1");
    auto controller = rig.addChat(chat, displayConversation(chat.id, 2));
    rig.open(chat.id);
    const ShownDisplay opened = shownDisplay(rig);
    ASSERT_EQ(opened.events.size(), 4u);

    rig.run(controller->note("more"));
    rig.run(OpenDisplayAccess::refreshNow(rig, chat.id, controller));
    const ShownDisplay grown = shownDisplay(rig);
    ASSERT_EQ(grown.events.size(), 5u);
    // What was shown stays where it was.
    for (std::size_t i = 0; i < opened.events.size(); ++i)
        EXPECT_EQ(grown.events[i].get(), opened.events[i].get());

    // A refresh that finds the controller's history shorter than the display (a revert that
    // has not reached the display yet) leaves it alone.
    rig.onMain([&] {
        auto longer = grown.events;
        longer.push_back(std::make_shared<const AgentEvent>(displayTextOf(chat.id, 99)));
        OpenDisplayAccess::applyOpenTranscript(rig, longer, chat.id);
    });
    const ShownDisplay ahead = shownDisplay(rig);
    rig.run(OpenDisplayAccess::refreshNow(rig, chat.id, controller));
    EXPECT_EQ(shownDisplay(rig).events.size(), 6u);
    EXPECT_EQ(shownDisplay(rig).version, ahead.version);
}

TEST(AppStoreOpenDisplay, ApplyingAListAppendsWhatIsNewAndSaysWhetherToolSummariesMayChange) {
    const SessionID id("chat-1");
    const auto ev = [&](std::uint64_t seq, AgentEvent::Kind k) {
        return std::make_shared<const AgentEvent>(displayEventOf(id, seq, std::move(k)));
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
        OpenDisplayRig rig;
        rig.addChat(chatRecord(id.rawValue()));
        rig.open(id);
        rig.onMain([&] { OpenDisplayAccess::replaceOpenTranscript(rig, {first}); });
        const ShownDisplay before = shownDisplay(rig);

        std::vector<SharedAgentEvent> list;
        if (!c.shorter) list.push_back(std::make_shared<const AgentEvent>(*first));
        list.insert(list.end(), c.tail.begin(), c.tail.end());
        const bool added = rig.onMainValue([&] {
            return OpenDisplayAccess::applyOpenTranscript(rig, list, c.otherChat ? SessionID("chat-2") : id);
        });

        const ShownDisplay after = shownDisplay(rig);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(after.version, before.version + c.versionStep);
        EXPECT_EQ(after.replaced, before.replaced);
        ASSERT_EQ(after.events.size(), c.size);
        // Grown in place: the event shown first is still the one that was shown, not the copy.
        EXPECT_EQ(after.events[0].get(), first.get());
    }
}

TEST(AppStoreOpenDisplay, ATurnEndMarkOfAnotherChatIsClearedWithoutBeingTaken) {
    OpenDisplayRig rig;
    const Session chat = chatRecord("chat-1");
    auto controller = rig.addChat(chat);
    rig.open(chat.id);
    rig.onMain([&] { rig.state().setOpenDisplayPendingTurnEnd(SessionID("chat-2")); });
    rig.run(OpenDisplayAccess::refreshNow(rig, chat.id, controller));
    rig.onMain([&] { EXPECT_FALSE(rig.state().openDisplayPendingTurnEnd()); });

    // A chat that is not open is not refreshed at all, and its mark stays.
    rig.onMain([&] { rig.state().setOpenDisplayPendingTurnEnd(SessionID("chat-2")); });
    const ShownDisplay before = shownDisplay(rig);
    rig.run(OpenDisplayAccess::refreshNow(rig, SessionID("chat-2"), controller));
    EXPECT_EQ(shownDisplay(rig).version, before.version);
    rig.onMain([&] { EXPECT_EQ(rig.state().openDisplayPendingTurnEnd(), SessionID("chat-2")); });
}

TEST(AppStoreOpenDisplay, AViewReProjectsTheTailAfterAppendsAndStartsOverAfterASwitchOrARevert) {
    OpenDisplayRig rig;
    const Session a = chatRecord("chat-a");
    const Session b = chatRecord("chat-b");
    auto controllerA = rig.addChat(a, displayConversation(a.id, 10));
    rig.addChat(b, displayConversation(b.id, 10));
    const auto historyOf = [&](const SessionID& id) {
        auto controller = rig.onMainValue([&] { return rig.state().controllers().at(id); });
        return rig.result(controller->displayState(0)).newEvents;
    };
    const auto full = [&](const SessionID& id) {
        return TranscriptProjection::items(historyOf(id), std::nullopt).items;
    };

    TranscriptView view;
    std::unique_ptr<TrackedReader> reader;
    rig.onMain([&] {
        reader =
            std::make_unique<TrackedReader>(rig.state().mainExecutor(), [&] { view.read(rig.openChat()); });
    });
    rig.open(a.id);
    EXPECT_EQ(view.rows, full(a.id));
    const int afterOpening = view.restarts;

    // Appends: the view keeps its projection.
    for (int i = 0; i < 3; ++i) {
        rig.run(controllerA->note("step " + std::to_string(i)));
        rig.run(OpenDisplayAccess::refreshNow(rig, a.id, controllerA));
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
    const std::size_t longBefore = shownDisplay(rig).events.size();
    const auto reverted = rig.result(rig.openChat().revertOpenSession(5));
    ASSERT_EQ(reverted, std::optional<std::string>("chat-a asks 3"));
    rig.settle();
    EXPECT_EQ(view.restarts, beforeRevert + 1);
    EXPECT_EQ(view.rows, full(a.id));
    const std::vector<SharedAgentEvent> kept = historyOf(a.id);
    EXPECT_LT(kept.size(), longBefore);
    EXPECT_EQ(shownDisplay(rig).events.size(), kept.size());
    rig.onMain([&] { reader.reset(); });
}

} // namespace
} // namespace morvane
