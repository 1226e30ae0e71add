// The automatic VM Monitor panel and the floating picture in picture, driven by a stand-in for
// the store's guest change stream over a real store whose chats were loaded from SQLite.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Panels/AutoVMMonitor.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"
#include "Theme/ThemePreferences.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// Hands out the lists it was given, then ends; counts the reconciliation's reads.
class ScriptedGuests final : public GuestChangeStream {
public:
    std::deque<std::vector<MacVMEntry>> changes;
    std::vector<MacVMEntry> now;
    int reads = 0;

    boost::asio::awaitable<std::optional<std::vector<MacVMEntry>>> nextChange() override {
        if (changes.empty()) co_return std::nullopt;
        std::vector<MacVMEntry> next = std::move(changes.front());
        changes.pop_front();
        co_return next;
    }
    boost::asio::awaitable<std::vector<MacVMEntry>> runningGuests() override {
        ++reads;
        co_return now;
    }
};

// Records what the passes asked the picture in picture to do.
class RecordingPiP final : public PictureInPicture {
public:
    std::optional<SessionID> shown;
    std::vector<SessionID> candidates;
    int shows = 0;
    int hides = 0;

    void show(const Session& session, const std::vector<Session>& offered) override {
        shown = session.id;
        candidates.clear();
        for (const Session& s : offered)
            candidates.push_back(s.id);
        ++shows;
    }
    void hide() override {
        shown.reset();
        candidates.clear();
        ++hides;
    }
};

MacVMEntry guestOf(const std::string& chat, bool linuxGuest = false) {
    MacVMEntry entry;
    entry.name =
        linuxGuest ? MacVMManager::linuxVMName(SessionID(chat)) : MacVMManager::vmName(SessionID(chat));
    entry.os = linuxGuest ? GuestOS::linux : GuestOS::macOS;
    return entry;
}

class AutoVMMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = makeQtLoopStore(dir.path, settings, database);
        Project web;
        web.id = ProjectID("web");
        web.name = "Web";
        web.rootPath = (dir.path / "web").string();
        web.defaultBranch = GitRef("main");
        std::filesystem::create_directories(web.rootPath);
        database->saveProject(web);
        double at = 100;
        for (const char* id : {"open", "other", "third", "gone"}) {
            Session s;
            s.id = SessionID(id);
            s.projectID = web.id;
            s.title = std::string("Chat ") + id;
            s.status = SessionStatus::awaitingInput;
            s.archived = std::string(id) == "gone";
            s.createdAt = s.updatedAt = Date::fromReferenceSeconds(at += 10);
            s.transcriptPath = transcriptLocation(dir.path / "sessions", s.id).string();
            SessionHeader header;
            header.sessionID = s.id;
            header.worktree = web.rootPath;
            header.createdAt = s.createdAt;
            TranscriptWriter(s.transcriptPath, header);
            database->saveSession(s);
        }
        runOnQtLoop(store->loadProjects());
        runOnQtLoop(store->loadSessions(true));
        settings.set(MacVMSettings::serviceEnabledKey, true);
        settings.set(MacVMSettings::autoOpenVMMonitorsKey, true);
        panels = std::make_unique<PanelLayoutStore>(settings);
        guests = std::make_shared<ScriptedGuests>();
        monitor = std::make_unique<AutoVMMonitor>(store, store->openChat(), settings, *panels, guests, pip,
                                                  selection);
    }
    void TearDown() override {
        monitor.reset();
        drainEvents();
    }

    void pass(std::vector<MacVMEntry> running) { runOnQtLoop(monitor->apply(std::move(running))); }
    // Waits for the passes that change handlers started.
    void settle(int before) {
        EXPECT_TRUE(processEventsUntil([&] { return monitor->passesFinished() > before; }));
        drainEvents();
    }
    void open(const char* id) {
        store->setOpenSessionID(SessionID(id));
        const int before = monitor->passesFinished();
        monitor->openSessionChanged();
        settle(before);
    }

    TempDir dir{"auto-vm-monitor"};
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    std::unique_ptr<PanelLayoutStore> panels;
    std::shared_ptr<ScriptedGuests> guests;
    RecordingPiP pip;
    PiPSelection selection;
    std::unique_ptr<AutoVMMonitor> monitor;
};

TEST_F(AutoVMMonitorTest, ThePanelFollowsTheOpenChatsGuestAndThePictureInPictureAnotherChats) {
    open("open");
    // Nothing runs: hidden, nothing offered, no panel.
    pass({});
    EXPECT_FALSE(pip.shown);
    EXPECT_TRUE(monitor->pictureInPictureVMCandidates().empty());
    EXPECT_FALSE(panels->hasVMMonitor());

    // Only the open chat's guest: the panel shows it, nothing floats.
    pass({guestOf("open")});
    EXPECT_TRUE(monitor->openSessionHasVM());
    EXPECT_TRUE(panels->hasVMMonitor());
    EXPECT_TRUE(panels->autoVMMonitorID());
    EXPECT_FALSE(pip.shown);

    // Another chat's Linux guest besides: it floats, the panel stays.
    pass({guestOf("open"), guestOf("other", true)});
    EXPECT_TRUE(panels->hasVMMonitor());
    EXPECT_EQ(pip.shown, SessionID("other"));
    EXPECT_EQ(pip.candidates, std::vector<SessionID>{SessionID("other")});

    // Opening the floating chat hides the picture in picture at once.
    store->setOpenSessionID(SessionID("other"));
    const int hides = pip.hides;
    const int before = monitor->passesFinished();
    monitor->openSessionChanged();
    EXPECT_GT(pip.hides, hides) << "hidden before the pass that follows";
    settle(before);
    // The pass moves it to the chat whose guest now belongs to no panel.
    EXPECT_EQ(pip.shown, SessionID("open"));
    EXPECT_TRUE(panels->hasVMMonitor()) << "the other chat's guest runs";

    // Everything stops: hidden, and the revealed panel goes.
    pass({});
    EXPECT_FALSE(pip.shown);
    EXPECT_FALSE(panels->hasVMMonitor());
}

TEST_F(AutoVMMonitorTest, ArchivedChatsAndUnknownGuestsNeverFloat) {
    open("open");
    pass({guestOf("gone"), MacVMEntry{.name = "someone-elses-guest"}});
    EXPECT_FALSE(pip.shown);
    EXPECT_TRUE(monitor->pictureInPictureVMCandidates().empty());
    EXPECT_FALSE(panels->hasVMMonitor());
}

TEST_F(AutoVMMonitorTest, SettingsDecideBothViews) {
    open("open");
    pass({guestOf("open"), guestOf("other")});
    ASSERT_EQ(pip.shown, SessionID("other"));
    ASSERT_TRUE(panels->hasVMMonitor());

    // Picture in picture off: the pass that the settings change runs hides it.
    settings.set(MacVMSettings::pictureInPictureVMMonitorsKey, false);
    int before = monitor->passesFinished();
    monitor->settingsChanged();
    settle(before);
    EXPECT_FALSE(pip.shown);
    EXPECT_TRUE(panels->hasVMMonitor());

    // Auto-open off: the revealed panel goes.
    settings.set(MacVMSettings::pictureInPictureVMMonitorsKey, true);
    settings.set(MacVMSettings::autoOpenVMMonitorsKey, false);
    before = monitor->passesFinished();
    monitor->settingsChanged();
    settle(before);
    EXPECT_FALSE(panels->hasVMMonitor());
    EXPECT_EQ(pip.shown, SessionID("other"));

    // Both guest services off: neither view.
    settings.set(MacVMSettings::autoOpenVMMonitorsKey, true);
    settings.set(MacVMSettings::serviceEnabledKey, false);
    before = monitor->passesFinished();
    monitor->settingsChanged();
    settle(before);
    EXPECT_FALSE(pip.shown);
    EXPECT_FALSE(panels->hasVMMonitor());
}

TEST_F(AutoVMMonitorTest, TheUsersPickFloatsUntilItsGuestStops) {
    open("open");
    pass({guestOf("other"), guestOf("third")});
    // The most recently updated first.
    EXPECT_EQ(pip.shown, SessionID("third"));
    EXPECT_EQ(pip.candidates, (std::vector<SessionID>{SessionID("third"), SessionID("other")}));

    int before = monitor->passesFinished();
    selection.setFeatured(SessionID("other"));
    settle(before);
    EXPECT_EQ(pip.shown, SessionID("other"));
    EXPECT_EQ(pip.candidates.front(), SessionID("other"));

    // The pick's guest stops: the mark goes and the next eligible chat floats.
    pass({guestOf("third")});
    EXPECT_FALSE(selection.featured());
    EXPECT_EQ(pip.shown, SessionID("third"));
}

TEST_F(AutoVMMonitorTest, AClosedPanelStaysClosedUntilTheDismissalIsCleared) {
    open("open");
    pass({guestOf("open")});
    ASSERT_TRUE(panels->autoVMMonitorID());
    // The user closes it.
    panels->remove(*panels->autoVMMonitorID());
    ASSERT_TRUE(panels->vmMonitorDismissed());
    pass({guestOf("open")});
    EXPECT_FALSE(panels->hasVMMonitor()) << "revealed again against the user's close";

    // The guest stops (which clears the dismissal) and starts again: revealed.
    pass({});
    pass({guestOf("open")});
    EXPECT_TRUE(panels->hasVMMonitor());

    // Closed again; opening another chat and coming back reveals it.
    panels->remove(*panels->autoVMMonitorID());
    pass({guestOf("open")});
    EXPECT_FALSE(panels->hasVMMonitor());
    open("other");
    open("open");
    EXPECT_TRUE(panels->hasVMMonitor());
}

TEST_F(AutoVMMonitorTest, FollowsTheChangeStreamInOrderAndReconcilesOnTheClock) {
    open("open");
    guests->changes = {{guestOf("other")}, {guestOf("other"), guestOf("open")}, {guestOf("open")}};
    guests->now = {guestOf("third")};
    const int before = monitor->passesFinished();
    auto clock = MonotonicClock::steady(store->engineExecutor());
    monitor->start(clock, 20'000'000);
    // Three passes from the stream, then the reconciliation's read of what runs now.
    ASSERT_TRUE(
        processEventsUntil([&] { return guests->reads > 0 && monitor->passesFinished() >= before + 4; }));
    drainEvents();
    EXPECT_EQ(monitor->lastKnownRunningVMs(), std::vector<MacVMEntry>{guestOf("third")});
    EXPECT_EQ(pip.shown, SessionID("third"));
    EXPECT_FALSE(panels->hasVMMonitor());
    // Gone, the monitor's tasks end with it.
    monitor.reset();
    const int reads = guests->reads;
    processEventsFor(std::chrono::milliseconds(80));
    EXPECT_LE(guests->reads, reads + 1);
}

// The views a person sees: the panel's screen and the floating window with its candidates.
} // namespace
} // namespace morvane
