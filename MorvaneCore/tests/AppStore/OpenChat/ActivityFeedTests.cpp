// The activity feed and the answered approvals, the open chat built alone over the domains below
// it, with the peer casts it publishes its moments through, as the store composes them: what a
// moment becomes in the feed, how casts number and how many the feed keeps, and the feed read
// back from the stored casts.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "../ChatOpsDoubles.h"
#include "../ChatRecord.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/QuestionTools.h"
#include "OpenChatRig.h"

namespace morvane::testing {
namespace {

// The open chat and the peer casts over the domains below them, whose clock the test moves, with
// one known project; the open chat's moments are published as the store publishes them.
class OpenChatFeedRig {
public:
    // Tests that need stored casts pass a database that is already filled; the default leaves the
    // state without one.
    explicit OpenChatFeedRig(std::shared_ptr<SessionMetadataStore> database = nullptr)
        : domains(arguments(database)) {
        // The domains are added before build(), and get<>() is used after it. PeerCasts has to be
        // among them because the subscription below looks it up by type.
        addOpenChatWithItsDomains(domains);
        domains.addMeshMessenger();
        domains.addComposerTyping();
        domains.addPeerCasts();
        domains.build();
        // This joins the two domains: a moment the open chat raises as castToPublish goes to
        // PeerCasts::publishCast, and the result goes back to whoever raised it. The lambda holds
        // `this`, so the rig has to stay where it was built.
        state().events().castToPublish.subscribe([this](CastToPublish cast) {
            return domains.get<PeerCasts>().publishCast(std::move(cast.channel), std::move(cast.typeID),
                                                        std::move(cast.key), std::move(cast.payload),
                                                        cast.deleted);
        });
        // "Morvane" and "Studio" are the names the first test reads back from a recorded event. No
        // host identifier is set here; a test that expects fixed cast ids sets its own.
        onMain([&] {
            Project project;
            project.id = ProjectID("project-1");
            project.name = "Morvane";
            state().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
            remoteAccess().stateForTesting().setSyncHostName("Studio");
        });
    }

    OpenChat& openChat() { return domains.get<OpenChat>(); }
    RemoteAccess& remoteAccess() { return domains.get<RemoteAccess>(); }
    DomainTestState& state() { return domains.state(); }
    // Callers pass lambdas that capture their locals by reference and read the results straight
    // afterwards, so they count on the step having run by the time this returns.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains.loop.context, step);
        domains.loop.settle();
    }
    template <class F> auto onMainValue(F read) { return domains.loop.onMainValue(std::move(read)); }
    void run(boost::asio::awaitable<void> work) { domains.loop.run(std::move(work)); }

    // Leaves out the approval and the counterpart. The event takes its time from the rig's clock,
    // so a test that wants distinct times moves `seconds` before each call.
    void record(FeedEvent::Kind kind, const Session& session,
                std::optional<std::string> detail = std::nullopt) {
        onMain([&] { openChat().recordFeedEvent(kind, session, detail); });
    }
    std::vector<ActivityFeedItem> feed() {
        return onMainValue([&] { return state().activityFeed(); });
    }
    std::int64_t unread() {
        return onMainValue([&] { return openChat().feedUnreadCount(); });
    }

    // Declared before `domains` so that it has its value when the domains are built with a clock
    // that reads it. The fraction .125 is exact in binary, so tests can compare times for
    // equality.
    double seconds = 800000000.125;
    DomainRig domains;

private:
    // Runs while `domains` is still being initialised, so it may use `seconds` but not the domains
    // themselves.
    AppStoreState::Arguments arguments(std::shared_ptr<SessionMetadataStore> database) {
        AppStoreState::Arguments a = DomainTestState::defaultArguments();
        a.database = std::move(database);
        // The clock reads the member at each call: after `rig.seconds += 1` the next moment is
        // stamped one second later, with nothing rebuilt.
        a.now = [this] { return Date::fromReferenceSeconds(seconds); };
        return a;
    }
};

TEST(AppStoreActivityFeed, ARecordedEventReachesTheFeedWithThisMacsOriginAndNextSequence) {
    OpenChatFeedRig rig;
    rig.onMain([&] { rig.remoteAccess().stateForTesting().setSyncHostID("host-a"); });
    const Session chat = chatRecord("S-1");
    rig.onMain([&] {
        rig.openChat().recordFeedEvent(FeedEvent::Kind::responded(), chat, "Approved: Run tests",
                                       ApprovalID("A-1"), "host-b", "Laptop");
    });
    // No project "project-gone" is registered, so looking up its name finds nothing; the event
    // must be recorded all the same.
    Session orphan = chatRecord("S-2", "project-gone");
    // The second event falls at 800000001.125, which gives the two moments a clear order in time.
    rig.seconds += 1;
    rig.record(FeedEvent::Kind::finished(), orphan);

    const std::vector<ActivityFeedItem> feed = rig.feed();
    ASSERT_EQ(feed.size(), 2u);
    // An id reads origin, "#", sequence number. The origin is this Mac's "host-a", not the
    // counterpart "host-b" passed above, and numbering starts at 1.
    EXPECT_EQ(feed[0].id(), "host-a#1");
    EXPECT_EQ(feed[1].id(), "host-a#2");
    const FeedEvent& first = feed[0].event;
    // The event's id is new at each recording, so the test checks its form here and, at the end,
    // that the two events differ.
    EXPECT_TRUE(parseUUIDString(first.id));
    EXPECT_EQ(first.kind, FeedEvent::Kind::responded());
    EXPECT_EQ(first.sessionID, chat.id);
    EXPECT_EQ(first.sessionTitle, "Chat S-1");
    EXPECT_EQ(first.projectName, "Morvane");
    EXPECT_EQ(first.hostName, "Studio");
    EXPECT_EQ(first.detail, "Approved: Run tests");
    EXPECT_EQ(first.approvalID, ApprovalID("A-1"));
    EXPECT_EQ(first.counterpartHostID, "host-b");
    EXPECT_EQ(first.counterpartHostName, "Laptop");
    EXPECT_EQ(first.at, Date::fromReferenceSeconds(800000000.125));
    // A project the store does not know gives an empty name.
    EXPECT_EQ(feed[1].event.projectName, "");
    EXPECT_EQ(feed[1].event.detail, std::nullopt);
    EXPECT_NE(feed[0].event.id, feed[1].event.id);
}

TEST(AppStoreActivityFeed, WithoutAHostIdentifierCastsKeepOneLocalOrigin) {
    OpenChatFeedRig rig;
    rig.record(FeedEvent::Kind::finished(), chatRecord("S-1"));
    rig.seconds += 1;
    rig.record(FeedEvent::Kind::needsInput(), chatRecord("S-1"));
    const std::vector<ActivityFeedItem> feed = rig.feed();
    ASSERT_EQ(feed.size(), 2u);
    // The fallback origin has no promised value. What counts is that it is not empty and stays the
    // same, since the sequence has to run on from 1 to 2 under one origin.
    EXPECT_FALSE(feed[0].originHostID.empty());
    EXPECT_EQ(feed[0].originHostID, feed[1].originHostID);
    EXPECT_EQ(feed[0].castSeq, 1u);
    EXPECT_EQ(feed[1].castSeq, 2u);
}

TEST(AppStoreActivityFeed, TheFeedKeepsTheNewest300) {
    OpenChatFeedRig rig;
    rig.onMain([&] { rig.remoteAccess().stateForTesting().setSyncHostID("host-a"); });
    // 305 events against a cap of 300 push out numbers 1 to 5, so the feed has to begin at 6 and
    // end at 305. Dropping entries must not renumber those that stay.
    for (int i = 0; i < 305; ++i) {
        rig.seconds += 1;
        rig.record(FeedEvent::Kind::finished(), chatRecord("S-1"));
    }
    const std::vector<ActivityFeedItem> feed = rig.feed();
    ASSERT_EQ(feed.size(), 300u);
    EXPECT_EQ(feed.front().id(), "host-a#6");
    EXPECT_EQ(feed.back().id(), "host-a#305");
}

TEST(AppStoreActivityFeed, SeedingWithoutCastPersistenceLeavesTheFeedEmpty) {
    OpenChatFeedRig rig;
    // The rig was built with no database, so there are no stored casts to read; seeding must still
    // run to its end.
    rig.run(rig.openChat().seedActivityFeed());
    EXPECT_TRUE(rig.feed().empty());
}

// An activity cast of `origin` numbered `seq` whose event happened `at` seconds in.
WireCast seededFeedCast(const std::string& origin, std::uint64_t seq, double at) {
    FeedEvent event;
    event.id = makeUUIDString();
    event.kind = FeedEvent::Kind::finished();
    // Two origins that use the same number share a session id here; the casts are told apart by
    // origin and number together.
    event.sessionID = SessionID("S-" + std::to_string(seq));
    event.sessionTitle = "Chat";
    event.hostName = origin;
    event.at = Date::fromReferenceSeconds(at);
    // Channel, type and payload are those of a genuine feed event, so a test can spoil one field
    // and know that this field alone keeps the cast out. The sending time equals the event's time.
    return WireCast{.originHostID = origin,
                    .channel = std::string(FeedEvent::channel),
                    .castSeq = seq,
                    .mode = CastMode::stream(),
                    .key = std::nullopt,
                    .typeID = std::string(FeedEvent::typeID),
                    .payload = CBOREncoder().encode(event),
                    .deleted = false,
                    .sentAt = event.at};
}

TEST(AppStoreActivityFeed, AStartLoadsTheNewest300StoredEventsOfEveryDevice) {
    const std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::openInMemory();
    // 350 of a peer, one second apart, and two of this computer at one time, which the peer's
    // newest events straddle.
    std::vector<WireCast> peer;
    // Number n happens at 5000 + n, so the peer's events run from 5001 to 5350 and a time can be
    // read straight off a number.
    for (std::uint64_t seq = 1; seq <= 350; ++seq)
        peer.push_back(seededFeedCast("host-b", seq, 5000 + static_cast<double>(seq)));
    database->ingestCasts(peer);
    // 5340.5 lies between the peer's numbers 340 and 341, well inside the newest 300. Both events
    // share the time, which also tests how ties are ordered.
    database->ingestCasts({seededFeedCast("host-a", 1, 5340.5), seededFeedCast("host-a", 2, 5340.5)});
    // Casts that are no feed event stay out: another type, and a payload that does not read.
    WireCast other = seededFeedCast("host-c", 1, 9000);
    // At 9000 both spoiled casts are later than any genuine event. If they were let in they would
    // sit at the end of the feed, and if they merely counted towards the cap, its first entry
    // would no longer be number 53.
    other.typeID = "test.value.v1";
    WireCast broken = seededFeedCast("host-c", 2, 9000);
    broken.payload = {0xFF};
    database->ingestCasts({other, broken});
    // A cast of the same peer on another channel, also at 9000: a device having feed events must
    // not bring its other casts into the feed.
    database->publishCast("host-b", "runner.presence", CastMode::state(), "host-b",
                          "morvane.runner.presence.v1", {0xA0}, false, Date::fromReferenceSeconds(9000));

    OpenChatFeedRig rig(database);
    rig.run(rig.openChat().seedActivityFeed());
    const std::vector<ActivityFeedItem> feed = rig.feed();
    ASSERT_EQ(feed.size(), 300u);
    // The oldest 52 of the peer's go: 352 events, the cap 300.
    EXPECT_EQ(feed.front().id(), "host-b#53");
    // The peer's last event, at 5350, closes the feed, so none of the casts at 9000 got in.
    EXPECT_EQ(feed.back().id(), "host-b#350");
    std::vector<std::string> sameTime;
    for (const ActivityFeedItem& item : feed)
        if (item.event.at == Date::fromReferenceSeconds(5340.5)) sameTime.push_back(item.id());
    // Both events of this computer survive although their numbers are low: the cut goes by time
    // across devices, not by sequence number. With equal times, number 1 comes before number 2.
    EXPECT_EQ(sameTime, (std::vector<std::string>{"host-a#1", "host-a#2"}));
    // Less-or-equal rather than less, because the two events at 5340.5 are neighbours with the
    // same time.
    for (std::size_t i = 1; i < feed.size(); ++i)
        EXPECT_LE(feed[i - 1].event.at, feed[i].event.at);

    // Seeding again, as a second start would, adds nothing twice.
    rig.run(rig.openChat().seedActivityFeed());
    EXPECT_EQ(rig.feed(), feed);
}

// ---------------------------------------------------------------------------------------------
// Answered approvals

TEST(AppStoreApprovalResponses, FeedEntryAndLogLineByDecisionAndRequest) {
    // One answer and what it should leave behind. `detail` is the feed entry's text and `message`
    // the log line; a row without `detail` expects the feed and the log to stay as they were.
    struct Row {
        std::string what;
        std::optional<AppStoreState::ApprovalMeta> meta;
        Decision decision;
        std::string decidedBy;
        bool automatic;
        std::optional<std::string> detail; // none: nothing recorded
        std::string message;
    };
    // The composed label carries an identifier next to the name. The expected log lines say just
    // "Ana", so the identifier must not reach the log, while a plain label such as "Ben" appears
    // as it is.
    const std::string ana = ResponderLabel::compose("Ana", "1a2b3c4d5e6f");
    // The flag marks the request as a question, and this picks the words: allowing it gives
    // "Answered" and "question answered", where a command gives "Approved" and "approval
    // approved".
    const AppStoreState::ApprovalMeta question{"Which database?", true};
    const AppStoreState::ApprovalMeta command{"Run rm -rf build", false};
    // The feed text is the verb, a colon and the request's title: the command denied with the
    // reason "no" gives "Denied: Run rm -rf build", and the reason appears in neither text.
    const std::vector<Row> rows{
        {"question allowed", question, Decision::allow(), ana, false, "Answered: Which database?",
         "question answered by Ana"},
        {"question allowed always", question, Decision::allowAlways(AlwaysScope::session), ana, false,
         "Answered: Which database?", "question answered by Ana"},
        {"question denied", question, Decision::deny(), ana, false, "Denied: Which database?",
         "question denied by Ana"},
        {"approval allowed always", command, Decision::allowAlways(AlwaysScope::toolName), ana, false,
         "Approved: Run rm -rf build", "approval approved by Ana"},
        {"approval denied", command, Decision::deny("no"), ana, false, "Denied: Run rm -rf build",
         "approval denied by Ana"},
        {"approval cancelled", command, Decision::cancelRun(), ana, false, "Cancelled: Run rm -rf build",
         "approval cancelled by Ana"},
        // A request the fold never saw: the plain verb, the noun "approval", no log detail.
        {"unknown allowed", std::nullopt, Decision::allow(), "Ben", false, "Approved",
         "approval approved by Ben"},
        {"unknown denied", std::nullopt, Decision::deny(), "Ben", false, "Denied", "approval denied by Ben"},
        {"unknown cancelled", std::nullopt, Decision::cancelRun(), "Ben", false, "Cancelled",
         "approval cancelled by Ben"},
        // Macs named like the automatic answers are people's answers all the same.
        {"a Mac named system", command, Decision::allow(), "system", false, "Approved: Run rm -rf build",
         "approval approved by system"},
        {"a Mac named always-rule", std::nullopt, Decision::deny(), "always-rule", false, "Denied",
         "approval denied by always-rule"},
        // The automatic answers are recognised by their marker, whatever their label.
        {"system's own denial", command, Decision::deny("Session terminated"), "system", true, std::nullopt,
         ""},
        {"a standing permission", std::nullopt, Decision::allow(), "always-rule", true, std::nullopt, ""},
        {"automatic, any label", question, Decision::allow(), "Ana", true, std::nullopt, ""},
    };

    // One rig serves the whole table, so the feed and the log grow from row to row and each row
    // compares sizes with those just before it.
    OpenChatFeedRig rig;
    const Session chat = chatRecord("S-1");
    int n = 0;
    for (const Row& row : rows) {
        // A fresh id for each row, so a row without a known request cannot pick up one that an
        // earlier row registered.
        const ApprovalID id("A-" + std::to_string(++n));
        // Moving the clock makes this row's event the newest, which lets the checks below take it
        // from the back of the feed.
        rig.seconds += 1;
        const std::size_t feedBefore = rig.feed().size();
        const std::size_t logBefore =
            rig.onMainValue([&] { return rig.state().meshDiagnostics()->events().size(); });
        rig.onMain([&] {
            if (row.meta) rig.state().modifyApprovalMetaByID([&](auto& all) { all[id] = *row.meta; });
            rig.openChat().recordApprovalResponse(ApprovalResolved{id, row.decision, row.decidedBy,
                                                                   Date::fromReferenceSeconds(rig.seconds),
                                                                   row.automatic},
                                                  chat);
            // The request's details are dropped once it is answered, also for an automatic answer
            // that records nothing; otherwise they would pile up.
            EXPECT_FALSE(rig.state().approvalMetaByID().contains(id)) << row.what;
        });
        const std::vector<ActivityFeedItem> feed = rig.feed();
        const std::deque<MeshDiagnosticsEvent> log =
            rig.onMainValue([&] { return rig.state().meshDiagnostics()->events(); });
        if (!row.detail) {
            EXPECT_EQ(feed.size(), feedBefore) << row.what;
            EXPECT_EQ(log.size(), logBefore) << row.what;
            continue;
        }
        // Fatal on purpose: if nothing was added, back() would read an earlier row's event or an
        // empty feed.
        ASSERT_EQ(feed.size(), feedBefore + 1) << row.what;
        const FeedEvent& event = feed.back().event;
        EXPECT_EQ(event.kind, FeedEvent::Kind::responded()) << row.what;
        EXPECT_EQ(event.detail, row.detail) << row.what;
        EXPECT_EQ(event.approvalID, id) << row.what;
        EXPECT_EQ(event.sessionID, chat.id) << row.what;
        EXPECT_EQ(event.counterpartHostID, std::nullopt) << row.what;
        ASSERT_EQ(log.size(), logBefore + 1) << row.what;
        const MeshDiagnosticsEvent& line = log.back();
        EXPECT_EQ(line.category, MeshDiagnosticsCategory::approval) << row.what;
        EXPECT_EQ(line.level, MeshDiagnosticsLevel::info) << row.what;
        EXPECT_EQ(line.message, row.message) << row.what;
        // The log line carries the bare title without the verb, and no detail when the request was
        // unknown.
        EXPECT_EQ(line.detail, row.meta ? std::optional(row.meta->title) : std::nullopt) << row.what;
        EXPECT_EQ(line.at, Date::fromReferenceSeconds(rig.seconds)) << row.what;
    }
}

} // namespace
} // namespace morvane::testing
