// The home dashboard's totals and per-day series on a real SQLite file and real transcript
// files: what counts where, when the activity cache is reused and what is saved into it; and
// the totals across connected Macs.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <filesystem>

#include <boost/asio/post.hpp>

#include "AppStoreLiveChatFixture.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using DayMap = std::map<Date, std::int64_t>;

Date utcDate(const char* iso) {
    return *Date::parseISO8601(iso);
}

// In Berlin (UTC+1 in March) the 14th starts at 23:00 UTC on the 13th.
const Date yesterday = utcDate("2026-03-13T23:00:00Z");
const Date today = utcDate("2026-03-14T23:00:00Z");

Date later(Date day, double seconds) {
    return Date::fromUnixSeconds(day.secondsSince1970() + seconds);
}

AgentEvent at(Date when, AgentEvent::Kind kind) {
    AgentEvent e;
    e.at = when;
    e.kind = std::move(kind);
    return e;
}
AgentEvent userTextAt(Date when) {
    return at(when, kind::UserText{{"u", "Go on"}});
}
AgentEvent usageAt(Date when, std::int64_t input, std::int64_t output) {
    Usage u;
    u.inputTokens = input;
    u.outputTokens = output;
    return at(when, kind::Usage{u});
}

class AppStoreDashboardTest : public StoredChatsTest {
protected:
    std::shared_ptr<AppStore> makeStore() {
        AppStore::Arguments arguments = storeArguments();
        arguments.calendar = date::locate_zone("Europe/Berlin");
        return AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    }

    // A stored chat whose transcript holds `events` after its header.
    Session saveChat(std::string id, SessionStatus status, std::vector<AgentEvent> events,
                     bool archived = false) {
        Session s = writtenChat(id, status, [&](TranscriptWriter& writer, const SessionID& chat) {
            for (AgentEvent& e : events) {
                e.sessionID = chat;
                writer.append(e);
            }
        });
        s.archived = archived;
        database->saveSession(s);
        return s;
    }

    void loadDashboard() {
        if (!store) store = makeStore();
        runBounded(io, store->dashboards().loadDashboard());
    }
    DashboardStats dashboard() {
        DashboardStats stats;
        onMain([&] { stats = store->dashboard(); });
        return stats;
    }
    DayMap activityByDay() {
        DayMap days;
        onMain([&] { days = store->dashboards().activityByDay(); });
        return days;
    }
    DayMap tokensByDay() {
        DayMap days;
        onMain([&] { days = store->dashboards().tokensByDay(); });
        return days;
    }
};

TEST_F(AppStoreDashboardTest, CountsEveryChatsMessagesAndTokensByDayAndOnlyLiveChatsAsChats) {
    // Three messages yesterday and two today, usage of 100 and of 0 tokens today.
    const Session busy = saveChat("busy", SessionStatus::awaitingInput,
                                  {userTextAt(later(yesterday, 3600)), userTextAt(later(yesterday, 7200)),
                                   userTextAt(later(yesterday, 9000)), userTextAt(later(today, 3600)),
                                   usageAt(later(today, 3700), 60, 40), userTextAt(later(today, 4000)),
                                   usageAt(later(today, 4100), 0, 0)});
    // Archived: counts in the activity, not as a chat.
    saveChat("archived", SessionStatus::running,
             {userTextAt(later(today, 600)), usageAt(later(today, 700), 5, 5)}, true);
    struct StatusCase {
        const char* id;
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
    };
    // Only a chat with a turn under way counts as active ("busy", waiting on its question, among
    // them): one done with its turn, one with none yet and one that ended do not.
    for (const StatusCase& c :
         {StatusCase{"idle", SessionStatus::idle, std::nullopt},
          {"provisioning", SessionStatus::provisioning, std::nullopt},
          {"approval", SessionStatus::awaitingApproval, std::nullopt},
          {"background", SessionStatus::awaitingInput, TurnDisposition::waitingBackground},
          {"done", SessionStatus::awaitingInput, TurnDisposition::completed},
          {"finished", SessionStatus::finished, std::nullopt},
          {"interrupted", SessionStatus::interrupted, std::nullopt},
          {"error", SessionStatus::error, std::nullopt}}) {
        Session chat = saveChat(c.id, c.status, {});
        chat.lastTurnDisposition = c.disposition;
        database->saveSession(chat);
    }
    Project second = project;
    second.id = ProjectID("project-2");
    second.name = "Docs";
    database->saveProject(second);

    loadDashboard();
    EXPECT_EQ(
        dashboard(),
        (DashboardStats{
            .projects = 2, .chats = 9, .activeChats = 4, .messages = 6, .activeDays = 2, .tokens = 110}));
    EXPECT_EQ(activityByDay(), (DayMap{{yesterday, 3}, {today, 3}}));
    EXPECT_EQ(tokensByDay(), (DayMap{{today, 110}}));

    // Every chat was read and its counts saved under its version.
    const auto cache = database->loadActivityCache();
    EXPECT_EQ(cache.size(), 10u);
    ASSERT_TRUE(cache.contains(busy.id));
    EXPECT_EQ(cache.at(busy.id), (ActivityCacheEntry{.lastSeq = busy.lastSeq,
                                                     .revertEpoch = 0,
                                                     .messageCount = 5,
                                                     .activityByDay = {{yesterday, 3}, {today, 2}},
                                                     .tokenCount = 100,
                                                     .tokensByDay = {{today, 100}}}));
    EXPECT_EQ(cache.at(SessionID("idle")), (ActivityCacheEntry{.lastSeq = 0}));
}

TEST_F(AppStoreDashboardTest, TheProjectCountFollowsAProjectAddedOrRemovedWithoutANewVisit) {
    loadDashboard();
    ASSERT_EQ(dashboard().projects, 1);
    Project second = project;
    second.id = ProjectID("project-2");
    second.name = "Docs";
    database->saveProject(second);
    runBounded(io, store->loadProjects());
    EXPECT_EQ(dashboard().projects, 2) << "a project added";
    database->deleteProject(second.id);
    runBounded(io, store->loadProjects());
    EXPECT_EQ(dashboard().projects, 1) << "a project removed";
}

TEST_F(AppStoreDashboardTest, ACurrentCacheEntryIsUsedWithoutItsTranscriptAndAStaleOneIsReplaced) {
    Session current = saveChat("current", SessionStatus::idle, {userTextAt(later(today, 60))});
    Session reverted = saveChat("reverted", SessionStatus::idle,
                                {userTextAt(later(today, 60)), userTextAt(later(today, 120))});
    // The cache says something the transcripts do not, so that its use shows.
    database->saveActivityCache(current.id, ActivityCacheEntry{.lastSeq = current.lastSeq,
                                                               .messageCount = 40,
                                                               .activityByDay = {{yesterday, 40}},
                                                               .tokenCount = 7,
                                                               .tokensByDay = {{yesterday, 7}}});
    // Same last event reached again after a revert: the entry is of the old history.
    reverted.revertEpoch = 1;
    database->saveSession(reverted);
    database->saveActivityCache(reverted.id, ActivityCacheEntry{.lastSeq = reverted.lastSeq,
                                                                .revertEpoch = 0,
                                                                .messageCount = 90,
                                                                .activityByDay = {{yesterday, 90}}});
    fs::remove(current.transcriptPath);

    loadDashboard();
    EXPECT_EQ(dashboard().messages, 42);
    EXPECT_EQ(dashboard().tokens, 7);
    EXPECT_EQ(dashboard().activeDays, 2);
    EXPECT_EQ(activityByDay(), (DayMap{{yesterday, 40}, {today, 2}}));
    const auto cache = database->loadActivityCache();
    EXPECT_EQ(cache.at(current.id).messageCount, 40);
    EXPECT_EQ(cache.at(reverted.id), (ActivityCacheEntry{.lastSeq = reverted.lastSeq,
                                                         .revertEpoch = 1,
                                                         .messageCount = 2,
                                                         .activityByDay = {{today, 2}}}));

    // With every entry current, no transcript is needed at all.
    fs::remove(reverted.transcriptPath);
    runBounded(io, store->dashboards().loadDashboard());
    EXPECT_EQ(dashboard().messages, 42);
    EXPECT_EQ(database->loadActivityCache().at(reverted.id).messageCount, 2);
}

TEST_F(AppStoreDashboardTest, AnUnreadableTranscriptAddsNothingIsNotCachedAndCountsOnceReadable) {
    const Session lost = saveChat("lost", SessionStatus::idle,
                                  {userTextAt(later(today, 60)), usageAt(later(today, 61), 10, 0)});
    const fs::path aside = lost.transcriptPath + ".aside";
    fs::rename(lost.transcriptPath, aside);
    loadDashboard();
    EXPECT_EQ(dashboard(), (DashboardStats{.projects = 1, .chats = 1, .activeChats = 0}));
    EXPECT_TRUE(activityByDay().empty());
    EXPECT_FALSE(database->loadActivityCache().contains(lost.id));

    // Back in place, the next load reads it.
    fs::rename(aside, lost.transcriptPath);
    loadDashboard();
    EXPECT_EQ(dashboard().messages, 1);
    EXPECT_EQ(dashboard().tokens, 10);
    EXPECT_EQ(database->loadActivityCache().at(lost.id).messageCount, 1);
}

TEST_F(AppStoreDashboardTest, ChatsWithoutACurrentEntryAreLeftOutOfTheFirstPublicationOnly) {
    saveChat("cached", SessionStatus::idle, {userTextAt(later(today, 60))});
    loadDashboard();
    saveChat("new", SessionStatus::idle, {userTextAt(later(today, 120)), userTextAt(later(today, 180))});

    // Each publication of the totals, as an observer of the store sees it.
    std::vector<DashboardStats> published;
    std::function<void()> watch;
    std::vector<ObservationToken> tokens;
    watch = [&] {
        tokens.push_back(withObservationTracking([&] { (void)store->dashboard(); },
                                                 [&] {
                                                     boost::asio::post(io, [&] {
                                                         published.push_back(store->dashboard());
                                                         watch();
                                                     });
                                                 }));
    };
    onMain(watch);
    runBounded(io, store->dashboards().loadDashboard());
    onMain([] {});
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0],
              (DashboardStats{.projects = 1, .chats = 2, .activeChats = 0, .messages = 1, .activeDays = 1}));
    EXPECT_EQ(published[1].messages, 3);
}

// The window holds the totals before its home page first shows; the start-up load publishes
// them from its own read of the chats, which counts every stored chat as a visit's read does
// (an archived one, one of another project, one whose run the quit cut off).
TEST_F(AppStoreDashboardTest, HeldTotalsWaitForTheStartupLoadWhichPublishesThemFromItsRead) {
    saveChat("live", SessionStatus::awaitingInput, {userTextAt(later(today, 60))});
    saveChat("cut off", SessionStatus::running, {userTextAt(later(today, 120))});
    saveChat("archived", SessionStatus::finished, {userTextAt(later(yesterday, 60))}, true);
    Session elsewhere = saveChat("elsewhere", SessionStatus::idle, {});
    elsewhere.projectID = ProjectID("project-gone");
    database->saveSession(elsewhere);
    const DashboardStats expected{
        .projects = 1, .chats = 3, .activeChats = 2, .messages = 3, .activeDays = 2};
    // Every count cached by a first visit: the totals are then published once, and that once is
    // what each case waits for.
    loadDashboard();
    ASSERT_EQ(dashboard(), expected);

    struct Case {
        const char* name;
        bool held;
        bool startupLoad;
        bool publishes;
    };
    for (const Case c :
         {Case{"held, start-up load", true, true, true}, Case{"held, a later reload", true, false, false},
          Case{"not held, start-up load", false, true, false}}) {
        SCOPED_TRACE(c.name);
        store = makeStore();
        auto published = std::make_shared<OneShotEvent>();
        ObservationToken token;
        onMain([&] {
            if (c.held) store->dashboards().holdTotalsForStartupLoad();
            token =
                withObservationTracking([&] { (void)store->dashboard(); }, [published] { published->set(); });
        });
        if (c.held) {
            runBounded(io, store->dashboards().loadDashboard());
            EXPECT_FALSE(published->isSet()) << "a visit read the chats while they were held";
        }
        // Without the projects loaded the load opens no chat (this fixture gives them no agent);
        // its read still holds every stored chat.
        runBounded(io, store->loadSessions(c.startupLoad));
        if (!c.publishes) {
            EXPECT_FALSE(published->isSet()) << "a load that was not the held start-up one published";
            continue;
        }
        runBounded(io, published->wait());
        EXPECT_EQ(dashboard(), expected);
        EXPECT_FALSE(store->dashboards().totalsHeldForStartupLoad());
        // Released, a visit reads for itself again.
        saveChat("new", SessionStatus::idle, {});
        loadDashboard();
        EXPECT_EQ(dashboard().chats, 4);
    }
}

// A start-up task that failed before its read hands the totals back to a read of their own.
TEST_F(AppStoreDashboardTest, HeldTotalsReleasedWithoutTheLoadsReadAreReadAsAVisitReadsThem) {
    saveChat("live", SessionStatus::awaitingInput, {userTextAt(later(today, 60))});
    store = makeStore();
    onMain([&] { store->dashboards().holdTotalsForStartupLoad(); });
    runBounded(io, store->dashboards().releaseStartupTotals(std::nullopt));
    EXPECT_EQ(dashboard(),
              (DashboardStats{.projects = 1, .chats = 1, .activeChats = 1, .messages = 1, .activeDays = 1}));
    EXPECT_FALSE(store->dashboards().totalsHeldForStartupLoad());
}

TEST_F(AppStoreDashboardTest, MeshTotalsAddConnectedMacsAndKeepTheLargestActiveDays) {
    store = makeStore();
    const auto peer = [](const char* id, bool connected, std::optional<DashboardStats> counts) {
        PeerPresence p;
        p.deviceID = id;
        p.connected = connected;
        if (counts) p.dashboard = DashboardSnapshot{*counts, std::nullopt};
        return p;
    };
    const DashboardStats mine{
        .projects = 2, .chats = 4, .activeChats = 1, .messages = 30, .activeDays = 4, .tokens = 1000};
    const DashboardStats three{
        .projects = 1, .chats = 2, .activeChats = 2, .messages = 5, .activeDays = 3, .tokens = 10};
    const DashboardStats five{
        .projects = 3, .chats = 1, .activeChats = 0, .messages = 7, .activeDays = 5, .tokens = 200};
    struct Case {
        const char* name;
        std::vector<PeerPresence> peers;
        DashboardStats expected;
    };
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
        onMain([&] {
            store->setDashboard(mine);
            store->setMeshPeers(c.peers);
            EXPECT_EQ(store->dashboards().meshDashboard(), c.expected);
        });
    }
}

} // namespace
} // namespace morvane
