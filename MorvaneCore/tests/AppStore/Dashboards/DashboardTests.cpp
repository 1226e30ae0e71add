// The dashboards built alone over the state and the to-do list below them: the home dashboard's
// totals and per-day series on a real SQLite file and real transcript files, what counts where,
// when the activity cache is reused and what is saved into it; and the totals across connected
// Macs.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "../StoredChats.h"
#include "DashboardDays.h"
#include "DashboardsRig.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using DashboardDays = std::map<Date, std::int64_t>;

// Only input and output are set, so 60 and 40 make a usage event worth 100 tokens.
AgentEvent tokensAt(Date when, std::int64_t input, std::int64_t output) {
    Usage u;
    u.inputTokens = input;
    u.outputTokens = output;
    return eventAt(when, kind::Usage{u});
}

// A real SQLite file holding one project, a transcript folder beside it and a blocking pool of
// its own; the dashboards are built once the test saved what they should find.
class DashboardTest : public ::testing::Test {
protected:
    // Leaves the rig unbuilt, so a test can still write chats, cache entries or renamed files
    // before the dashboards exist.
    void SetUp() override {
        database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
        transcripts = tmp.path / "sessions";
        project = saveStoredChatsProject(*database, tmp.path / "repo");
    }

    // Drops an earlier rig before building its successor. The database, transcript folder and pool
    // belong to the fixture and are shared with each rig through the arguments.
    void makeRig() {
        rig.reset();
        AppStoreState::Arguments arguments;
        arguments.database = database;
        arguments.transcriptsDir = transcripts;
        // The fixed clock stands at 15 January 2027, 08:00 UTC, later than the March 2026 days the
        // events are dated with.
        arguments.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        // Decides which day an event falls on. Ten minutes into berlinToday is 23:10 UTC on 14
        // March but 00:10 on 15 March in Berlin, so a UTC calendar would produce other map keys
        // than the tests expect.
        arguments.calendar = date::locate_zone("Europe/Berlin");
        rig = std::make_unique<DomainRig>(std::move(arguments));
        // Registration has to come before build(), which creates the domains.
        registerDashboardsWithTheirDomains(*rig);
        rig->build();
    }

    // These accessors dereference the rig, so makeRig() or loadDashboard() must have run first.
    boost::asio::io_context& io() { return rig->loop.context; }
    AppStoreState& state() { return rig->state(); }
    Dashboards& dashboards() { return rig->get<Dashboards>(); }
    // Runs a step on the rig's loop and settles the loop before returning. The readers below
    // depend on that: they capture a local by reference and return it straight afterwards.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(io(), step);
        rig->loop.settle();
    }

    // A stored chat of the project whose transcript holds `events` after its header.
    Session saveChat(std::string id, SessionStatus status, std::vector<AgentEvent> events,
                     bool archived = false) {
        Session s;
        s.id = SessionID(id);
        s.projectID = project.id;
        s.title = s.id.rawValue();
        s.status = status;
        s.createdAt = s.updatedAt = Date::fromUnixSeconds(1'700'000'000);
        s.transcriptPath = transcriptLocation(transcripts, s.id).string();
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = project.rootPath;
        header.createdAt = s.createdAt;
        TranscriptWriter writer(s.transcriptPath, header);
        for (AgentEvent& e : events) {
            // The event builders leave the session unset, so it is stamped here on the function's
            // own copy of the events.
            e.sessionID = s.id;
            writer.append(e);
        }
        // Taken after the last append, so the stored row names the transcript's real end. Cache
        // entries are matched against this number.
        s.lastSeq = writer.lastSeq();
        s.archived = archived;
        database->saveSession(s);
        return s;
    }

    // Builds the rig on first use and keeps it afterwards, so a second call in the same test loads
    // again with the same dashboards.
    void loadDashboard() {
        if (!rig) makeRig();
        runBounded(io(), dashboards().loadDashboard());
    }
    DashboardStats dashboard() {
        DashboardStats stats;
        onMain([&] { stats = state().dashboard(); });
        return stats;
    }
    DashboardDays activityByDay() {
        DashboardDays days;
        onMain([&] { days = dashboards().activityByDay(); });
        return days;
    }
    DashboardDays tokensByDay() {
        DashboardDays days;
        onMain([&] { days = dashboards().tokensByDay(); });
        return days;
    }

    // Members are destroyed in reverse order: the rig goes first, while the pool, database and
    // folder it was given still exist, and the temporary folder goes last.
    TempDir tmp;
    boost::asio::thread_pool blocking{2};
    std::shared_ptr<SQLiteMetadataStore> database;
    fs::path transcripts;
    Project project;
    std::unique_ptr<DomainRig> rig;
};

// Covers a first load with an empty cache, where every total has to come from the transcripts and
// the stored rows.
TEST_F(DashboardTest, CountsEveryChatsMessagesAndTokensByDayAndOnlyLiveChatsAsChats) {
    // Three messages yesterday and two today, usage of 100 and of 0 tokens today.
    const Session busy = saveChat(
        "busy", SessionStatus::awaitingInput,
        {messageAt(secondsInto(berlinYesterday, 3600)), messageAt(secondsInto(berlinYesterday, 7200)),
         messageAt(secondsInto(berlinYesterday, 9000)), messageAt(secondsInto(berlinToday, 3600)),
         tokensAt(secondsInto(berlinToday, 3700), 60, 40), messageAt(secondsInto(berlinToday, 4000)),
         tokensAt(secondsInto(berlinToday, 4100), 0, 0)});
    // Archived: counts in the activity, not as a chat.
    saveChat("archived", SessionStatus::running,
             {messageAt(secondsInto(berlinToday, 600)), tokensAt(secondsInto(berlinToday, 700), 5, 5)}, true);
    struct StatusCase {
        const char* id;
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
    };
    // Every chat that has not ended counts as active ("busy" among them): one with no turn yet, one
    // done with its turn, one whose turn ended without saying what it waits for (cut off before
    // its agent answered); one finished, interrupted or in error does not.
    for (const StatusCase& c :
         {StatusCase{"idle", SessionStatus::idle, std::nullopt},
          {"cut off", SessionStatus::awaitingInput, std::nullopt},
          {"provisioning", SessionStatus::provisioning, std::nullopt},
          {"approval", SessionStatus::awaitingApproval, std::nullopt},
          {"background", SessionStatus::awaitingInput, TurnDisposition::waitingBackground},
          {"done", SessionStatus::awaitingInput, TurnDisposition::completed},
          {"finished", SessionStatus::finished, std::nullopt},
          {"interrupted", SessionStatus::interrupted, std::nullopt},
          {"error", SessionStatus::error, std::nullopt}}) {
        Session chat = saveChat(c.id, c.status, {});
        // saveChat() takes no disposition, so the row is saved a second time under the same id. It
        // replaces the first one, as the total of 10 chats confirms.
        chat.lastTurnDisposition = c.disposition;
        database->saveSession(chat);
    }
    // Has no chats and raises only the project count, to 2.
    Project second = project;
    second.id = ProjectID("project-2");
    second.name = "Docs";
    database->saveProject(second);

    loadDashboard();
    // Chats are "busy" plus the nine of the table; taking away finished, interrupted and error
    // leaves 7 active. Messages are 5 from "busy" and 1 from "archived", tokens 100 and 10.
    EXPECT_EQ(
        dashboard(),
        (DashboardStats{
            .projects = 2, .chats = 10, .activeChats = 7, .messages = 6, .activeDays = 2, .tokens = 110}));
    EXPECT_EQ(activityByDay(), (DashboardDays{{berlinYesterday, 3}, {berlinToday, 3}}));
    // Yesterday had messages but no usage, so it has no key here rather than a zero.
    EXPECT_EQ(tokensByDay(), (DashboardDays{{berlinToday, 110}}));

    // Every chat was read and its counts saved under its version.
    const auto cache = database->loadActivityCache();
    // Ten live chats and the archived one.
    EXPECT_EQ(cache.size(), 11u);
    ASSERT_TRUE(cache.contains(busy.id));
    EXPECT_EQ(cache.at(busy.id),
              (ActivityCacheEntry{.lastSeq = busy.lastSeq,
                                  .revertEpoch = 0,
                                  .messageCount = 5,
                                  .activityByDay = {{berlinYesterday, 3}, {berlinToday, 2}},
                                  .tokenCount = 100,
                                  .tokensByDay = {{berlinToday, 100}}}));
    // A chat without events gets an entry too, with zero counts and empty maps, so that a later
    // load can find it current.
    EXPECT_EQ(cache.at(SessionID("idle")), (ActivityCacheEntry{.lastSeq = 0}));
}

// An entry is current when both its last event number and its revert epoch match the stored chat.
// One chat here matches on both, the other only on the number.
TEST_F(DashboardTest, ACurrentCacheEntryIsUsedWithoutItsTranscriptAndAStaleOneIsReplaced) {
    Session current = saveChat("current", SessionStatus::idle, {messageAt(secondsInto(berlinToday, 60))});
    Session reverted =
        saveChat("reverted", SessionStatus::idle,
                 {messageAt(secondsInto(berlinToday, 60)), messageAt(secondsInto(berlinToday, 120))});
    // The cache says something the transcripts do not, so that its use shows.
    database->saveActivityCache(current.id, ActivityCacheEntry{.lastSeq = current.lastSeq,
                                                               .messageCount = 40,
                                                               .activityByDay = {{berlinYesterday, 40}},
                                                               .tokenCount = 7,
                                                               .tokensByDay = {{berlinYesterday, 7}}});
    // Same last event reached again after a revert: the entry is of the old history.
    reverted.revertEpoch = 1;
    // Only the epoch moves, from 0 to 1; the last event number stays as the writer left it. A
    // comparison of numbers alone would accept the old entry and count 90 messages.
    database->saveSession(reverted);
    database->saveActivityCache(reverted.id, ActivityCacheEntry{.lastSeq = reverted.lastSeq,
                                                                .revertEpoch = 0,
                                                                .messageCount = 90,
                                                                .activityByDay = {{berlinYesterday, 90}}});
    // With the file gone, the 40 messages expected below can come only from the cache.
    fs::remove(current.transcriptPath);

    loadDashboard();
    // 40 from the cached entry and 2 read anew from the reverted chat's transcript.
    EXPECT_EQ(dashboard().messages, 42);
    EXPECT_EQ(dashboard().tokens, 7);
    EXPECT_EQ(dashboard().activeDays, 2);
    EXPECT_EQ(activityByDay(), (DashboardDays{{berlinYesterday, 40}, {berlinToday, 2}}));
    const auto cache = database->loadActivityCache();
    EXPECT_EQ(cache.at(current.id).messageCount, 40);
    // The replacement carries the chat's present epoch, which is what makes it current for the
    // next load.
    EXPECT_EQ(cache.at(reverted.id), (ActivityCacheEntry{.lastSeq = reverted.lastSeq,
                                                         .revertEpoch = 1,
                                                         .messageCount = 2,
                                                         .activityByDay = {{berlinToday, 2}}}));

    // With every entry current, no transcript is needed at all.
    fs::remove(reverted.transcriptPath);
    // Had the reverted chat been read again, its missing file would have added nothing and the
    // total would have dropped from 42 to 40.
    runBounded(io(), dashboards().loadDashboard());
    EXPECT_EQ(dashboard().messages, 42);
    EXPECT_EQ(database->loadActivityCache().at(reverted.id).messageCount, 2);
}

TEST_F(DashboardTest, AnUnreadableTranscriptAddsNothingIsNotCachedAndCountsOnceReadable) {
    const Session lost =
        saveChat("lost", SessionStatus::idle,
                 {messageAt(secondsInto(berlinToday, 60)), tokensAt(secondsInto(berlinToday, 61), 10, 0)});
    const fs::path aside = lost.transcriptPath + ".aside";
    // Moved away before the first load, while the stored row still points at the old path.
    fs::rename(lost.transcriptPath, aside);
    loadDashboard();
    // The chat itself still counts, because that comes from its row; messages, days and tokens
    // stay at zero.
    EXPECT_EQ(dashboard(), (DashboardStats{.projects = 1, .chats = 1, .activeChats = 1}));
    EXPECT_TRUE(activityByDay().empty());
    // An entry saved now would hold zero messages under the chat's current number and epoch, and
    // later loads would take it as current.
    EXPECT_FALSE(database->loadActivityCache().contains(lost.id));

    // Back in place, the next load reads it.
    fs::rename(aside, lost.transcriptPath);
    // Nothing in the stored row has changed since the failed read. The missing cache entry is what
    // makes this load try the transcript again.
    loadDashboard();
    EXPECT_EQ(dashboard().messages, 1);
    EXPECT_EQ(dashboard().tokens, 10);
    EXPECT_EQ(database->loadActivityCache().at(lost.id).messageCount, 1);
}

// A load publishes twice when some chat has no current entry: first the totals it can give from
// the cache, then the complete ones.
TEST_F(DashboardTest, ChatsWithoutACurrentEntryAreLeftOutOfTheFirstPublicationOnly) {
    saveChat("cached", SessionStatus::idle, {messageAt(secondsInto(berlinToday, 60))});
    // Fills the cache for the first chat, and the chat saved next therefore is the one without an
    // entry.
    loadDashboard();
    saveChat("new", SessionStatus::idle,
             {messageAt(secondsInto(berlinToday, 120)), messageAt(secondsInto(berlinToday, 180))});

    // Each publication of the totals, as an observer of the state sees it.
    std::vector<DashboardStats> published;
    // Named and captured by reference so that the lambda can call itself; it has to outlive the
    // callbacks posted to the loop.
    std::function<void()> watch;
    std::vector<ObservationToken> tokens;
    watch = [&] {
        // Reading the dashboard inside the tracked closure is what ties the observation to it; the
        // value itself is not needed.
        tokens.push_back(withObservationTracking([&] { (void)state().dashboard(); },
                                                 [&] {
                                                     // The change handler only posts. The read then
                                                     // happens in a later step of the loop, where it
                                                     // finds the new totals, and watch() registers again
                                                     // for the next change.
                                                     boost::asio::post(io(), [&] {
                                                         published.push_back(state().dashboard());
                                                         watch();
                                                     });
                                                 }));
    };
    onMain(watch);
    runBounded(io(), dashboards().loadDashboard());
    // An empty step that settles the loop, so that a read posted by the last change has run before
    // the publications are counted.
    onMain([] {});
    ASSERT_EQ(published.size(), 2u);
    // The new chat is already among the 2 chats, which needs no transcript, while its two messages
    // are still missing.
    EXPECT_EQ(published[0],
              (DashboardStats{.projects = 1, .chats = 2, .activeChats = 2, .messages = 1, .activeDays = 1}));
    // 1 cached message and 2 from the new chat's transcript.
    EXPECT_EQ(published[1].messages, 3);
}

// A start-up task that failed before its read hands the totals back to a read of their own.
TEST_F(DashboardTest, HeldTotalsReleasedWithoutTheLoadsReadAreReadAsAVisitReadsThem) {
    saveChat("live", SessionStatus::awaitingInput, {messageAt(secondsInto(berlinToday, 60))});
    makeRig();
    // The hold is placed on the loop before the release, as a start-up load would have left it.
    onMain([&] { dashboards().holdTotalsForStartupLoad(); });
    // Passing no totals makes the release read them itself. The cache is empty here, so the one
    // message expected below shows that the transcript was read.
    runBounded(io(), dashboards().releaseStartupTotals(std::nullopt));
    EXPECT_EQ(dashboard(),
              (DashboardStats{.projects = 1, .chats = 1, .activeChats = 1, .messages = 1, .activeDays = 1}));
    EXPECT_FALSE(dashboards().totalsHeldForStartupLoad());
}

// Counts are summed over this Mac and its connected peers, but active days take the maximum, since
// the same day may be active on several Macs.
TEST_F(DashboardTest, MeshTotalsAddConnectedMacsAndKeepTheLargestActiveDays) {
    makeRig();
    const auto peer = [](const char* id, bool connected, std::optional<DashboardStats> counts) {
        PeerPresence p;
        p.deviceID = id;
        p.connected = connected;
        // Without counts the peer's dashboard stays unset, which is a different input from a
        // dashboard full of zeros.
        if (counts) p.dashboard = DashboardSnapshot{*counts, std::nullopt};
        return p;
    };
    const DashboardStats mine{
        .projects = 2, .chats = 4, .activeChats = 1, .messages = 30, .activeDays = 4, .tokens = 1000};
    // Its 3 active days lie below our 4 and the 5 of the next one above, so the cases cover both
    // outcomes of the maximum.
    const DashboardStats three{
        .projects = 1, .chats = 2, .activeChats = 2, .messages = 5, .activeDays = 3, .tokens = 10};
    const DashboardStats five{
        .projects = 3, .chats = 1, .activeChats = 0, .messages = 7, .activeDays = 5, .tokens = 200};
    struct Case {
        const char* name;
        std::vector<PeerPresence> peers;
        DashboardStats expected;
    };
    // For two connected Macs, messages are 30 + 5 + 7 = 42 and tokens 1000 + 10 + 200 = 1210,
    // while active days are the largest of 4, 3 and 5.
    const std::vector<Case> cases{
        {"alone", {}, mine},
        {"two connected Macs",
         {peer("a", true, three), peer("b", true, five)},
         {.projects = 6, .chats = 7, .activeChats = 3, .messages = 42, .activeDays = 5, .tokens = 1210}},
        {"a Mac without a dashboard adds nothing", {peer("a", true, std::nullopt)}, mine},
        {"a disconnected Mac adds nothing", {peer("b", false, five)}, mine},
        {"fewer days elsewhere keep ours",
         {peer("a", true, three)},
         {.projects = 3, .chats = 6, .activeChats = 3, .messages = 35, .activeDays = 4, .tokens = 1010}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both setters and the check share one step, so no other work on the loop can change the
        // state between them. Each case sets the peers anew, replacing those of the case before.
        onMain([&] {
            state().setDashboard(mine);
            state().setMeshPeers(c.peers);
            EXPECT_EQ(dashboards().meshDashboard(), c.expected);
        });
    }
}

} // namespace
} // namespace morvane
