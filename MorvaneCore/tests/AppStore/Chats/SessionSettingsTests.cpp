// The open chat's settings and the favourite mark, with the chats built alone over the locks and
// remote access: made by the chat's controller here, or sent to the Mac that owns the chat.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../ChatRecord.h"
#include "ChatsOpsRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::chatRecord;
using testing::ChatsOpsRig;
using testing::RecordingPeerClient;

// One setting of the open chat as a table entry, so that the same settings run through the remote,
// the local and the no-chat tests. A new setting added to `setters()` is covered by all three.
struct Setter {
    const char* what;
    // Takes the chats as an argument because each test builds a fresh rig per entry and runs the
    // returned work on that rig's loop.
    std::function<asio::awaitable<void>(Chats&)> call;
    // The message the owner must receive, compared whole, so it carries the value exactly as the
    // caller gave it.
    std::function<ClientMsg(const SessionID&)> command;
    // The one field the header shows at once for another computer's chat.
    std::function<void(Session&)> shown;
    // Locally: the record the chat starts with, and what the controller's record and row show.
    std::function<void(Session&)> start;
    // Receives the controller's record after the change and the chat's row. Entries that look at
    // the record alone leave the row to the comparison in the local test.
    std::function<void(const Session&, const SessionSummary&)> check;
};

// Some values carry blanks on purpose. For another computer's chat they are sent and shown
// untouched; locally the effort keeps its blanks, " High ", while the ship branch " release\n" is
// stored as "release".
std::vector<Setter> setters() {
    return {
        {"model",
         [](Chats& s) { return s.setOpenSessionModel("opus"); },
         [](const SessionID& id) { return ClientMsg::setSessionModel(id, "opus"); },
         [](Session& s) { s.model = "opus"; },
         {},
         [](const Session& r, const SessionSummary&) { EXPECT_EQ(r.model, "opus"); }},
        {"effort",
         [](Chats& s) { return s.setOpenSessionEffort(" High "); },
         [](const SessionID& id) { return ClientMsg::setSessionEffort(id, " High "); },
         [](Session& s) { s.effort = " High "; },
         {},
         [](const Session& r, const SessionSummary& row) {
             EXPECT_EQ(r.effort, " High ");
             EXPECT_EQ(row.effort, " High ");
         }},
        {"auto-approve on",
         [](Chats& s) { return s.setOpenSessionAuto(true); },
         [](const SessionID& id) { return ClientMsg::setSessionAuto(id, true); },
         [](Session& s) { s.auto_ = true; },
         {},
         [](const Session& r, const SessionSummary& row) {
             EXPECT_TRUE(r.auto_);
             EXPECT_TRUE(row.auto_);
         }},
        {"auto-ship off", [](Chats& s) { return s.setOpenSessionAutoShip(false); },
         [](const SessionID& id) { return ClientMsg::setSessionAutoShip(id, false); },
         [](Session& s) { s.autoShip = false; },
         [](Session& s) {
             // Both start on, so the entry shows a real change and also that turning auto-ship off
             // leaves auto-approve as it was.
             s.auto_ = true;
             s.autoShip = true;
         },
         [](const Session& r, const SessionSummary&) {
             EXPECT_FALSE(r.autoShip);
             EXPECT_TRUE(r.auto_);
         }},
        {"ship branch",
         [](Chats& s) { return s.setOpenSessionShipBranch(" release\n"); },
         [](const SessionID& id) { return ClientMsg::setSessionShipBranch(id, " release\n"); },
         [](Session& s) { s.shipBranch = " release\n"; },
         {},
         [](const Session& r, const SessionSummary&) { EXPECT_EQ(r.shipBranch, "release"); }},
        {"default ship branch", [](Chats& s) { return s.setOpenSessionShipBranch(std::nullopt); },
         [](const SessionID& id) { return ClientMsg::setSessionShipBranch(id, std::nullopt); },
         [](Session& s) { s.shipBranch = std::nullopt; }, [](Session& s) { s.shipBranch = "release"; },
         [](const Session& r, const SessionSummary&) { EXPECT_EQ(r.shipBranch, std::nullopt); }},
        {"archived",
         [](Chats& s) { return s.setOpenSessionArchived(true); },
         [](const SessionID& id) { return ClientMsg::setArchived(id, true); },
         [](Session& s) { s.archived = true; },
         {},
         [](const Session& r, const SessionSummary& row) {
             EXPECT_TRUE(r.archived);
             EXPECT_TRUE(row.archived);
         }},
    };
}

// The open chat is another computer's; this computer has a controller under the same identifier too, which
// must never be touched for it.
class RemoteOpenChat {
public:
    // Sets up the clash of identifiers: the controller here and the remote chat are both "r". The
    // two flags take away the peer client or the open record, for the tests of what happens
    // without them.
    explicit RemoteOpenChat(bool withPeerClient = true, bool withRecord = true) {
        remote.title = "Fix the parser";
        remote.model = "sonnet";
        local = rig.addChat(chatRecord("r"));
        if (withPeerClient) rig.onMain([&] { rig.state().setPeerClient(peer); });
        rig.open(remote, "mac-2");
        // Only the record goes. The open identifier and host stay, so the chat still counts as
        // another computer's but has no title to show.
        if (!withRecord) rig.onMain([&] { rig.state().setOpenSession(std::nullopt); });
        // Taken last, after all of the setup, so a later difference can only come from the call
        // under test.
        localBefore = rig.record(local);
    }

    std::optional<Session> openSession() {
        return rig.onMainValue([&] { return rig.state().openSession(); });
    }
    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.state().lastError(); });
    }

    ChatsOpsRig rig;
    // Keeps each message with the host it was sent to. Tests turn `live` off to make the hand-over
    // fail and use `onSend` to act in the middle of it.
    std::shared_ptr<RecordingPeerClient> peer = std::make_shared<RecordingPeerClient>();
    Session remote = chatRecord("r");
    std::shared_ptr<SessionController> local;
    Session localBefore;
};

TEST(AppStoreOpenChatSettings, AnotherMacsChatGetsTheCommandAndTheHeaderOneField) {
    for (const Setter& setter : setters()) {
        SCOPED_TRACE(setter.what);
        RemoteOpenChat chat;

        chat.rig.run(setter.call(chat.rig.chats()));

        // Stops the test here if the count is off, as the lines below index both entries: first
        // the command, then the request for the owner's fresh list.
        ASSERT_EQ(chat.peer->sent.size(), 2u);
        EXPECT_EQ(chat.peer->sent[0].first, setter.command(chat.remote.id));
        EXPECT_EQ(chat.peer->sent[0].second, "mac-2");
        EXPECT_EQ(chat.peer->sent[1].first, ClientMsg::listSessions());
        EXPECT_EQ(chat.peer->sent[1].second, "mac-2");
        // The expected record is the old one with a single field changed. For the model entry
        // "sonnet" becomes "opus" and the title stays, so the whole comparison also catches a
        // change to any other field.
        Session shown = chat.remote;
        setter.shown(shown);
        EXPECT_EQ(chat.openSession(), shown);
        EXPECT_EQ(chat.lastError(), std::nullopt);
        // The controller here has the same identifier, so this fails if the change is also made by
        // looking the chat up locally.
        EXPECT_EQ(chat.rig.record(chat.local), chat.localBefore);
        EXPECT_TRUE(chat.rig.calls.empty()) << "no sandbox of this computer is touched";
    }
}

TEST(AppStoreOpenChatSettings, AnUnreachableOwnerChangesNothing) {
    // The banner is a name followed by this tail. The name is the open record's title, or "That
    // chat" when there is no record to take one from.
    const std::string tail = "\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.";
    struct Case {
        const char* what;
        bool peerClient;
        bool record;
        std::string lastError;
    };
    const std::vector<Case> cases{
        {"remote access off", false, true, "Fix the parser" + tail},
        {"no live link", true, true, "Fix the parser" + tail},
        {"no live link and no open record", true, false, "That chat" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteOpenChat chat(c.peerClient, c.record);
        // Has no effect in the first case, where the state was never given this client.
        chat.peer->live = false;
        const auto openBefore = chat.openSession();

        chat.rig.run(chat.rig.chats().setOpenSessionModel("opus"));

        EXPECT_EQ(chat.lastError(), c.lastError);
        // In the last case there was no open record, and the failed change must not create one.
        EXPECT_EQ(chat.openSession(), openBefore);
        EXPECT_EQ(chat.rig.record(chat.local), chat.localBefore);
        // The attempt itself is recorded even without a live link, which makes 1. A list request
        // after the failure would make it 2; without a peer client nothing can be sent.
        EXPECT_EQ(chat.peer->sent.size(), c.peerClient ? 1u : 0u) << "no list is asked for";
    }
}

TEST(AppStoreOpenChatSettings, AChatOpenedDuringTheHandOverIsLeftAsItIs) {
    // Both outcomes have something to write once the hand-over returns, the header field or the
    // banner, and the open chat has changed by then.
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "handed over" : "no live link");
        RemoteOpenChat chat;
        chat.peer->live = live;
        Session other = chatRecord("o");
        other.title = "Other chat";
        // Runs inside the send, in the middle of the work the rig is driving, so it sets the state
        // directly. Identifier, host and record change together, as an empty host makes the new
        // chat a local one.
        chat.peer->onSend = [&] {
            chat.rig.state().setOpenSessionID(other.id);
            chat.rig.state().setOpenHostID(std::nullopt);
            chat.rig.state().setOpenSession(other);
        };

        chat.rig.run(chat.rig.chats().setOpenSessionModel("opus"));

        // Had the new model been written without checking which chat is open, it would have landed
        // in this record.
        EXPECT_EQ(chat.openSession(), other);
        ASSERT_FALSE(chat.peer->sent.empty());
        // When live, the last message is the list request, which must use the host from before the
        // switch; otherwise it is the command itself.
        EXPECT_EQ(chat.peer->sent.back().second, "mac-2") << "the list comes from the chat's own Mac";
        if (!live) {
            // The banner names the chat the command was about.
            EXPECT_EQ(
                chat.lastError(),
                "Fix the parser\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.");
        }
    }
}

TEST(AppStoreOpenChatSettings, ALocalChatIsChangedByItsController) {
    for (const Setter& setter : setters()) {
        SCOPED_TRACE(setter.what);
        ChatsOpsRig rig;
        auto peer = std::make_shared<RecordingPeerClient>();
        Session session = chatRecord("a");
        // Most entries leave `start` empty, and calling an empty `std::function` throws.
        if (setter.start) setter.start(session);
        auto controller = rig.addChat(session);
        rig.onMain([&] {
            // A peer client is present so that the empty `sent` list below means something: the
            // chats could have sent the command but did not.
            rig.state().setPeerClient(peer);
            // An older banner shows that a successful change neither sets an error nor clears one.
            rig.state().setLastError("earlier");
        });
        rig.open(session);
        // Listening starts after the chat is added and opened, so what is kept comes from the
        // setting and not from the setup.
        rig.listen();

        rig.run(setter.call(rig.chats()));

        const Session after = rig.record(controller);
        setter.check(after, *rig.row(session.id));
        // Whatever the entry's own check looks at, the row must match the record in full, and the
        // stored record below must do so too.
        EXPECT_EQ(rig.row(session.id), testing::rowOf(after));
        EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }), "earlier");
        EXPECT_TRUE(peer->sent.empty());
        EXPECT_FALSE(testing::updatedRows(rig.broadcasts).empty());
        EXPECT_EQ(rig.database->loadSession(session.id), after);
    }
}

// The table checks the archived flag; this adds what else archiving does, closing the chat and
// tearing down its sandboxes, container first.
TEST(AppStoreOpenChatSettings, ArchivingTheOpenLocalChatIsTheWholeArchive) {
    ChatsOpsRig rig;
    const Session session = chatRecord("a");
    rig.addChat(session);
    rig.open(session);

    rig.run(rig.chats().setOpenSessionArchived(true));

    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSessionID(); }), std::nullopt);
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "guest teardown a"}));
}

TEST(AppStoreOpenChatSettings, WithNoChatOpenNothingHappens) {
    for (const Setter& setter : setters()) {
        SCOPED_TRACE(setter.what);
        ChatsOpsRig rig;
        auto peer = std::make_shared<RecordingPeerClient>();
        rig.onMain([&] { rig.state().setPeerClient(peer); });
        // The chat exists but is never opened, so a setter that fell back to some known chat would
        // show up in its record.
        auto controller = rig.addChat(chatRecord("a"));
        const Session before = rig.record(controller);
        rig.listen();
        // A host without a chat is no open chat either.
        rig.onMain([&] { rig.state().setOpenHostID("mac-2"); });

        rig.run(setter.call(rig.chats()));

        EXPECT_EQ(rig.record(controller), before);
        EXPECT_TRUE(peer->sent.empty());
        EXPECT_TRUE(rig.broadcasts.empty());
        EXPECT_TRUE(rig.calls.empty());
        // Having no open chat is not an error, so no banner appears.
        EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }), std::nullopt);
    }
}

TEST(AppStoreFavorite, ALocalChatByIdentifierOrRowAndAnotherMacsRowByItsOwner) {
    ChatsOpsRig rig;
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.state().setPeerClient(peer); });
    const Session session = chatRecord("a");
    auto controller = rig.addChat(session);

    // The mark is set by identifier and taken off by row. Since the two calls want opposite
    // values, each has to take effect for its check to pass.
    rig.run(rig.chats().setSessionFavorite(session.id, true));
    EXPECT_TRUE(rig.record(controller).favorite);
    rig.run(rig.chats().setSessionFavorite(*rig.row(session.id), false));
    EXPECT_FALSE(rig.record(controller).favorite);
    EXPECT_FALSE(rig.row(session.id)->favorite);
    EXPECT_TRUE(peer->sent.empty());

    // Another Mac's row under the same identifier goes to that Mac only.
    SessionSummary remote = testing::rowOf(session);
    // The host is the one thing that sends this row elsewhere; its identifier still matches the
    // local chat.
    remote.hostID = "mac-2";
    remote.title = "Their chat";
    rig.run(rig.chats().setSessionFavorite(remote, true));
    ASSERT_EQ(peer->sent.size(), 2u);
    EXPECT_EQ(peer->sent[0].first, ClientMsg::setFavorite(session.id, true));
    EXPECT_EQ(peer->sent[0].second, "mac-2");
    EXPECT_EQ(peer->sent[1].first, ClientMsg::listSessions());
    // The local mark was taken off above, so it would read true here if the remote change had
    // leaked into it.
    EXPECT_FALSE(rig.record(controller).favorite);

    // With the link down, the banner takes its name from the row, as this chat is not open, and
    // puts the title in quotation marks, unlike the banner for the open chat.
    peer->live = false;
    rig.run(rig.chats().setSessionFavorite(remote, true));
    EXPECT_EQ(
        rig.onMainValue([&] { return rig.state().lastError(); }),
        "\u201CTheir chat\u201D\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.");
    EXPECT_FALSE(rig.record(controller).favorite);
}

} // namespace
} // namespace morvane
