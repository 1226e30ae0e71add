// Two paired computers share their casts: each one's activity feed shows the other's events and
// still shows them after a restart, from its own metadata store; a computer that was away
// catches up on what it missed when it links again; and a draft typed on one is shown on the
// other until it ends there, or goes stale when its computer went away mid-sentence.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreFeedTestAccess.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

class TwoStoresCasts : public TwoStores {
protected:
    static Session castsChat(const std::string& id) {
        Session chat;
        chat.id = SessionID(id);
        chat.projectID = ProjectID("project-" + id);
        chat.title = "Chat " + id;
        return chat;
    }
    static void recordEvent(StoreMachine& machine, FeedEvent::Kind kind, const std::string& chat) {
        machine.onMain(
            [&] { AppStoreFeedTestAccess::recordFeedEvent(machine.store(), kind, castsChat(chat)); });
    }
    // The feed's items on `machine`, as "origin label:chat".
    static std::vector<std::string> feedOf(StoreMachine& machine, const std::string& hostA,
                                           const std::string& hostB) {
        return machine.onMain([&] {
            std::vector<std::string> items;
            for (const ActivityFeedItem& item : machine.store().activityFeed()) {
                const std::string origin = item.originHostID == hostA   ? "A"
                                           : item.originHostID == hostB ? "B"
                                                                        : "?";
                items.push_back(origin + ":" + item.event.sessionID.rawValue());
            }
            std::sort(items.begin(), items.end());
            return items;
        });
    }
    bool linked(StoreMachine& from, const std::string& to) {
        return from.waitFor([&] {
            for (const PeerPresence& peer : from.store().meshPeers())
                if (peer.deviceID == to && peer.connected) return true;
            return false;
        });
    }
    std::optional<ComposerTypingState> typingOn(StoreMachine& machine, const SessionID& chat) {
        return machine.onMain([&]() -> std::optional<ComposerTypingState> {
            const auto& all = machine.store().composerTypingBySession();
            const auto found = all.find(chat);
            if (found == all.end()) return std::nullopt;
            return found->second;
        });
    }
};

TEST_F(TwoStoresCasts, EachFeedShowsTheOthersEventsAndKeepsThemAcrossARestart) {
    a->start();
    b->start();
    pairBWithA();
    const std::string hostA = hostIDOf(*a);
    const std::string hostB = hostIDOf(*b);
    ASSERT_TRUE(linked(*b, hostA)) << "B never linked to A";

    recordEvent(*a, FeedEvent::Kind::finished(), "chat-a");
    recordEvent(*b, FeedEvent::Kind::needsInput(), "chat-b");
    const std::vector<std::string> both{"A:chat-a", "B:chat-b"};
    EXPECT_TRUE(b->waitFor([&] { return feedOf(*b, hostA, hostB) == both; })) << "A's event never reached B";
    EXPECT_TRUE(a->waitFor([&] { return feedOf(*a, hostA, hostB) == both; })) << "B's event never reached A";

    // Each restarts alone, the other one away: what the feed shows is what its own files hold.
    b->stop();
    a->stop();
    a->start();
    EXPECT_TRUE(a->onMain([&] { return a->store().activityFeed().empty(); }));
    a->run(a->store().openChat().seedActivityFeed());
    EXPECT_EQ(feedOf(*a, hostA, hostB), both);
    // The restarted computer goes on numbering after what it kept.
    recordEvent(*a, FeedEvent::Kind::error(), "chat-a2");
    EXPECT_TRUE(a->waitFor([&] { return feedOf(*a, hostA, hostB).size() == 3; }));
    const std::vector<WireCast> kept = a->database()->castsAfter(hostA, std::string(FeedEvent::channel), 0);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.back().castSeq, 2u);

    a->stop();
    b->start();
    b->run(b->store().openChat().seedActivityFeed());
    EXPECT_EQ(feedOf(*b, hostA, hostB), both);
}

TEST_F(TwoStoresCasts, AComputerThatWasAwayCatchesUpWhenItLinksAgain) {
    a->start();
    b->start();
    pairBWithA();
    const std::string hostA = hostIDOf(*a);
    const std::string hostB = hostIDOf(*b);
    ASSERT_TRUE(linked(*b, hostA)) << "B never linked to A";
    recordEvent(*a, FeedEvent::Kind::finished(), "chat-0");
    ASSERT_TRUE(b->waitFor([&] { return feedOf(*b, hostA, hostB).size() == 1; }))
        << "A's event never reached B";

    // While B is away A records more than one catch-up batch holds.
    b->stop();
    for (int i = 1; i <= 250; ++i)
        recordEvent(*a, FeedEvent::Kind::finished(), "chat-" + std::to_string(i));
    ASSERT_TRUE(a->waitFor([&] { return feedOf(*a, hostA, hostB).size() == 251; }));

    b->start();
    EXPECT_TRUE(b->waitFor([&] {
        return b->database()->castsAfter(hostA, std::string(FeedEvent::channel), 0).size() == 251;
    })) << "B did not catch up on what it missed";
    // Without seeding, the feed has what arrived: the catch-up carries only what B lacked.
    EXPECT_TRUE(b->waitFor([&] { return feedOf(*b, hostA, hostB).size() == 250; }));
    const std::vector<WireCast> stored = b->database()->castsAfter(hostA, std::string(FeedEvent::channel), 0);
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i].castSeq, i + 1);

    // B's diagnostics say what came in, one line per batch. A presence card A published while B
    // was away may come in a catch-up of its own; only the feed's batches are counted here.
    const std::vector<std::string> lines = b->onMain([&] {
        std::vector<std::string> out;
        for (const MeshDiagnosticsEvent& event : b->store().meshDiagnostics()->events())
            if (event.category == MeshDiagnosticsCategory::cast && event.message.ends_with("(catch-up)") &&
                event.detail.value_or("").starts_with("activity"))
                out.push_back(event.detail.value_or(""));
        return out;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"activity\u00D7200", "activity\u00D750"}));
}

TEST_F(TwoStoresCasts, ADraftTypedOnOneIsShownOnTheOtherUntilItEndsOrGoesStale) {
    a->start();
    b->start();
    pairBWithA();
    const std::string hostA = hostIDOf(*a);
    ASSERT_TRUE(linked(*b, hostA)) << "B never linked to A";
    const SessionID chat("chat-1");

    a->onMain([&] { a->store().composerTyping().composerDraftChanged(chat, "Half a thought"); });
    ASSERT_TRUE(b->waitFor([&] {
        const auto shown = typingOn(*b, chat);
        return shown && shown->text == "Half a thought";
    })) << "A's draft never reached B";
    const ComposerTypingState shown = *typingOn(*b, chat);
    EXPECT_EQ(shown.deviceID, hostA);
    EXPECT_EQ(shown.deviceName, "Studio");
    // A's own draft is not shown on A.
    EXPECT_FALSE(typingOn(*a, chat));

    // A long draft arrives cut to the length every device shows.
    a->onMain([&] { a->store().composerTyping().composerDraftChanged(chat, std::string(3000, 'x')); });
    EXPECT_TRUE(b->waitFor([&] {
        const auto now = typingOn(*b, chat);
        return now && now->text == std::string(2000, 'x');
    }));

    // Leaving the chat on A ends it on B.
    a->onMain([&] { a->store().composerTyping().composerDraftEnded(chat); });
    EXPECT_TRUE(b->waitFor([&] { return !typingOn(*b, chat); })) << "the end never reached B";

    // So does typing nothing more for a while.
    a->onMain([&] { a->store().composerTyping().composerDraftChanged(chat, "again"); });
    ASSERT_TRUE(b->waitFor([&] { return typingOn(*b, chat).has_value(); }));
    EXPECT_TRUE(b->waitFor([&] { return !typingOn(*b, chat); }, 20s)) << "A's idle end never reached B";

    // A goes away mid-sentence, so no end ever comes: B lets the draft go stale.
    a->onMain([&] { a->store().composerTyping().composerDraftChanged(chat, "last words"); });
    ASSERT_TRUE(b->waitFor([&] {
        const auto now = typingOn(*b, chat);
        return now && now->text == "last words";
    }));
    a->stop();
    EXPECT_TRUE(b->waitFor([&] { return !typingOn(*b, chat); }, 20s)) << "the stale draft stayed on B";
}

} // namespace
} // namespace morvane::testing
