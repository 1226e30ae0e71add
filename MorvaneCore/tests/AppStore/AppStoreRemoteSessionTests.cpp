// Following another computer's open chat: where the chat is found among the peers, the mirror's seed
// under the owner's revert epoch, the owner's updates merged by sequence number, a cut-back, the
// owner going offline and the chat followed on from its last event once its link is back, late
// events and gaps, a Mac without a live link, the latest events first and the older ones
// fetched behind them, and moving between remote chats and back to a local one with the
// subscriptions closed and opened in that order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "RemoteSessionPeer.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using Update = PeerClient::RemoteSessionUpdate;

AgentEvent textAt(const std::string& chat, std::uint64_t seq) {
    AgentEvent e;
    e.sessionID = SessionID(chat);
    e.seq = seq;
    e.at = Date::fromReferenceSeconds(800000000);
    e.kind = kind::AssistantText{{"reply-" + std::to_string(seq), "Step " + std::to_string(seq)}};
    return e;
}

std::vector<AgentEvent> textsAt(const std::string& chat, std::uint64_t from, std::uint64_t through) {
    std::vector<AgentEvent> events;
    for (std::uint64_t seq = from; seq <= through; ++seq)
        events.push_back(textAt(chat, seq));
    return events;
}

wire::SessionSummary listing(const std::string& chat, const std::string& title,
                             std::optional<std::uint64_t> epoch = std::nullopt) {
    wire::SessionSummary s;
    s.sessionID = SessionID(chat);
    s.projectID = "project-remote";
    s.title = title;
    s.status = SessionStatus::running;
    s.branch = "morvane/" + chat;
    s.revertEpoch = epoch;
    s.updatedAt = Date::fromReferenceSeconds(900);
    return s;
}

ApprovalRequest approval(const std::string& id, const std::string& chat) {
    ApprovalRequest r;
    r.id = ApprovalID(id);
    r.sessionID = SessionID(chat);
    r.toolName = "Bash";
    r.title = "Run make";
    r.createdAt = Date::fromReferenceSeconds(850);
    return r;
}

class RemoteSession : public ::testing::Test {
protected:
    void SetUp() override {
        AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
        arguments.transcriptsDir = tmp.path / "sessions";
        harness = std::make_unique<AppStoreHarness>(std::move(arguments));
        peer->live = {"mac-2", "mac-3"};
        onMain([&] { store().setPeerClient(peer); });
    }

    AppStore& store() { return *harness->store; }
    void onMain(const std::function<void()>& step) { harness->onMainSettled(step); }
    template <class F> auto value(F read) { return harness->onMainValue(read); }

    void setPeers(std::vector<PeerPresence> peers) {
        onMain([&] { store().setMeshPeers(std::move(peers)); });
    }
    void open(std::optional<std::string> chat) {
        onMain([&] {
            store().setOpenSessionID(chat ? std::optional<SessionID>(SessionID(*chat)) : std::nullopt);
        });
    }
    void send(Update update) {
        peer->send(std::move(update));
        harness->settle();
    }
    // The mirror of `chat` fetched from `source`, holding events 1 to `through` under `epoch`.
    void mirror(const std::string& chat, std::uint64_t through, std::optional<std::uint64_t> epoch,
                const std::string& source = "mac-2") {
        SessionHeader header;
        header.sessionID = SessionID(chat);
        header.createdAt = Date::fromReferenceSeconds(700);
        header.revertEpoch = epoch;
        std::shared_ptr<TranscriptMirrorStore> mirrors = value([&] { return store().mirrorStore(); });
        mirrors->writeFull(SessionID(chat), source, header, textsAt(chat, 1, through));
    }
    std::vector<std::uint64_t> shownSeqs() {
        return value([&] {
            std::vector<std::uint64_t> seqs;
            for (const auto& event : store().openChat().openTranscript())
                seqs.push_back(event->seq);
            return seqs;
        });
    }
    static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t through) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t seq = from; seq <= through; ++seq)
            out.push_back(seq);
        return out;
    }
    std::vector<std::string> approvalIDs() {
        return value([&] {
            std::vector<std::string> ids;
            for (const auto& r : store().openApprovals())
                ids.push_back(r.id.rawValue());
            return ids;
        });
    }

    TempDir tmp{"morvane-remote"};
    std::shared_ptr<RemoteSessionPeer> peer = std::make_shared<RemoteSessionPeer>();
    std::unique_ptr<AppStoreHarness> harness;
};

TEST_F(RemoteSession, AChatListedNowhereIsFoundOnTheFirstConnectedPeerThatStillHoldsIt) {
    wire::SessionSummary moved = listing("c", "Moved on");
    moved.movedTo = MovedDestination{"mac-9", "Studio"};
    struct Case {
        const char* label;
        std::vector<PeerPresence> peers;
        std::optional<std::string> device;
    };
    const std::vector<Case> cases{
        {"moved on the first, held by the second",
         {PeerPresence{"mac-1", true, {moved}}, PeerPresence{"mac-2", true, {listing("c", "Here")}}},
         "mac-2"},
        {"only seen leaving: the first that lists it",
         {PeerPresence{"mac-1", true, {listing("x", "Other")}}, PeerPresence{"mac-2", true, {moved}},
          PeerPresence{"mac-3", true, {moved}}},
         "mac-2"},
        {"a peer that is not connected is passed over",
         {PeerPresence{"mac-1", false, {listing("c", "Asleep")}},
          PeerPresence{"mac-3", true, {listing("c", "On")}}},
         "mac-3"},
        {"no peer lists it", {PeerPresence{"mac-1", true, {listing("x", "Other")}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        setPeers(c.peers);
        const auto found = value([&] { return store().transfers().remoteSessionLocation(SessionID("c")); });
        EXPECT_EQ(found ? std::optional<std::string>(found->first) : std::nullopt, c.device);
    }

    // A chat with a sidebar row is opened through its row, never located by the switch.
    setPeers({PeerPresence{"mac-2", true, {listing("c", "Here")}}});
    onMain([&] { store().setSummaries({SessionSummary(listing("c", "Row"), "mac-2")}); });
    EXPECT_FALSE(value([&] { return store().transfers().remoteSessionLocation(SessionID("c")); }));
    open("c");
    EXPECT_FALSE(value([&] { return store().openHostID(); }));
    EXPECT_FALSE(value([&] { return store().remoteSessionTask(); }));
    EXPECT_TRUE(peer->calls.empty());
}

TEST_F(RemoteSession, TheMirrorSeedsTheChatOnlyUnderTheOwnersRevertEpoch) {
    struct Case {
        const char* label;
        std::optional<std::uint64_t> mirrorEpoch;
        std::optional<std::uint64_t> ownerEpoch;
        bool trusted;
    };
    const std::vector<Case> cases{
        {"the same epoch", 2, 2, true},
        {"an epoch the owner has moved past", 2, 3, false},
        {"no recorded epoch, owner never reverted", std::nullopt, 0, true},
        {"no recorded epoch, owner reverted since", std::nullopt, 1, false},
        {"the owner states no epoch", 4, std::nullopt, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string chat = "chat-" + std::to_string(++n);
        mirror(chat, 5, c.mirrorEpoch);
        setPeers({PeerPresence{"mac-2", true, {listing(chat, "Parser", c.ownerEpoch)}}});
        peer->calls.clear();

        open(chat);

        EXPECT_EQ(value([&] { return store().openHostID(); }), "mac-2");
        EXPECT_EQ(shownSeqs(), c.trusted ? range(1, 5) : std::vector<std::uint64_t>{});
        const std::string since = c.trusted ? "5" : "0";
        EXPECT_EQ(peer->calls, (std::vector<std::string>{"open " + chat + " on mac-2 since " + since}));
        open(std::nullopt);
    }
}

TEST_F(RemoteSession, AMirrorThatCannotBeReadSeedsNothingAndTheOwnerIsAskedFromTheStart) {
    const std::filesystem::path file = tmp.path / "mirrors" / "mac-2" / "torn" / "transcript.jsonl";
    std::filesystem::create_directories(file.parent_path());
    tmp.write("mirrors/mac-2/torn/transcript.jsonl", "not a header\n");
    setPeers({PeerPresence{"mac-2", true, {listing("torn", "Torn")}}});

    open("torn");

    EXPECT_TRUE(shownSeqs().empty());
    EXPECT_EQ(peer->calls, (std::vector<std::string>{"open torn on mac-2 since 0"}));
    EXPECT_FALSE(value([&] { return store().lastError(); }));
}

// An owner that serves fetches sends its latest events first; the older ones come behind them
// and are put before them, in order, while what came meanwhile stays after them. When the answer
// does not come whole, the chat starts over from the owner's whole history.
TEST_F(RemoteSession, WithoutACopyTheLatestEventsShowFirstAndTheOlderOnesArePutBeforeThem) {
    using Fetch = PeerClient::TranscriptFetchUpdate;
    auto chunk = [](std::uint64_t from, std::uint64_t through) {
        return Fetch::chunk(TranscriptChunk{"r", SessionID("c"), 0, textsAt("c", from, through)});
    };
    struct Case {
        const char* label;
        std::vector<Fetch> answer;
        std::vector<std::uint64_t> shown; // once the answer is taken
        std::size_t read;                 // updates of the answer taken
        bool startsOver;
        bool linkGone = false; // before the answer is taken
    };
    const std::vector<Case> cases{
        {"whole, read only up to the first shown event",
         {chunk(1, 3), chunk(4, 7), chunk(8, 8)},
         range(1, 10),
         2,
         false},
        {"whole, ending before the first shown event",
         {chunk(1, 5), Fetch::complete(TranscriptFetchComplete{"r", SessionID("c"), 5, {}, {}})},
         range(1, 10),
         2,
         false},
        {"cut off by the link", {chunk(1, 3), Fetch::disconnected()}, range(6, 8), 2, true},
        {"refused",
         {Fetch::unavailable(
             TranscriptUnavailable{"r", SessionID("c"), TranscriptUnavailable::Reason::notHeld()})},
         range(6, 8),
         1,
         true},
        {"cut off, and the link gone when asked again", {Fetch::disconnected()}, range(6, 8), 1, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        open(std::nullopt);
        peer->calls.clear();
        peer->capabilities["mac-2"].canSyncTranscripts = true;
        peer->fetchAnswer = test.answer;
        peer->fetchGate = std::make_shared<OneShotEvent>();
        *peer->fetchesRead = 0;
        setPeers({PeerPresence{"mac-2", true, {listing("c", "Long chat")}}});
        open("c");

        SessionSnapshot snapshot;
        snapshot.summary = listing("c", "Long chat");
        snapshot.recentEvents = textsAt("c", 6, 8);
        snapshot.cursor = 8;
        send(Update::snapshot(snapshot));
        EXPECT_EQ(shownSeqs(), range(6, 8)) << "the first screen waits for nothing older";
        send(Update::events(textsAt("c", 9, 10)));
        if (test.linkGone) peer->live.erase("mac-2");
        peer->fetchGate->set();
        harness->settle();

        EXPECT_EQ(shownSeqs(), test.shown);
        EXPECT_EQ(*peer->fetchesRead, test.read);
        std::vector<std::string> calls{"open c on mac-2 since none", "fetch c on mac-2 after 0"};
        if (test.linkGone) {
            calls.push_back("open c on mac-2 since 0");
            EXPECT_EQ(peer->calls, calls);
            EXPECT_EQ(value([&] { return store().lastError(); }),
                      std::optional<std::string>("Long chat's computer went offline."));
            // Linked again, the chat is still asked for whole: its latest events alone are not
            // a history to go on from.
            setPeers({PeerPresence{"mac-2", false, {}}});
            peer->live.insert("mac-2");
            setPeers({PeerPresence{"mac-2", true, {listing("c", "Long chat")}}});
            calls.push_back("open c on mac-2 since 0");
            EXPECT_EQ(peer->calls, calls);
            snapshot.recentEvents = textsAt("c", 1, 10);
            snapshot.cursor = 10;
            send(Update::snapshot(snapshot));
            EXPECT_EQ(shownSeqs(), range(1, 10));
            EXPECT_FALSE(value([&] { return store().lastError(); }));
            continue;
        }
        if (test.startsOver) {
            calls.push_back("open c on mac-2 since 0");
            snapshot.recentEvents = textsAt("c", 1, 10);
            snapshot.cursor = 10;
            send(Update::snapshot(snapshot));
            EXPECT_EQ(shownSeqs(), range(1, 10));
        }
        EXPECT_EQ(peer->calls, calls);
        send(Update::events(textsAt("c", 11, 11)));
        EXPECT_EQ(shownSeqs(), range(1, 11));
    }
}

TEST_F(RemoteSession, UpdatesMergeBySequenceNumberAndACutBackShortensTheView) {
    mirror("c", 5, std::nullopt);
    setPeers({PeerPresence{"mac-2", true, {listing("c", "Parser, as mac-2 says now")}}});
    open("c");
    ASSERT_EQ(shownSeqs(), range(1, 5));
    onMain([&] { store().setOpenSession(std::nullopt); });

    SessionSnapshot snapshot;
    snapshot.summary = listing("c", "The snapshot's own row is not used");
    snapshot.recentEvents = textsAt("c", 4, 8);
    snapshot.pendingApprovals = {approval("a1", "c")};
    snapshot.cursor = 8;
    snapshot.toolSummaries = {{"call-1", "Built the parser"}};
    send(Update::snapshot(snapshot));

    EXPECT_EQ(shownSeqs(), range(1, 8)) << "only the numbers not shown yet are added";
    EXPECT_EQ(approvalIDs(), std::vector<std::string>{"a1"});
    EXPECT_EQ(value([&] { return store().openChat().bashBlockLine("call-1"); }), "Built the parser");
    ASSERT_TRUE(value([&] { return store().openSession(); }));
    EXPECT_EQ(value([&] { return store().openSession()->title; }), "Parser, as mac-2 says now");

    // Repeated and late batches, and a number repeated within one batch.
    std::vector<AgentEvent> batch = textsAt("c", 7, 10);
    batch.push_back(textAt("c", 10));
    send(Update::events(batch));
    send(Update::events(textsAt("c", 2, 3)));
    EXPECT_EQ(shownSeqs(), range(1, 10));

    send(Update::approvalRequested(approval("a1", "c")));
    send(Update::approvalRequested(approval("a2", "c")));
    EXPECT_EQ(approvalIDs(), (std::vector<std::string>{"a1", "a2"}));
    send(Update::approvalResolved(ApprovalResolved{ApprovalID("a1"), Decision::allow(), "mac-2", {}}));
    send(Update::approvalResolved(ApprovalResolved{ApprovalID("gone"), Decision::allow(), "mac-2", {}}));
    EXPECT_EQ(approvalIDs(), std::vector<std::string>{"a2"});

    send(Update::toolSummaries({{"call-1", "Built and tested the parser"}}));
    EXPECT_EQ(value([&] { return store().openChat().bashBlockLine("call-1"); }),
              "Built and tested the parser");

    const std::int64_t before = value([&] { return store().openChat().openTranscriptVersion(); });
    send(Update::reverted(7));
    EXPECT_EQ(shownSeqs(), range(1, 7));
    EXPECT_GT(value([&] { return store().openChat().openTranscriptVersion(); }), before);
    EXPECT_EQ(value([&] { return store().openChat().openTranscriptReplacedVersion(); }),
              value([&] { return store().openChat().openTranscriptVersion(); }))
        << "views start over after a cut";

    // The numbers given up by the cut come again from the owner, with its new events.
    send(Update::events(textsAt("c", 6, 9)));
    EXPECT_EQ(shownSeqs(), range(1, 9));
    EXPECT_EQ(peer->calls, (std::vector<std::string>{"open c on mac-2 since 5"}));
}

// A link that ends is reported and the view stays; the owner still shows as linked for a moment,
// so the chat is asked for once at once, and then again only once the owner is linked again,
// from its last event on.
TEST_F(RemoteSession, TheOwnerGoingOfflineIsReportedAndTheChatGoesOnFromItsLastEventWhenItsLinkIsBack) {
    for (const bool withRecord : {true, false}) {
        SCOPED_TRACE(withRecord ? "a record titled Fix login" : "no record");
        const std::string chat = withRecord ? "titled" : "untitled";
        const std::vector<PeerPresence> linked{PeerPresence{"mac-2", true, {listing(chat, "Fix login")}}};
        peer->calls.clear();
        setPeers(linked);
        open(chat);
        SessionSnapshot snapshot;
        snapshot.summary = listing(chat, "Fix login");
        snapshot.recentEvents = textsAt(chat, 1, 3);
        snapshot.cursor = 3;
        send(Update::snapshot(snapshot));
        send(Update::approvalRequested(approval("a1", chat)));
        if (!withRecord) onMain([&] { store().setOpenSession(std::nullopt); });
        const std::string notice =
            std::string(withRecord ? "Fix login" : "That chat") + "'s computer went offline.";

        peer->live.erase("mac-2");
        send(Update::disconnected());

        EXPECT_EQ(value([&] { return store().lastError(); }), notice);
        EXPECT_EQ(shownSeqs(), range(1, 3));
        EXPECT_EQ(approvalIDs(), std::vector<std::string>{"a1"});
        const std::string again = "open " + chat + " on mac-2 since 3";
        EXPECT_EQ(peer->calls, (std::vector<std::string>{"open " + chat + " on mac-2 since 0", again}));
        // What the ended stream still carries is not shown; the owner's leaving asks nothing.
        send(Update::events(textsAt(chat, 4, 4)));
        setPeers({PeerPresence{"mac-2", false, {}}});
        EXPECT_EQ(shownSeqs(), range(1, 3));
        EXPECT_EQ(peer->calls.size(), 2u);
        EXPECT_TRUE(value([&] { return store().remoteSessionTask()->isFinished(); }));

        // Linked again: the events after the last one shown, each once, and the notice goes.
        peer->live.insert("mac-2");
        setPeers(linked);
        ASSERT_EQ(peer->calls.size(), 3u);
        EXPECT_EQ(peer->calls.back(), again);
        EXPECT_EQ(value([&] { return store().lastError(); }), notice) << "nothing came yet";
        snapshot.recentEvents = textsAt(chat, 2, 6);
        snapshot.cursor = 6;
        send(Update::snapshot(snapshot));
        send(Update::events(textsAt(chat, 6, 7)));
        EXPECT_EQ(shownSeqs(), range(1, 7));
        EXPECT_FALSE(value([&] { return store().lastError(); }));
        EXPECT_EQ(peer->calls.size(), 3u);
        open(std::nullopt);
    }
}

// Events sent before a subscription's snapshot come ahead of the older ones it carries; a batch
// that jumps past numbers waits for them to be fetched. Either way the chat reads in the owner's
// order, each event once.
TEST_F(RemoteSession, LateEventsGoInAtTheirNumberAndAGapIsFetchedBeforeWhatFollowsIt) {
    using Fetch = PeerClient::TranscriptFetchUpdate;
    auto answer = [](std::vector<AgentEvent> events, std::uint64_t last) {
        return std::vector<Fetch>{
            Fetch::chunk(TranscriptChunk{"r", SessionID("c"), 0, std::move(events)}),
            Fetch::complete(TranscriptFetchComplete{"r", SessionID("c"), last, {}, {}})};
    };
    peer->capabilities["mac-2"].canSyncTranscripts = true;
    mirror("c", 5, std::nullopt);
    const std::vector<PeerPresence> linked{PeerPresence{"mac-2", true, {listing("c", "Parser")}}};
    setPeers(linked);
    open("c");
    SessionSnapshot snapshot;
    snapshot.summary = listing("c", "Parser");
    snapshot.cursor = 5;
    send(Update::snapshot(snapshot));

    // 6 and 7 were missed: fetched, and shown before 8 and 9; one already shown is not taken.
    peer->fetchAnswer = answer(textsAt("c", 5, 9), 9);
    send(Update::events(textsAt("c", 8, 9)));
    EXPECT_EQ(shownSeqs(), range(1, 9));
    // A number the owner used up on an event it could not record is asked for once.
    peer->fetchAnswer = answer(textsAt("c", 11, 11), 11);
    std::vector<AgentEvent> afterGap = textsAt("c", 11, 11);
    send(Update::events(afterGap));
    send(Update::events(textsAt("c", 12, 12)));
    std::vector<std::uint64_t> shown = range(1, 9);
    shown.push_back(11);
    shown.push_back(12);
    EXPECT_EQ(shownSeqs(), shown);
    EXPECT_EQ(peer->calls, (std::vector<std::string>{"open c on mac-2 since 5", "fetch c on mac-2 after 5",
                                                     "fetch c on mac-2 after 9"}));

    // Back after a drop, from the last event before the gap: the owner's newest events come
    // first and the snapshot's older ones go in before them, with nothing fetched.
    peer->live.erase("mac-2");
    send(Update::disconnected());
    setPeers({PeerPresence{"mac-2", false, {}}});
    peer->live.insert("mac-2");
    setPeers(linked);
    EXPECT_EQ(peer->calls.back(), "open c on mac-2 since 9");
    send(Update::events(textsAt("c", 15, 16)));
    std::vector<AgentEvent> replayed = textsAt("c", 11, 16);
    snapshot.recentEvents = replayed;
    snapshot.cursor = 16;
    send(Update::snapshot(snapshot));
    send(Update::events(textsAt("c", 17, 17)));
    shown = range(1, 9);
    for (std::uint64_t seq : range(11, 17))
        shown.push_back(seq);
    EXPECT_EQ(shownSeqs(), shown);
    EXPECT_EQ(std::count_if(peer->calls.begin(), peer->calls.end(),
                            [](const std::string& call) { return call.starts_with("fetch"); }),
              2);
}

// The owner reverted the chat while its link was down: the copy shown is of an earlier history
// and is replaced by the owner's whole new one rather than continued.
TEST_F(RemoteSession, ACopyFromBeforeTheOwnersRevertIsReplacedWhenTheLinkComesBack) {
    mirror("c", 5, 1);
    const std::vector<PeerPresence> linked{PeerPresence{"mac-2", true, {listing("c", "Parser", 1)}}};
    setPeers(linked);
    open("c");
    ASSERT_EQ(shownSeqs(), range(1, 5));
    SessionSnapshot snapshot;
    snapshot.summary = listing("c", "Parser", 1);
    snapshot.recentEvents = textsAt("c", 6, 8);
    snapshot.cursor = 8;
    send(Update::snapshot(snapshot));
    ASSERT_EQ(shownSeqs(), range(1, 8));

    peer->live.erase("mac-2");
    send(Update::disconnected());
    setPeers({PeerPresence{"mac-2", false, {}}});
    peer->live.insert("mac-2");
    setPeers(linked);
    snapshot.summary = listing("c", "Parser", 2);
    snapshot.recentEvents = {};
    snapshot.cursor = 5;
    send(Update::snapshot(snapshot));
    EXPECT_EQ(peer->calls.back(), "open c on mac-2 since 0");
    snapshot.recentEvents = textsAt("c", 1, 5);
    send(Update::snapshot(snapshot));
    EXPECT_EQ(shownSeqs(), range(1, 5)) << "events 6 to 8 were cut by the revert";
    send(Update::events(textsAt("c", 6, 6)));
    EXPECT_EQ(shownSeqs(), range(1, 6));
    EXPECT_EQ(peer->calls, (std::vector<std::string>{"open c on mac-2 since 5", "open c on mac-2 since 8",
                                                     "open c on mac-2 since 8", "open c on mac-2 since 0"}));
}

// Without a live link or a peer client the chat shows what is kept of it, says nothing, and is
// followed once there is one.
TEST_F(RemoteSession, WithoutALiveLinkOrAPeerClientTheChatShowsTheMirrorAndTheRecordQuietly) {
    for (const bool withClient : {true, false}) {
        SCOPED_TRACE(withClient ? "no live link to its Mac" : "no peer client");
        peer->live = {};
        peer->calls.clear();
        if (!withClient) onMain([&] { store().setPeerClient(nullptr); });
        const std::string chat = withClient ? "unlinked" : "clientless";
        mirror(chat, 3, std::nullopt);
        setPeers({PeerPresence{"mac-2", true, {listing(chat, "Parser")}}});

        open(chat);

        EXPECT_EQ(shownSeqs(), range(1, 3));
        EXPECT_EQ(value([&] { return store().openSession()->title; }), "Parser");
        EXPECT_EQ(value([&] { return store().openHostID(); }), "mac-2");
        EXPECT_FALSE(value([&] { return store().lastError(); }));
        EXPECT_TRUE(value([&] { return store().remoteSessionTask()->isFinished(); }));
        EXPECT_EQ(peer->calls.size(), withClient ? 1u : 0u);

        // The link, or the client, that comes later is followed from the mirror's last event.
        peer->live = {"mac-2"};
        if (withClient) {
            setPeers({PeerPresence{"mac-2", false, {}}});
            setPeers({PeerPresence{"mac-2", true, {listing(chat, "Parser")}}});
        } else {
            onMain([&] { store().setPeerClient(peer); });
        }
        EXPECT_EQ(peer->calls.back(), "open " + chat + " on mac-2 since 3");
        send(Update::events(textsAt(chat, 4, 4)));
        EXPECT_EQ(shownSeqs(), range(1, 4));
        open(std::nullopt);
    }
}

TEST_F(RemoteSession, MovingBetweenRemoteChatsClosesTheLeftSubscriptionBeforeTheNextOpens) {
    setPeers({PeerPresence{"mac-2", true, {listing("a", "Parser")}},
              PeerPresence{"mac-3", true, {listing("b", "Lexer")}}});
    open("a");
    const std::optional<TaskHandle> first = value([&] { return store().remoteSessionTask(); });
    ASSERT_TRUE(first);
    send(Update::events(textsAt("a", 1, 2)));
    const std::shared_ptr<RemoteSessionChannel> left = peer->current;

    // The close waits on the link; the next chat's subscription waits for it.
    peer->closeGate = std::make_shared<OneShotEvent>();
    open("b");
    EXPECT_TRUE(first->isCancelled());
    EXPECT_EQ(value([&] { return store().openHostID(); }), "mac-3");
    EXPECT_EQ(value([&] { return store().openSession()->title; }), "Lexer");
    EXPECT_TRUE(shownSeqs().empty());
    EXPECT_EQ(peer->calls, std::vector<std::string>{"open a on mac-2 since 0"});

    // A late update of the chat left is not shown in the one now open.
    left->yield(Update::events(textsAt("a", 3, 3)));
    harness->settle();
    EXPECT_TRUE(shownSeqs().empty());

    peer->closeGate->set();
    harness->settle();
    EXPECT_EQ(peer->calls,
              (std::vector<std::string>{"open a on mac-2 since 0", "close", "open b on mac-3 since 0"}));
    ASSERT_TRUE(peer->current);
    EXPECT_FALSE(peer->current->isFinished()) << "the close did not end the new subscription";
    send(Update::events(textsAt("b", 1, 1)));
    EXPECT_EQ(shownSeqs(), range(1, 1));

    // Back to a chat of this computer: its subscription closes and nothing follows it.
    peer->closeGate.reset();
    onMain(
        [&] { store().setSummaries({SessionSummary(chatRecord("local"), std::vector<ApprovalRequest>{})}); });
    open("local");
    EXPECT_FALSE(value([&] { return store().openHostID(); }));
    EXPECT_FALSE(value([&] { return store().remoteSessionTask(); }));
    EXPECT_EQ(peer->calls.back(), "close");
    EXPECT_FALSE(peer->current);
}

TEST_F(RemoteSession, QuickMovesAcrossThreeRemoteChatsKeepTheCallsInTheUsersOrder) {
    setPeers({PeerPresence{"mac-2", true, {listing("a", "A"), listing("b", "B"), listing("c", "C")}}});
    peer->closeGate = std::make_shared<OneShotEvent>();
    open("a");
    open("b");
    open("c");
    peer->closeGate->set();
    harness->settle();

    // The stream of b ended before it subscribed; only the open chat is followed.
    EXPECT_EQ(peer->calls, (std::vector<std::string>{"open a on mac-2 since 0", "close", "close",
                                                     "open c on mac-2 since 0"}));
    ASSERT_TRUE(peer->current);
    EXPECT_FALSE(peer->current->isFinished());
    send(Update::events(textsAt("c", 1, 2)));
    EXPECT_EQ(shownSeqs(), range(1, 2));
}

} // namespace
} // namespace morvane
