// The home dashboard's totals as the store's own loads change them, on a real SQLite file and
// real transcript files: the project count after a load of the projects, and totals held for
// the start-up load of the chats. The dashboards alone are tested in `Dashboards/`.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <filesystem>

#include <boost/asio/post.hpp>

#include "AppStoreLiveChatFixture.h"
#include "Dashboards/DashboardDays.h"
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
};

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

// The window holds the totals before its home page first shows; the start-up load publishes
// them from its own read of the chats, which counts every stored chat as a visit's read does
// (an archived one, one of another project, one whose run the quit cut off, which still counts as
// active as the load brings it back waiting for the user).
TEST_F(AppStoreDashboardTest, HeldTotalsWaitForTheStartupLoadWhichPublishesThemFromItsRead) {
    saveChat("live", SessionStatus::awaitingInput, {messageAt(secondsInto(berlinToday, 60))});
    saveChat("cut off", SessionStatus::running, {messageAt(secondsInto(berlinToday, 120))});
    saveChat("archived", SessionStatus::finished, {messageAt(secondsInto(berlinYesterday, 60))}, true);
    Session elsewhere = saveChat("elsewhere", SessionStatus::idle, {});
    elsewhere.projectID = ProjectID("project-gone");
    database->saveSession(elsewhere);
    const DashboardStats expected{
        .projects = 1, .chats = 3, .activeChats = 3, .messages = 3, .activeDays = 2};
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

} // namespace
} // namespace morvane
