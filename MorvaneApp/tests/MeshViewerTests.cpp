/*
 * Drives the mesh viewer window over a store built in a temporary folder and checks what a user
 * would read there, from the summary badges down to the event log. Data enters by three routes:
 * state set on the store, rows written straight to the metadata database, and events recorded in
 * the diagnostics log. New database rows show up once a refresh has finished, while changed peers,
 * inbound connections and log events show after the pending Qt events have run. The window belongs
 * to one shared controller, so a test has to open it, through open() or pictures(), before the
 * helpers can look up widgets by object name. The event log tests build on the same fixture
 * through a subclass.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MeshViewer/MeshActivitySections.h"
#include "MeshViewer/MeshEventLogPane.h"
#include "MeshViewer/MeshHostsSection.h"
#include "MeshViewer/SpanfieldMeshViewerView.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"
#include "Views/SpanfieldMeshViewerWindowController.h"
#include "Widgets/StatusChip.h"

namespace morvane {
namespace {

using testing::drainEvents;
using testing::processEventsUntil;
using testing::saveViewPNG;
using testing::ScopedAppearance;
using testing::TempDir;

// The test store's clock stands still here.
const Date meshViewerNow = Date::fromReferenceSeconds(800000000);
constexpr const char* meshViewerSelfID = "self-0000-workshop";
constexpr const char* meshViewerStudioID = "studio-0001-host";

PeerPresence meshViewerPeer(std::string id, std::string label, bool connected,
                            std::optional<SyncTransportHint> transport = std::nullopt) {
    PeerPresence peer;
    peer.deviceID = std::move(id);
    peer.label = std::move(label);
    peer.connected = connected;
    peer.transport = transport;
    return peer;
}

// seenAgo counts seconds back from the fixed clock, so a smaller number means seen later. Without
// a value lastSeenAt keeps its default.
PairedDevice meshViewerDevice(std::string id, std::string label, PeerKind kind,
                              std::optional<double> seenAgo) {
    PairedDevice device;
    device.deviceID = std::move(id);
    device.label = std::move(label);
    device.kind = std::move(kind);
    if (seenAgo) device.lastSeenAt = meshViewerNow.addingSeconds(-*seenAgo);
    return device;
}

// One host row as the user reads it.
struct ShownHost {
    std::string name;
    std::string path;
    std::string presence; // the load text, or what stands in for a card
    // Lets EXPECT_EQ compare whole lists of rows, so a wrong order or an extra row fails as well
    // as a wrong text.
    bool operator==(const ShownHost&) const = default;
};
// GoogleTest finds this operator by argument lookup and prints the three texts when a comparison
// fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const ShownHost& h) {
    return out << "{" << h.name << ", " << h.path << ", " << h.presence << "}";
}

// Gives each test its own folder, settings, database and store. The viewer's controller is shared
// by the whole process, which is why the window has to be closed between tests.
class MeshViewerTest : public ::testing::Test {
protected:
    // The order matters: the Qt application must exist before any widget, and the old
    // XDG_DATA_HOME has to be read before it is overwritten. The variable already points into the
    // temporary folder when the settings and the store are made. makeQtLoopStore also fills in
    // database, which the tests later write to directly.
    void SetUp() override {
        testing::ensureQtApplication();
        std::filesystem::create_directories(folder.path / "store");
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
        settings = std::make_unique<JSONFileSettingsStore>(folder.path / "config" / "settings.json");
        store = testing::makeQtLoopStore(folder.path / "store", *settings, database);
        // This name appears as "Workshop (this computer)" in the first host row once the mesh
        // runs.
        store->remoteAccess().stateForTesting().setSyncHostName("Workshop");
    }
    // Runs before the fixture's members are destroyed, so the window goes while the store it shows
    // is still alive. Draining the events carries out the window's deferred deletion; otherwise
    // the shared controller could bring this test's window into the next one.
    void TearDown() override {
        closeViewer();
        drainEvents();
        // An empty optional means the variable was not set before the test, which is not the same
        // as set to an empty text, so it is removed again rather than set.
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // A running mesh with this computer and one linked computer with a card.
    void linkStudio() {
        store->remoteAccess().stateForTesting().setSyncRunning(true);
        store->remoteAccess().stateForTesting().setSyncHostID(std::string(meshViewerSelfID));
        store->remoteAccess().stateForTesting().setSyncActiveTransports(
            {SyncTransportHint::lan, SyncTransportHint::relay});
        PeerPresence studio = meshViewerPeer(meshViewerStudioID, "Studio", true, SyncTransportHint::lan);
        // The transfer ability sits on the peer, the other two abilities on the card. The row's
        // three capability badges therefore draw on both objects.
        studio.canReceiveSessionTransfer = true;
        store->setMeshPeers({studio});
        RunnerPresence card;
        card.hostName = "Studio";
        card.acceptsMeshDispatch = true;
        card.canCreateProjects = true;
        // Two sessions out of four slots give the load text "2/4" and a bar value of 0.5.
        card.activeSessionCount = 2;
        card.maxConcurrent = 4;
        // Three default projects are enough, because the tests look at their number alone: "3
        // project(s)".
        card.projects.resize(3);
        // 90 seconds before the fixed clock reads as "card updated 1 min, 30 sec ago".
        card.updatedAt = meshViewerNow.addingSeconds(-90);
        // The key has to be the peer's device ID, since that is what joins the card to the Studio
        // row. A peer without an entry here shows "no presence card".
        store->setRunnerPresenceByHost({{meshViewerStudioID, card}});
    }
    // Writes to the database behind the store's back, so an open viewer learns of the record at
    // its next refresh. ago is in seconds: 300 is shown as "parked 5 min ago".
    void park(const std::string& id, std::optional<std::string> model, double ago) {
        MeshDispatchRecord record;
        record.id = id;
        // No test saves a project with this ID, so the row falls back to "Unknown project".
        record.projectID = ProjectID("nowhere");
        record.message = "Write the release notes";
        record.model = std::move(model);
        record.createdAt = meshViewerNow.addingSeconds(-ago);
        database->enqueueMeshDispatch(record);
    }

    // What the application hands the viewer of the store.
    SpanfieldMeshViewerParts parts() const {
        return {store, store->remoteAccess(), store->runners(), store->meshDiagnosticsReport()};
    }

    // Waits until the view has finished at least one refresh, so rows written to the database
    // beforehand are on screen on return. The counter starts from zero in a new view; with a
    // viewer already open the condition holds at once. The returned reference is good until
    // closeViewer().
    QWidget& open() {
        SpanfieldMeshViewerWindowController::shared().open(parts());
        QWidget* window = SpanfieldMeshViewerWindowController::shared().window();
        EXPECT_TRUE(window);
        // The first refresh runs as the window comes on screen.
        EXPECT_TRUE(processEventsUntil([&] { return view().refreshesFinished() > 0; }));
        drainEvents();
        return *window;
    }
    static QWidget& window() { return *SpanfieldMeshViewerWindowController::shared().window(); }
    static SpanfieldMeshViewerView& view() {
        return *window().findChild<SpanfieldMeshViewerView*>("SpanfieldMeshViewerView");
    }
    // The counter is read before the request, so a refresh that ends quickly is still noticed.
    static void refresh() {
        const auto before = view().refreshesFinished();
        view().refreshNow();
        EXPECT_TRUE(processEventsUntil([&] { return view().refreshesFinished() > before; }));
        drainEvents();
    }
    // As the user closes it: the window deletes itself once the loop takes its deferred deletion.
    static void closeViewer() {
        testing::closeWindowAsUser(SpanfieldMeshViewerWindowController::shared().window());
    }
    // Tests read window() straight after this call without calling open() themselves, so it has to
    // leave a viewer on screen. The state to be shown must be set up before the call.
    void pictures(const std::string& name) {
        testing::saveViewPNGsInBothAppearances(
            closeViewer, [this]() -> QWidget& { return open(); }, "MeshViewer/" + name);
    }

    // Takes direct children alone, so chips nested deeper in the row are left out. The order is
    // that of the row's children, and several tests pick a chip by its position.
    static std::vector<std::string> chips() {
        std::vector<std::string> shown;
        QWidget* row = window().findChild<QWidget*>("MeshHealthSummaryRow");
        for (StatusChip* chip : row->findChildren<StatusChip*>(Qt::FindDirectChildrenOnly))
            shown.push_back(chip->text().toStdString());
        return shown;
    }
    // Gives an empty text for a null parent, a missing label and an empty label alike. An expected
    // "" therefore does not prove that the label exists.
    static std::string text(QWidget* within, const char* name) {
        auto* label = within ? within->findChild<QLabel*>(name) : nullptr;
        return label ? label->text().toStdString() : "";
    }
    // A row with a card has a load text such as "2/4". Where that is missing or empty, the text
    // that stands in for the card is taken, such as "no presence card" or "offline".
    static std::vector<ShownHost> hosts() {
        std::vector<ShownHost> shown;
        auto* section = window().findChild<QWidget*>("MeshHostsSection");
        for (MeshHostRow* row :
             section->findChildren<MeshHostRow*>("MeshHostRow", Qt::FindDirectChildrenOnly)) {
            std::string presence = text(row, "loadText");
            if (presence.empty()) presence = text(row, "presenceState");
            shown.push_back({text(row, "hostName"), text(row, "hostPath"), presence});
        }
        return shown;
    }
    // Looks rows up by device ID because labels can clash, as "Attic" and "attic" do below. A null
    // result is how a test proves that a device was folded away.
    static MeshHostRow* hostRow(const std::string& id) {
        for (MeshHostRow* row : window().findChildren<MeshHostRow*>("MeshHostRow"))
            if (row->property("hostID").toString().toStdString() == id) return row;
        return nullptr;
    }
    static QWidget* section(const char* name) { return window().findChild<QWidget*>(name); }
    // Reads the named labels of each row in the order asked for. Rows with a "transferState" chip
    // get its text as an extra last column, so transfer rows hold one text more than labels while
    // parked rows do not. A missing section gives an empty list.
    static std::vector<std::vector<std::string>> sectionRows(const char* sectionName, const char* rowName,
                                                             std::vector<const char*> labels) {
        std::vector<std::vector<std::string>> rows;
        QWidget* within = section(sectionName);
        if (!within) return rows;
        for (QWidget* row : within->findChildren<QWidget*>(rowName)) {
            std::vector<std::string> texts;
            for (const char* name : labels)
                texts.push_back(text(row, name));
            if (auto* state = row->findChild<StatusChip*>("transferState"))
                texts.push_back(state->text().toStdString());
            rows.push_back(texts);
        }
        return rows;
    }

    // Members are destroyed in reverse order: first the store, then the database and the settings
    // it was made with, and last the folder their files lie in. Moving this field down would break
    // that.
    TempDir folder{"morvane-mesh-viewer"};
    std::optional<std::string> savedDataHome;
    std::unique_ptr<JSONFileSettingsStore> settings;
    // The same database the store works on. Writing through it skips the store, so projects and
    // sessions need an explicit load and viewer rows need a refresh.
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
};

TEST_F(MeshViewerTest, NoMeshShowsTheOffBadgesAndNoSections) {
    pictures("no-mesh");
    EXPECT_EQ(window().windowTitle(), "Spanfield Mesh Viewer");
    EXPECT_EQ(window().size(), QSize(760, 700));
    EXPECT_EQ(window().minimumSize(), QSize(560, 480));
    EXPECT_EQ(chips(), (std::vector<std::string>{"Mesh off", "Peers 0/0"}));
    auto* row = section("MeshHealthSummaryRow");
    const auto badges = row->findChildren<StatusChip*>(Qt::FindDirectChildrenOnly);
    EXPECT_EQ(badges.at(0)->tint(), badges.at(1)->tint()) << "both in the secondary colour";
    EXPECT_EQ(text(section("MeshHostsSection"), "emptyHosts"),
              "No mesh hosts known yet \u2014 is Spanfield on and a device paired?");
    // findChild also finds hidden widgets, so a null result here means the section is not in the
    // window at all.
    EXPECT_FALSE(section("SpanfieldSessionsSection"));
    EXPECT_FALSE(section("ParkedDispatchSection"));
    EXPECT_FALSE(section("ActiveTransfersSection"));
    EXPECT_EQ(text(section("MeshEventLogPane"), "emptyEvents"), "No mesh events yet.");
}

TEST_F(MeshViewerTest, OneWindowKeptUntilClosedThenBuiltAfreshAndItsPollingStops) {
    auto& viewer = SpanfieldMeshViewerWindowController::shared();
    park("p-1", std::nullopt, 30);
    // The address is kept to show below that a second open() gives the same window and not an
    // equal looking one.
    QWidget* first = &open();
    EXPECT_EQ(view().queued().size(), 1u);
    viewer.open(parts());
    EXPECT_EQ(viewer.window(), first) << "a second open only brings it forward";
    EXPECT_EQ(view().queued().size(), 1u);

    // A QPointer turns null when its object is destroyed, so it can be tested after the window is
    // gone, where a plain pointer would dangle.
    QPointer<SpanfieldMeshViewerView> closed(&view());
    closeViewer();
    EXPECT_EQ(viewer.window(), nullptr);
    EXPECT_FALSE(closed) << "the view, and with it its refresh loop, goes with the window";

    // A new window starts with empty lists and fills them on its first refresh, at once.
    viewer.open(parts());
    // Checked before the test lets the event loop run again, so the record still in the database
    // has not been loaded yet.
    EXPECT_TRUE(view().queued().empty());
    EXPECT_TRUE(processEventsUntil([&] { return view().refreshesFinished() > 0; }));
    EXPECT_EQ(view().queued().size(), 1u);
}

TEST_F(MeshViewerTest, RefreshesEveryTwoSecondsWhileShown) {
    open();
    // The record is parked after the first refresh and nobody calls refresh() here, so polling
    // alone can bring it in. The four second limit leaves room for two intervals.
    const auto after = view().refreshesFinished();
    park("p-late", std::nullopt, 0);
    EXPECT_TRUE(
        processEventsUntil([&] { return view().refreshesFinished() > after; }, std::chrono::seconds(4)));
    drainEvents();
    EXPECT_EQ(view().queued().size(), 1u);
    EXPECT_TRUE(section("ParkedDispatchSection"));
}

TEST_F(MeshViewerTest, OneLinkedComputerWithItsPathLoadAndCapabilities) {
    linkStudio();
    pictures("one-linked-computer");
    // The last chip lists both active transports of the mesh, while Studio's own row names just
    // the LAN path it uses.
    EXPECT_EQ(chips(), (std::vector<std::string>{"Mesh on", "Peers 1/1", "Direct (LAN) \u00B7 Relay"}));
    EXPECT_EQ(hosts(), (std::vector<ShownHost>{{"Workshop (this computer)", "", "no presence card"},
                                               {"Studio", "via Direct (LAN)", "2/4"}}));
    MeshHostRow* studio = hostRow(meshViewerStudioID);
    ASSERT_TRUE(studio);
    EXPECT_EQ(text(studio, "projectCount"), "3 project(s)");
    EXPECT_EQ(text(studio, "cardUpdated"), "card updated 1 min, 30 sec ago");
    std::vector<std::string> badges;
    // The texts are read from the badges' tooltips, in child order.
    for (QLabel* badge : studio->findChild<QWidget*>("capabilityBadges")->findChildren<QLabel*>())
        badges.push_back(badge->toolTip().toStdString());
    EXPECT_EQ(badges, (std::vector<std::string>{"Accepts Spanfield-dispatched chats",
                                                "Can receive session transfers (a rebalance destination)",
                                                "Can clone a repo at dispatch time"}));
    auto* bar = studio->findChild<MeshLoadBar*>("loadBar");
    ASSERT_TRUE(bar);
    EXPECT_DOUBLE_EQ(bar->value(), 0.5);

    // The section follows the store without a refresh: the link drops.
    store->setMeshPeers({meshViewerPeer(meshViewerStudioID, "Studio", false, SyncTransportHint::lan)});
    drainEvents();
    EXPECT_EQ(chips().at(1), "Peers 0/1");
    EXPECT_EQ(hosts().at(1).path, "via Direct (LAN)") << "the path stays while the link is down";
}

TEST_F(MeshViewerTest, StaleDuplicateOfALiveComputerIsFoldedAndAPhoneCountsWhileConnected) {
    linkStudio();
    // Labels are matched without outer spaces and without regard to case. "  studio " equals the
    // live Studio and is dropped. "Attic" and "attic" clash with each other: one was seen 7200
    // seconds ago, the other 60, so attic-2 is kept, along with its own spelling. The phone has no
    // rival and is listed after the computers.
    store->remoteAccess().stateForTesting().setPairedDevices({
        meshViewerDevice("studio-old-identity", "  studio ", PeerKind::mac(), 86400),
        meshViewerDevice("attic-1", "Attic", PeerKind::mac(), 7200),
        meshViewerDevice("phone-1", "Pocket", PeerKind::iphone(), std::nullopt),
        meshViewerDevice("attic-2", "attic", PeerKind::mac(), 60),
    });
    // The phone is no mesh peer; it counts as connected because its ID is in this list, which
    // gives it the path "inbound" and the "1 device(s)" chip.
    store->remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({"phone-1"});
    pictures("stale-duplicate-folded");
    EXPECT_EQ(hosts(), (std::vector<ShownHost>{{"Workshop (this computer)", "", "no presence card"},
                                               {"Studio", "via Direct (LAN)", "2/4"},
                                               {"attic", "", "no presence card"},
                                               {"Pocket", "inbound", "connected"}}));
    EXPECT_TRUE(hostRow("attic-2")) << "the later seen of the two stays, at the first one's place";
    EXPECT_FALSE(hostRow("studio-old-identity"));
    EXPECT_EQ(hostRow("attic-2")->findChild<QLabel*>("presenceState")->toolTip().toStdString(),
              meshNoPresenceCardTooltip);
    EXPECT_EQ(chips().at(2), "1 device(s)");

    store->remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({});
    drainEvents();
    // The phone stays paired, so its row remains; only the path and the state text change.
    EXPECT_EQ(hosts().back(), (ShownHost{"Pocket", "", "offline"}));
    EXPECT_EQ(chips().size(), 3u) << "no phone badge once the phone is gone";
}

TEST_F(MeshViewerTest, RemovingAParkedDispatchHidesItsSectionAndBadgeRightAway) {
    linkStudio();
    park("p-1", std::string("claude-opus"), 300);
    pictures("parked-dispatch");
    EXPECT_EQ(chips().back(), "1 parked");
    EXPECT_EQ(
        sectionRows("ParkedDispatchSection", "parkedDispatchRow",
                    {"parkedProject", "parkedModel", "parkedAge"}),
        (std::vector<std::vector<std::string>>{{"Unknown project", "claude-opus", "parked 5 min ago"}}));

    auto* remove = section("ParkedDispatchSection")->findChild<QToolButton*>("removeParked:p-1");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->toolTip(), "Remove this parked chat from the queue \u2014 it won't be dispatched.");
    // section() returns a plain QWidget, and the cast gives access to remove() and removing().
    auto* parked = static_cast<ParkedDispatchSection*>(section("ParkedDispatchSection"));
    // Taken before the click, so an unchanged count later shows that the removal itself hid the
    // section and not a refresh.
    const auto refreshes = view().refreshesFinished();
    remove->click();
    EXPECT_FALSE(remove->isEnabled()) << "one removal of a record at a time";
    // Called on the section directly, because a click on the disabled button would never get
    // there. This way the section's own guard against a double removal is what gets tested.
    parked->remove("p-1"); // a second press while the first is under way does nothing
    EXPECT_EQ(parked->removing().size(), 1u);
    // Both remove and parked point into the section, so neither may be used once this wait is
    // over.
    EXPECT_TRUE(processEventsUntil([&] { return !section("ParkedDispatchSection"); }));
    EXPECT_EQ(view().refreshesFinished(), refreshes) << "gone without waiting for the next refresh";
    EXPECT_EQ(chips(), (std::vector<std::string>{"Mesh on", "Peers 1/1", "Direct (LAN) \u00B7 Relay"}));
    // Each matching event adds one. A total of 1 shows that the second press was neither carried
    // out nor logged.
    int removals = 0;
    for (const MeshDiagnosticsEvent& event : store->meshDiagnostics()->events())
        removals += event.message == "parked dispatch removed by user";
    EXPECT_EQ(removals, 1);
    // The old window is closed first so that open() builds a new one under the light appearance.
    closeViewer();
    {
        ScopedAppearance light(false);
        saveViewPNG(open(), "MeshViewer/parked-dispatch-removed-light");
    }
}

TEST_F(MeshViewerTest, TransfersInFlightAndAChatIssuedHere) {
    linkStudio();
    Project web;
    web.id = ProjectID("web");
    web.name = "Web";
    web.rootPath = (folder.path / "web").string();
    web.defaultBranch = GitRef("main");
    std::filesystem::create_directories(web.rootPath);
    database->saveProject(web);
    Session chat;
    chat.id = SessionID("c0ffee00-aaaa-bbbb");
    chat.projectID = web.id;
    chat.title = "Fix the parser";
    chat.status = SessionStatus::awaitingInput;
    // Marks the chat as issued by another computer. The ID belongs to a known peer, so the row
    // says "issued from Studio".
    chat.spanfieldOriginDeviceID = std::string(meshViewerStudioID);
    chat.createdAt = chat.updatedAt = meshViewerNow.addingSeconds(-600);
    chat.transcriptPath = transcriptLocation(folder.path / "store" / "sessions", chat.id).string();
    SessionHeader header;
    header.sessionID = chat.id;
    header.worktree = web.rootPath;
    header.createdAt = chat.createdAt;
    // The writer is a temporary that lives for this statement alone. It runs before the session
    // naming its path is saved.
    TranscriptWriter(chat.transcriptPath, header);
    database->saveSession(chat);
    // The project and the chat were written straight to the database, so the store has to load
    // both before the viewer can show "Web" and the title. Each call runs the Qt loop until its
    // load is done.
    testing::runOnQtLoop(store->loadProjects());
    testing::runOnQtLoop(store->loadSessions(true));
    // The last attempt was 30 seconds ago and the row shows "cooldown 90s", so the whole wait is
    // 120 seconds.
    store->runners().stateForTesting().setSpanfieldRebalanceLastAttempt(
        {{chat.id, meshViewerNow.addingSeconds(-30)}});

    SessionTransferLock out;
    out.transferID = "t-out";
    out.sessionID = SessionID("5e5510n0-1234");
    out.direction = TransferDirection::outbound;
    out.peerDeviceID = meshViewerStudioID;
    out.state = SessionTransferState::streaming;
    out.createdAt = out.updatedAt = meshViewerNow.addingSeconds(-12);
    database->beginTransfer(out);
    // A copy keeps both times, so the two transfers show the same age of 12 seconds. The fields
    // that must differ are set below.
    SessionTransferLock in = out;
    in.transferID = "t-in";
    in.sessionID = SessionID("1nb0und0-5678");
    in.direction = TransferDirection::inbound;
    // No peer or paired device has this ID, so the row shows its first eight characters,
    // "unknown-". Session IDs are cut the same way: "1nb0und0-5678" becomes "1nb0und0".
    in.peerDeviceID = "unknown-device-id";
    in.state = SessionTransferState::ready;
    database->beginTransfer(in);

    pictures("transfer-in-flight");
    // Rows in the order the metadata store lists the transfers.
    EXPECT_EQ(chips(), (std::vector<std::string>{"Mesh on", "Peers 1/1", "Direct (LAN) \u00B7 Relay",
                                                 "2 moving", "1 Spanfield chat(s)"}));
    // Three labels are asked for, but four texts come back: sectionRows adds the state chip at the
    // end.
    EXPECT_EQ(sectionRows("ActiveTransfersSection", "transferRow",
                          {"transferPeer", "transferSession", "transferAge"}),
              (std::vector<std::vector<std::string>>{
                  {"\u2190 unknown-", "session 1nb0und0", "12 sec ago", "ready"},
                  {"\u2192 Studio", "session 5e5510n0", "12 sec ago", "streaming"}}));
    std::vector<std::string> arrows;
    for (QWidget* row : section("ActiveTransfersSection")->findChildren<QWidget*>("transferRow"))
        arrows.push_back(row->findChild<QLabel*>("symbol")->property("symbol").toString().toStdString());
    EXPECT_EQ(arrows, (std::vector<std::string>{"arrow.down.left.circle", "arrow.up.right.circle"}));
    // This list is read through its row data and its geometry calls, not through named labels as
    // the other sections are.
    auto* issued = static_cast<SpanfieldSessionsSection*>(section("SpanfieldSessionsSection"));
    ASSERT_TRUE(issued);
    std::vector<std::vector<std::string>> issuedRows;
    for (const SpanfieldSessionRows::Row& row : issued->rows().rows())
        issuedRows.push_back(
            {row.title.toStdString(), row.subtitle.toStdString(), row.trailing.toStdString()});
    EXPECT_EQ(issuedRows, (std::vector<std::vector<std::string>>{
                              {"Fix the parser", "Web \u00B7 issued from Studio", "cooldown 90s"}}));
    // The countdown's explanation shows over the countdown, and nowhere else on the row.
    const SpanfieldSessionRows& list = issued->rows();
    EXPECT_EQ(list.tooltipAt(list.trailingRect(0).center()).toStdString(), meshCooldownTooltip);
    EXPECT_EQ(list.tooltipAt(list.rowRect(0).topLeft() + QPoint(4, 4)), QString());
    // bottomRight() is the last point inside the row, so 12 pixels further down lies outside the
    // only row.
    EXPECT_EQ(list.tooltipAt(list.rowRect(0).bottomRight() + QPoint(-2, 12)), QString())
        << "below the last row";
    // Qt's query takes a non-const object, hence the cast. The checks show that a screen reader
    // finds one list with one child, whose name joins the row's three texts with commas.
    QAccessibleInterface* readList =
        QAccessible::queryAccessibleInterface(const_cast<SpanfieldSessionRows*>(&list));
    ASSERT_TRUE(readList);
    EXPECT_EQ(readList->role(), QAccessible::List);
    ASSERT_EQ(readList->childCount(), 1);
    EXPECT_EQ(readList->child(0)->text(QAccessible::Name).toStdString(),
              "Fix the parser, Web \u00B7 issued from Studio, cooldown 90s");
    EXPECT_EQ(readList->indexOfChild(readList->child(0)), 0);

    // A finished transfer leaves the list, and its section with its last row.
    database->updateTransferState("t-out", SessionTransferState::committed, meshViewerNow);
    database->updateTransferState("t-in", SessionTransferState::activated, meshViewerNow);
    // The states were changed in the database alone, so the view has to read it again before the
    // checks.
    refresh();
    EXPECT_FALSE(section("ActiveTransfersSection"));
    // Of the five chips above, "2 moving" is gone.
    EXPECT_EQ(chips().size(), 4u);
}

TEST_F(MeshViewerTest, FailingPathShowsTheLinksLastError) {
    linkStudio();
    PeerPresence attic = meshViewerPeer("attic-0002-host", "Attic", false, SyncTransportHint::relay);
    attic.lastError = "The relay refused the connection: membership expired";
    // Since setMeshPeers replaces the list, Studio has to be read back and kept. Otherwise the
    // count below would not be 1/2.
    std::vector<PeerPresence> peers = store->meshPeers();
    peers.push_back(attic);
    store->setMeshPeers(peers);
    pictures("failing-path");
    MeshHostRow* row = hostRow("attic-0002-host");
    ASSERT_TRUE(row);
    EXPECT_EQ(text(row, "hostPath"), "via Relay");
    EXPECT_EQ(text(row, "lastErrorText"), "The relay refused the connection: membership expired");
    EXPECT_EQ(text(row, "presenceState"), "no presence card");
    EXPECT_EQ(chips().at(1), "Peers 1/2");
}

class MeshEventLogTest : public MeshViewerTest {
protected:
    // Each event carries the same fixed time, so the order of recording is what tells events
    // apart, not their dates.
    void record(MeshDiagnosticsCategory category, MeshDiagnosticsLevel level, std::string message,
                std::optional<std::string> detail = std::nullopt) {
        store->meshDiagnostics()->record(category, level, std::move(message), std::move(detail),
                                         meshViewerNow);
    }
    static MeshEventLogPane& pane() { return *view().eventLog(); }
    // Reads the events that pass the pane's current filters, not the whole log, and copies their
    // texts out.
    static std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const MeshDiagnosticsEvent* event : pane().events())
            out.push_back(event->message);
        return out;
    }
    static std::string shownCount() { return text(&pane(), "shownCount"); }
    static QListView& list() { return *pane().findChild<QListView*>("eventList"); }
    // A list that fits its pane has a maximum of 0 and would count as scrolled to the end without
    // any scrolling, so a real scroll range is required.
    static bool atBottom() {
        QScrollBar* bar = list().verticalScrollBar();
        return bar->maximum() > 0 && bar->value() == bar->maximum();
    }
};

TEST_F(MeshEventLogTest, CategoryAndProblemsFiltersAndTheEmptyLine) {
    using C = MeshDiagnosticsCategory;
    using L = MeshDiagnosticsLevel;
    record(C::peer, L::info, "link up", std::string("Studio"));
    record(C::peer, L::warning, "link slow");
    record(C::dispatch, L::error, "dispatch refused", std::string("no eligible host"));
    record(C::peer, L::error, "link failed", std::string("connection reset"));
    record(C::transfer, L::info, "transfer committed");
    pictures("event-log");
    EXPECT_EQ(shownCount(), "5 shown");

    auto* category = pane().findChild<QComboBox*>("categoryFilter");
    std::vector<std::string> items;
    for (int i = 0; i < category->count(); ++i)
        items.push_back(category->itemText(i).toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"All", "Peers", "Presence", "Casts", "Approvals", "Dispatch",
                                               "Rebalance", "Transfers"}));
    // In Qt, setCurrentIndex does not emit activated, which stands for a choice made by the user.
    // The test emits it by hand, with the same index as the current one. Index 1 is "Peers" in the
    // list above.
    category->setCurrentIndex(1);
    Q_EMIT category->activated(1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"link up", "link slow", "link failed"}));
    // The two filters add up: of the three peer events the info one drops out, leaving the warning
    // and the error.
    pane().findChild<QCheckBox*>("problemsOnly")->setChecked(true);
    EXPECT_EQ(messages(), (std::vector<std::string>{"link slow", "link failed"}));
    EXPECT_EQ(shownCount(), "2 shown");
    {
        ScopedAppearance dark(true);
        saveViewPNG(window(), "MeshViewer/event-log-peers-problems-dark");
    }

    category->setCurrentIndex(3);
    Q_EMIT category->activated(3); // Casts: nothing
    EXPECT_EQ(shownCount(), "0 shown");
    // Five events are in the log, so the empty line must follow the filtered list. The second
    // check also fails if a parent between the label and the pane is hidden.
    EXPECT_FALSE(pane().findChild<QLabel*>("emptyEvents")->isHidden());
    EXPECT_TRUE(pane().findChild<QLabel*>("emptyEvents")->isVisibleTo(&pane()));

    // Rows are copied as text.
    category->setCurrentIndex(0);
    Q_EMIT category->activated(0);
    pane().findChild<QCheckBox*>("problemsOnly")->setChecked(false);
    // The rows need to be selected and the list needs the focus for the platform's copy keys to
    // work on it.
    list().selectAll();
    list().setFocus();
    QTest::keySequence(&list(), QKeySequence::Copy);
    const QString copied = QApplication::clipboard()->text();
    EXPECT_TRUE(copied.contains(QStringLiteral("Dispatch dispatch refused \u2014 no eligible host")))
        << copied.toStdString();
    // Five rows are parted by four line breaks, with none after the last.
    EXPECT_EQ(copied.count(QLatin1Char('\n')), 4);
}

TEST_F(MeshEventLogTest, ClearingKeepsTheNumberingAndTheLogKeepsItsNewest500) {
    open();
    record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::info, "cast received");
    // The number the next event will get. Clearing must not set it back, so the first event
    // recorded afterwards carries exactly this number.
    const std::uint64_t before = store->meshDiagnostics()->nextSeq();
    pane().findChild<QToolButton*>("clearButton")->click();
    EXPECT_EQ(shownCount(), "0 shown");
    EXPECT_TRUE(pane().findChild<QLabel*>("emptyEvents")->isVisibleTo(&pane()));
    record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::info, "after clearing");
    ASSERT_EQ(pane().events().size(), 1u);
    EXPECT_EQ(pane().events().front()->seq, before);

    // With "after clearing" the log takes in 601 events and keeps 500. The 101 oldest go, which
    // are that event and "card 0" to "card 99", so "card 100" comes first.
    for (int i = 0; i < 600; ++i)
        record(MeshDiagnosticsCategory::presence, MeshDiagnosticsLevel::info, "card " + std::to_string(i));
    drainEvents();
    EXPECT_EQ(shownCount(), "500 shown");
    EXPECT_EQ(list().model()->rowCount(), 500);
    EXPECT_EQ(pane().events().front()->message, "card 100");
    EXPECT_EQ(pane().events().back()->message, "card 599");
    EXPECT_TRUE(atBottom()) << "following keeps the newest in view";
}

TEST_F(MeshEventLogTest, PausedFollowLeavesTheListWhereItIsUntilTheNextChange) {
    // Recorded before the window opens, so the list is already longer than its pane and a scroll
    // position means something.
    for (int i = 0; i < 100; ++i)
        record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info, "early " + std::to_string(i));
    open();
    EXPECT_EQ(list().verticalScrollBar()->value(), 0) << "a new window starts at the oldest event";
    auto* follow = pane().findChild<QToolButton*>("followButton");
    EXPECT_EQ(follow->toolTip(), "Pause auto-scroll");
    // The button names what the next click will do, so once paused it offers to resume and shows
    // the play symbol.
    follow->click();
    EXPECT_EQ(follow->toolTip(), "Resume auto-scroll");
    EXPECT_EQ(follow->property("symbol").toString(), "play.circle");
    record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info, "while paused");
    drainEvents();
    EXPECT_EQ(list().verticalScrollBar()->value(), 0);
    follow->click();
    drainEvents();
    EXPECT_EQ(list().verticalScrollBar()->value(), 0) << "resuming does not scroll by itself";
    // Follow is on again by now, so this event moves the list to its end, which the click alone
    // did not do.
    record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning, "next event");
    drainEvents();
    EXPECT_TRUE(atBottom());
}

} // namespace
} // namespace morvane
