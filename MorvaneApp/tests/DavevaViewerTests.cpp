/*
 * Drives the Daveva Viewer window, and one sidebar menu, through a real Qt event loop and compares
 * the words, badges and rows they show. A fake data layer supplies the running state, usage and
 * holder counts, while an actual store supplies the mesh peers and a settings file supplies mode
 * and budget. The first fixture opens and closes the single window of a shared controller; the
 * helper functions then find widgets by object name and turn them into plain strings. The second
 * fixture adds a git repository and a working Daveva service, so that a chat's worktree can be
 * copied, removed and restored for real. State is set either before the window opens, to check how
 * it is built, or while it is open, to check how it redraws.
 */
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaRepoProbe.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/SidebarTestSupport.h"
#include "RootView/RootView.h"
#include "Support/TempDir.h"
#include "Views/DavevaViewerWindowController.h"
#include "Widgets/SessionRow.h"
#include "Widgets/StatusChip.h"
#include "Widgets/StatusLight.h"

namespace morvane {
namespace {

using testing::drainEvents;
using testing::processEventsUntil;
using testing::saveViewPNG;
using testing::ScopedAppearance;

using RowLines = std::pair<std::string, std::string>;

// Sizes in these cases are binary: 48 of these units must read as "48 MB", and 1024 of them make
// one GB in the window's text.
constexpr std::uint64_t viewerTestMiB = 1024 * 1024;

// A data layer whose answers the test sets, and which tells its observers when asked to.
class ViewerFakeDavevaLayer final : public DavevaDataLayer {
public:
    // Assigning these fields tells nobody. An open window shows new values after changed() is
    // called; a window opened later reads them as it is built.
    bool isRunning = false;
    std::string state = "Not running: this computer has no Daveva key yet.";
    Usage usage;
    std::map<std::string, std::size_t> held;
    std::size_t notProtected = 0;

    bool running() const override { return isRunning; }
    std::size_t chatsNotProtectedHere() const override { return notProtected; }
    std::string stateLine() const override { return state; }
    Usage localUsage() const override { return usage; }
    // A device missing from the map answers nullopt rather than zero, which the window words as
    // "No Copies reported yet." instead of a count.
    std::optional<std::size_t> copiesHeldBy(const std::string& deviceID) const override {
        const auto found = held.find(deviceID);
        return found == held.end() ? std::nullopt : std::optional(found->second);
    }
    // Makes the protected notification callable from a test. Observers run inside this call, so a
    // test can read the redrawn window straight after it without turning the event loop.
    void changed() { notifyObservers(); }
};

namespace fs = std::filesystem;

// The Daveva service's own file and git work, apart from the store's; it lives for the whole
// program, as the store's pools do.
boost::asio::thread_pool& viewerDavevaPool() {
    // The pool is allocated once and deliberately never deleted, so no destructor joins its thread
    // during static teardown. With one thread, the work posted to it runs one piece at a time.
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}

// Both parameters are taken by value so that they live in the coroutine's frame: the service stays
// alive and the input stays valid across suspension, even though the caller passes a temporary.
boost::asio::awaitable<void> viewerProduce(std::shared_ptr<DavevaService> service,
                                           DavevaService::SessionInput input) {
    co_await service->tickSession(std::move(input));
}

// A store as `makeQtLoopStore` makes one, with `service` as its Daveva service.
std::shared_ptr<AppStore> viewerStoreWith(std::shared_ptr<DavevaService> service, const fs::path& folder,
                                          SettingsStore& settings,
                                          std::shared_ptr<SQLiteMetadataStore>& database) {
    // The handle goes back through the reference parameter, so the caller can seed and inspect the
    // same database the store uses. The caller makes the folder beforehand.
    database = SQLiteMetadataStore::open(folder / "metadata.sqlite");
    fs::create_directories(folder / "sessions");
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.transcriptsDir = folder / "sessions";
    // The store's clock stands still, which keeps anything it derives from the time the same from
    // run to run.
    arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
    arguments.engineExecutor = testing::storeEnginePool().get_executor();
    arguments.blockingExecutor = testing::storeBlockingPool().get_executor();
    AppStore::LazyBuilders lazy;
    // The builder hands back the service it captured instead of making a new one, so the store
    // sees the Copies that service has already taken.
    lazy.davevaService = [service] { return service; };
    return AppStore::create(testing::qtMainExecutor(), settings, std::move(arguments), std::move(lazy));
}

// Leaves the peer's session list empty; a case that needs the peer to list a chat adds it
// afterwards.
PeerPresence viewerTestPeer(std::string id, std::string label, PeerKind kind, bool connected) {
    PeerPresence peer;
    peer.deviceID = std::move(id);
    peer.label = std::move(label);
    peer.kind = std::move(kind);
    peer.connected = connected;
    return peer;
}

// One holder row as the user reads it.
struct ShownHolder {
    std::string name;
    std::string symbol;
    std::string state;
    std::string copies;
    // Lets whole lists of holders be compared in one expectation, covering order as well as
    // content.
    bool operator==(const ShownHolder&) const = default;
};
// GoogleTest finds this operator through the type's namespace and uses it to print a mismatch as
// readable text rather than raw bytes.
std::ostream& operator<<(std::ostream& out, const ShownHolder& h) {
    return out << "{" << h.name << ", " << h.symbol << ", " << h.state << ", " << h.copies << "}";
}

// Gives each case its own folder, settings, store and fake layer, plus helpers that read the open
// window. The window itself belongs to a controller shared by the process, so it has to be closed
// between cases.
class DavevaViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        std::filesystem::create_directories(folder.path / "store");
        // Copied into a string before the variable is overwritten, because the pointer from getenv
        // may stop being valid once setenv runs.
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
        // The defaults and the store both refer to this object, so it is made before them and has
        // to outlive them.
        settings = std::make_unique<JSONFileSettingsStore>(folder.path / "config" / "settings.json");
        defaults = std::make_unique<UserDefaults>(*settings);
        store = testing::makeQtLoopStore(folder.path / "store", *settings, database);
        store->remoteAccess().stateForTesting().setSyncHostName("Workshop");
        layer = std::make_shared<ViewerFakeDavevaLayer>();
    }
    // The window goes first, while its store, settings and layer still exist; left open, it would
    // carry them into the next case. The environment variable is then put back, and removed
    // altogether if it was not set before, since unset and empty are different things.
    void TearDown() override {
        closeViewer();
        drainEvents();
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // Opening while a viewer is already up gives back the same window, so a case that needs a
    // newly built one calls closeViewer() first. Events are drained so that work queued by the
    // opening is done before anything is read.
    QWidget& open() {
        DavevaViewerWindowController::shared().open({store, &store->remoteAccess(), &store->chatRestore()},
                                                    *defaults, layer);
        QWidget* window = DavevaViewerWindowController::shared().window();
        EXPECT_TRUE(window);
        drainEvents();
        return *window;
    }
    // Needs an open window, as the pointer is null after a close. The reading helpers below all go
    // through here and share that precondition.
    static QWidget& viewer() { return *DavevaViewerWindowController::shared().window(); }
    // As the user closes it: the window deletes itself once the loop takes its deferred deletion.
    static void closeViewer() { testing::closeWindowAsUser(DavevaViewerWindowController::shared().window()); }
    // Takes its pictures by closing and opening the viewer through the two callbacks, and leaves
    // one open at the end. Cases therefore set up their state before this call and read the window
    // after it.
    void pictures(const std::string& name) {
        testing::saveViewPNGsInBothAppearances(
            closeViewer, [this]() -> QWidget& { return open(); }, "DavevaViewer/" + name);
    }

    // The summary badges in order, as "text [symbol]".
    static std::vector<std::string> chips() {
        std::vector<std::string> shown;
        // Looking at direct children alone keeps chips elsewhere in the window, such as the mode
        // capsule, out of the list.
        QWidget* row = viewer().findChild<QWidget*>("summaryRow");
        for (StatusChip* chip : row->findChildren<StatusChip*>(Qt::FindDirectChildrenOnly))
            shown.push_back(chip->text().toStdString() + " [" + chip->symbol() + "]");
        return shown;
    }
    // Takes the same index as the list from chips(), for checking tints, which that text leaves
    // out. Positions shift when the budget badge is absent: the holder badge is 3 in Optimized
    // mode and 2 in All Copies.
    static StatusChip* chip(int index) {
        return viewer()
            .findChild<QWidget*>("summaryRow")
            ->findChildren<StatusChip*>(Qt::FindDirectChildrenOnly)
            .at(index);
    }
    static std::string text(QWidget* within, const char* name) {
        auto* label = within->findChild<QLabel*>(name);
        return label ? label->text().toStdString() : "<none>";
    }
    // Null when the window has no such section, so a caller that expects one to be absent has to
    // check first.
    static QWidget* section(const char* name) { return viewer().findChild<QWidget*>(name); }
    // The title and detail of the section's row under its header.
    static RowLines sectionRow(const char* sectionName, const char* rowName) {
        QWidget* row = section(sectionName)->findChild<QWidget*>(rowName);
        // The marker text doubles as a way to assert absence: a case expects "<no emptyStateRow>"
        // where that row must not appear.
        if (!row) return {"<no " + std::string(rowName) + ">", ""};
        return {text(row, "rowTitle"), text(row, "rowDetail")};
    }
    // Reads the rows in child order, which the expectations treat as the order on screen. The icon
    // has no text, so its name is taken from the dynamic property "symbol" on the label of the
    // same name.
    static std::vector<ShownHolder> holders() {
        std::vector<ShownHolder> shown;
        for (QWidget* row :
             section("elsewhereSection")->findChildren<QWidget*>("holderRow", Qt::FindDirectChildrenOnly))
            shown.push_back({text(row, "holderName"),
                             row->findChild<QLabel*>("symbol")->property("symbol").toString().toStdString(),
                             text(row, "holderState"), text(row, "holderCopies")});
        return shown;
    }

    // Members are destroyed in reverse order, so the folder goes last, after the store, the
    // database and the settings that keep files in it. Keep it declared first.
    TempDir folder{"morvane-daveva-viewer"};
    std::optional<std::string> savedDataHome;
    std::unique_ptr<JSONFileSettingsStore> settings;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    std::shared_ptr<ViewerFakeDavevaLayer> layer;
};

// Nothing is configured here, so this also pins the defaults: Optimized mode and a 2 GB budget.
TEST_F(DavevaViewerTest, NotRunningWithNoPeersSaysSoInEverySection) {
    pictures("not-running");
    EXPECT_EQ(viewer().windowTitle(), "Daveva Viewer");
    EXPECT_EQ(chips(), (std::vector<std::string>{
                           "Daveva not running [exclamationmark.triangle]",
                           "This computer: Optimized [slider.horizontal.3]",
                           "Budget 2 GB [gauge.with.dots.needle.33percent]",
                           "0 other holder(s) [externaldrive.connected.to.line.below]",
                       }));
    // Tints are compared with one another rather than with fixed colours, so the case checks which
    // badges match without tying itself to a palette.
    EXPECT_EQ(chip(3)->tint(), chip(0)->tint()) << "no holder is shown in orange, like the off state";
    EXPECT_NE(chip(3)->tint(), chip(1)->tint());
    QWidget* banner = viewer().findChild<QWidget*>("banner");
    EXPECT_EQ(text(banner, "bannerTitle"), "Daveva is not running");
    EXPECT_EQ(text(banner, "bannerMessage"), layer->state);
    EXPECT_EQ(text(section("thisDeviceSection"), "thisComputerName"), "Workshop (this computer)");
    EXPECT_EQ(section("thisDeviceSection")->findChild<StatusChip*>("modeCapsule")->text(), "Optimized");
    // Both lines are compared, since the second one depends on the storage mode and, in Optimized
    // mode, on the budget.
    EXPECT_EQ(sectionRow("thisDeviceSection", "emptyStateRow"),
              (RowLines("No Daveva Copies stored on this computer yet.",
                        "In Optimized mode this computer will hold its assigned share, up to 2 GB.")));
    EXPECT_EQ(sectionRow("elsewhereSection", "emptyStateRow").first,
              "No other Daveva-capable devices on your mesh.");
    EXPECT_EQ(
        sectionRow("elsewhereSection", "emptyStateRow").second,
        "Pair another computer or add a runner so Copies of this computer's work have somewhere to live "
        "\u2014 a mesh of one can't protect your data elsewhere.");
}

TEST_F(DavevaViewerTest, RunningWithNothingStoredInAllCopiesMode) {
    // Written before the window exists, so this covers the mode being read at build time; a change
    // under an open window is covered further down.
    settings->set("morvane.daveva.storageMode", std::string("all"));
    layer->isRunning = true;
    layer->state = "Taking Copies of 2 projects.";
    // No waiting is needed after this call, because the window is opened afterwards and reads the
    // peers as it is built.
    store->setMeshPeers({viewerTestPeer("studio-id-0001", "Studio", PeerKind::mac(), true)});
    pictures("running-empty");
    // There are three badges rather than four: All Copies mode has no budget to show, so the
    // holder badge moves up to index 2.
    EXPECT_EQ(chips(), (std::vector<std::string>{
                           "Daveva on [atom]",
                           "This computer: All Copies [internaldrive]",
                           "1 other holder(s) [externaldrive.connected.to.line.below]",
                       }));
    EXPECT_EQ(chip(2)->tint(), chip(0)->tint()) << "a holder is shown in green";
    QWidget* banner = viewer().findChild<QWidget*>("banner");
    EXPECT_EQ(text(banner, "bannerTitle"), "Daveva is active");
    // The layer's own state line comes first, then a line break and a fixed explanation that the
    // not-running banner does not have.
    EXPECT_EQ(
        text(banner, "bannerMessage"),
        "Taking Copies of 2 projects.\nEvery enrolled project's uncommitted work is captured continuously "
        "and replicated to the mesh members below. Per-project protection status and the snapshot "
        "restore browser land in a later update.");
    EXPECT_EQ(section("thisDeviceSection")->findChild<StatusChip*>("modeCapsule")->text(), "All Copies");
    EXPECT_EQ(sectionRow("thisDeviceSection", "emptyStateRow"),
              (RowLines("No Daveva Copies stored on this computer yet.",
                        "In All Copies mode this computer will hold a full set for the mesh.")));
    EXPECT_EQ(holders(),
              (std::vector<ShownHolder>{{"Studio", "desktopcomputer", "online", "No Copies reported yet."}}));
}

TEST_F(DavevaViewerTest, StoredCopiesAndWhatEachHolderReported) {
    layer->isRunning = true;
    layer->state = "Taking Copies of 3 projects.";
    // The row's second line splits the streams by origin: 12 in all, 5 of them own, leaves 12 - 5
    // = 7 from other devices.
    layer->usage = {.projects = 3, .streams = 12, .ownStreams = 5, .bytes = 48 * viewerTestMiB};
    // The runner and both Twins are left out on purpose, so their rows show the wording for a
    // holder that has reported nothing.
    layer->held = {{"studio-id-0001", 5}, {"attic-id-0003", 2}};
    // In the store's order: a phone never holds Copies; two computers share a label.
    store->setMeshPeers({
        viewerTestPeer("studio-id-0001", "Studio", PeerKind::mac(), true),
        viewerTestPeer("phone-id-0002", "Pocket", PeerKind::iphone(), true),
        viewerTestPeer("attic-id-0003", "Attic", PeerKind::mac(), false),
        viewerTestPeer("runner-id-0004", "Build runner", PeerKind::cloud(), true),
        viewerTestPeer("twin-b-0005", "Twin", PeerKind::mac(), true),
        viewerTestPeer("twin-a-0006", "Twin", PeerKind::mac(), false),
    });
    pictures("stored");
    // Six peers were set and the phone does not count, which leaves 5. Offline computers do count.
    EXPECT_EQ(chips().back(), "5 other holder(s) [externaldrive.connected.to.line.below]");
    EXPECT_EQ(sectionRow("thisDeviceSection", "emptyStateRow").first, "<no emptyStateRow>");
    EXPECT_EQ(
        sectionRow("thisDeviceSection", "storedRow"),
        (RowLines(
            "Copies of 3 projects stored on this computer: 12 streams, 48 MB.",
            "5 of the streams are this computer's own work, 7 come from your other devices. In Optimized "
            "mode this computer will hold its assigned share, up to 2 GB.")));
    EXPECT_EQ(holders(), (std::vector<ShownHolder>{
                             {"Attic", "desktopcomputer", "offline",
                              "Holds the newest Copy of 2 of this computer's 5 streams."},
                             {"Build runner", "cloud", "online", "No Copies reported yet."},
                             {"Studio", "desktopcomputer", "online",
                              "Holds the newest Copy of 5 of this computer's 5 streams."},
                             {"Twin", "desktopcomputer", "online", "No Copies reported yet."},
                             {"Twin", "desktopcomputer", "offline", "No Copies reported yet."},
                         }))
        << "ordered by label; the two named Twin keep the store's order";
    const auto rows =
        section("elsewhereSection")->findChildren<QWidget*>("holderRow", Qt::FindDirectChildrenOnly);
    // The accessible name carries the device ID, the one thing that tells two rows with the same
    // label apart. Sorting ties by ID would put twin-a first, so finding twin-b here shows that
    // the store's order was kept.
    EXPECT_EQ(rows.at(3)->accessibleName(), "twin-b-0005");
    // Row 0 is Attic, which is offline, and row 1 is the runner, which is online.
    EXPECT_NE(rows.at(0)->findChild<StatusLight*>("holderDot")->colour(),
              rows.at(1)->findChild<StatusLight*>("holderDot")->colour())
        << "an offline holder's dot is faded";
}

// The chats whose chains the disk budget gave up here are the ones this computer no longer
// protects; nothing is said of them while there are none.
TEST_F(DavevaViewerTest, ChatsGivenUpForTheDiskBudgetShowAsNotProtected) {
    layer->isRunning = true;
    layer->state = "Running: Copies are taken every 20 to 120 seconds while a chat changes.";
    // 1900 MB lies just under the default budget of 2 GB, which is 2048 MB.
    layer->usage = {.projects = 2, .streams = 9, .ownStreams = 3, .bytes = 1900 * viewerTestMiB};
    open();
    EXPECT_EQ(sectionRow("thisDeviceSection", "notProtectedRow").first, "<no notProtectedRow>");
    // Closed so that the loop below meets both situations: its first pass finds no window and
    // builds one with the row, while its second changes the count under an open window.
    closeViewer();
    drainEvents();

    struct Row {
        std::size_t chats;
        const char* title;
    } rows[] = {{1, "Not protected on this computer: 1 chat."},
                {3, "Not protected on this computer: 3 chats."}};
    for (const Row& row : rows) {
        layer->notProtected = row.chats;
        // On the first pass no window is open to hear this, and the count is picked up when one is
        // opened below. On the second pass this call brings the redraw.
        layer->changed();
        if (!DavevaViewerWindowController::shared().window()) open();
        drainEvents();
        EXPECT_EQ(sectionRow("thisDeviceSection", "notProtectedRow"),
                  (RowLines(row.title,
                            "The disk budget left room only for their newest Copies, which can't rebuild a "
                            "session on their own. Your other devices may still hold them whole.")));
    }
    closeViewer();
    drainEvents();
    // The count is still 3 from the last pass, so the pictures include the row.
    pictures("not-protected");
}

TEST_F(DavevaViewerTest, CountsAndSizesReadAsWords) {
    struct Case {
        // The cases fill this by position: projects, streams, own streams, bytes. Swapping two
        // fields of the struct would silently change what they mean.
        DavevaDataLayer::Usage usage;
        std::string title;
        std::string detailStart;
    };
    layer->isRunning = true;
    // The values sit where the wording changes. For 3 streams with 2 own, 3 - 2 = 1 gives "1
    // comes", while 0 and 2 give "come". For sizes, 1536 * 1024 bytes is 1.5 MB, and 5 * 1024 MB
    // plus 512 MB is 5632 MB, or 5.5 GB.
    for (const Case& c : {
             Case{{1, 1, 1, 900},
                  "Copies of 1 project stored on this computer: 1 stream, 900 bytes.",
                  "1 of the streams is this computer's own work, 0 come from your other devices."},
             Case{{2, 3, 2, 1},
                  "Copies of 2 projects stored on this computer: 3 streams, 1 byte.",
                  "2 of the streams are this computer's own work, 1 comes from your other devices."},
             Case{{1, 2, 0, 1536 * 1024},
                  "Copies of 1 project stored on this computer: 2 streams, 1.5 MB.",
                  "0 of the streams are this computer's own work, 2 come from your other devices."},
             Case{{4, 9, 9, 20 * 1024},
                  "Copies of 4 projects stored on this computer: 9 streams, 20 KB.",
                  "9 of the streams are this computer's own work, 0 come"},
             Case{{6, 40, 10, 5 * 1024 * viewerTestMiB + 512 * viewerTestMiB},
                  "Copies of 6 projects stored on this computer: 40 streams, 5.5 GB.",
                  "10 of the streams are"},
         }) {
        SCOPED_TRACE(c.title);
        layer->usage = c.usage;
        // Nothing announces the new usage, so the window is closed and rebuilt to read it.
        closeViewer();
        open();
        const auto [title, detail] = sectionRow("thisDeviceSection", "storedRow");
        EXPECT_EQ(title, c.title);
        // Only the beginning is compared, because the sentence about mode and budget that follows
        // is the same throughout and is checked elsewhere.
        EXPECT_EQ(detail.substr(0, c.detailStart.size()), c.detailStart);
    }
}

TEST_F(DavevaViewerTest, RedrawsOnTheLayerTheMeshAndTheSettingsAndLetsGoWhenClosed) {
    QWidget* window = &open();
    // The baseline for the later counts: one open window holds exactly one observer on the layer.
    ASSERT_EQ(layer->observerCount(), 1u);
    EXPECT_EQ(sectionRow("thisDeviceSection", "emptyStateRow").first,
              "No Daveva Copies stored on this computer yet.");

    layer->isRunning = true;
    layer->usage = {.projects = 1, .streams = 2, .ownStreams = 1, .bytes = 3 * viewerTestMiB};
    layer->changed();
    // Read with no event processing in between, so this also requires the redraw to happen within
    // the notification itself.
    EXPECT_EQ(chips().front(), "Daveva on [atom]");
    EXPECT_EQ(sectionRow("thisDeviceSection", "storedRow").first,
              "Copies of 1 project stored on this computer: 2 streams, 3 MB.");

    store->setMeshPeers({viewerTestPeer("studio-id-0001", "Studio", PeerKind::mac(), true)});
    // Changes in the store reach the window through the event loop, unlike those of the layer, so
    // the case waits for the row to appear.
    EXPECT_TRUE(processEventsUntil([&] { return holders().size() == 1; }));
    layer->held = {{"studio-id-0001", 1}};
    layer->changed();
    // The total is the layer's own-stream count, set to 1 above, and not its 2 streams; "stream"
    // is singular to match.
    EXPECT_EQ(holders().at(0).copies, "Holds the newest Copy of 1 of this computer's 1 stream.");
    store->remoteAccess().stateForTesting().setSyncHostName("Workbench");
    EXPECT_TRUE(processEventsUntil([&] {
        return text(section("thisDeviceSection"), "thisComputerName") == "Workbench (this computer)";
    }));

    // Replaces the default of 2 and, like the layer's changes, has to show at once. The badge
    // keeps its position at index 2.
    defaults->set("morvane.daveva.diskCapGiB", std::int64_t{64});
    EXPECT_EQ(chips().at(2), "Budget 64 GB [gauge.with.dots.needle.33percent]");
    defaults->set("morvane.daveva.storageMode", std::string("all"));
    EXPECT_EQ(chips().at(1), "This computer: All Copies [internaldrive]");
    EXPECT_EQ(chips().size(), 3u) << "no budget badge in All Copies mode";
    defaults->set("morvane.daveva.storageMode", std::string("everything"));
    EXPECT_EQ(chips().at(1), "This computer: Optimized [slider.horizontal.3]")
        << "an unknown mode reads as optimized";

    // One window however often it is opened; a closed one is built afresh.
    EXPECT_EQ(&open(), window);
    EXPECT_EQ(layer->observerCount(), 1u);
    // A QPointer turns null when its object is destroyed, so it tells a window that was deleted
    // from one that was merely hidden. The raw pointer must not be used after the close.
    QPointer<QWidget> closed = window;
    closeViewer();
    EXPECT_TRUE(closed.isNull());
    EXPECT_EQ(DavevaViewerWindowController::shared().window(), nullptr);
    EXPECT_EQ(layer->observerCount(), 0u) << "the closed window let go of its observer";
    open();
    EXPECT_EQ(layer->observerCount(), 1u);
    // The peer set earlier is still in the store, so a newly built window shows it without any new
    // notification.
    EXPECT_EQ(holders().at(0).name, "Studio");
}

// A chat of another computer whose Copies reached this one, in a project this computer has:
// its worktree Copy made here by a Daveva service over this computer's content store from a
// worktree that is then gone, as that computer is.
class DavevaViewerRestoreTest : public DavevaViewerTest {
protected:
    void SetUp() override {
        // The base fixture runs first because the steps below use its folder, settings and layer.
        DavevaViewerTest::SetUp();
        repository = folder.path / "garden";
        git("init -q -b main '" + repository.string() + "'");
        // A new worktree branch needs a commit to start from, and an empty one will do. The
        // identity is passed on the command line so that the machine's git configuration does not
        // matter.
        git("-C '" + repository.string() +
            "' -c user.name=t -c user.email=t@example.invalid commit -q "
            "--allow-empty -m start");
        const fs::path away = folder.path / "away" / "chat-7";
        git("-C '" + repository.string() + "' worktree add -q -b morvane/chat-7 '" + away.string() + "'");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the Copy is taken. The file is never added to git, which makes it uncommitted
        // work that no branch could bring back.
        std::ofstream(away / "notes.txt") << "beds along the south wall\n";

        project.id = ProjectID(projectID);
        project.name = "Garden";
        project.rootPath = repository.string();
        project.defaultBranch = GitRef("main");
        // One keychain serves both to store the key and to recover it, so what the first puts
        // there the second can find.
        auto escrow = std::make_shared<FileKeychain>(folder.path / "escrow");
        DavevaService::Configuration configuration;
        configuration.root = folder.path / "daveva";
        // A separate pool from the store's, for the service's blocking file and git work.
        configuration.blocking = viewerDavevaPool().get_executor();
        configuration.escrow = DavevaKeyEscrow::escrowInto(escrow);
        configuration.recover = DavevaKeyEscrow::recoverFrom(escrow);
        configuration.probe = davevaRepoProbe();
        configuration.now = [] { return Date::now(); };
        service = std::make_shared<DavevaService>(std::move(configuration));
        const std::string uuid = DavevaService::projectUUID(projectID);
        // The Copy has to be complete before the worktree is removed below, as there would be
        // nothing left to read. The branch and the chat ID given here are what the restore cases
        // later look for.
        testing::runOnQtLoop(
            viewerProduce(service, DavevaService::SessionInput{chatID,
                                                               away.string(),
                                                               "morvane/chat-7",
                                                               std::nullopt,
                                                               {uuid, repository.string(), "main"},
                                                               std::nullopt,
                                                               std::nullopt}));
        // Force is needed because git refuses to remove a worktree holding untracked files, here
        // notes.txt. The worktree goes before the branch because git will not delete a branch that
        // is still checked out.
        git("-C '" + repository.string() + "' worktree remove --force '" + away.string() + "'");
        git("-C '" + repository.string() + "' branch -q -D morvane/chat-7");

        std::filesystem::create_directories(folder.path / "restoring");
        // This store gets the very service that took the Copy but has a database of its own, in
        // which the chat is not yet known.
        restoring = viewerStoreWith(service, folder.path / "restoring", *settings, restoringDatabase);
        restoring->remoteAccess().stateForTesting().setSyncHostName("Workshop");
        layer->isRunning = true;
        layer->state = "Running: Copies are taken every 20 to 120 seconds while a chat changes.";
        // Saved before loadProjects() runs, so that the store finds the project and can match the
        // chat to it.
        restoringDatabase->saveProject(project);
        testing::runOnQtLoop(restoring->loadProjects());
    }

    // Returns void because GoogleTest's ASSERT macros require it. Callers put paths in single
    // quotes, since the line goes through a shell.
    static void git(const std::string& arguments) {
        ASSERT_EQ(std::system(("git " + arguments + " >/dev/null").c_str()), 0) << arguments;
    }
    // Like open(), but over the store that has the Daveva service; the settings and the fake layer
    // are shared with the base fixture.
    QWidget& openRestoring() {
        DavevaViewerWindowController::shared().open(
            {restoring, &restoring->remoteAccess(), &restoring->chatRestore()}, *defaults, layer);
        drainEvents();
        return viewer();
    }
    // Answers an empty list while the section does not exist, so it can be polled before the
    // window has found any chats.
    static std::vector<QWidget*> restorableRows() {
        QWidget* section = viewer().findChild<QWidget*>("restoreSection");
        if (!section) return {};
        const auto rows = section->findChildren<QWidget*>("restorableRow", Qt::FindDirectChildrenOnly);
        return {rows.begin(), rows.end()};
    }
    // Asks the store's list in memory, not the database, so it turns true when the chat would
    // appear to the user.
    bool listed() const {
        const auto& rows = restoring->summaries();
        return std::any_of(rows.begin(), rows.end(),
                           [&](const SessionSummary& row) { return row.id == SessionID(chatID); });
    }

    // The same two IDs go into the saved project, the service's input and the peer's list; a
    // restorable chat is recognised by their agreement.
    const std::string projectID = "3C9A51E0-7B2D-4F6E-9A1C-5D8E2F4B6A70";
    const std::string chatID = "0B1C2D3E-0000-4000-8000-000000000007";
    fs::path repository;
    Project project;
    std::shared_ptr<DavevaService> service;
    std::shared_ptr<SQLiteMetadataStore> restoringDatabase;
    std::shared_ptr<AppStore> restoring;
};

TEST_F(DavevaViewerRestoreTest, AChatWhoseCopiesAreHereIsRestoredFromItsRowAndListed) {
    // The computer the chat ran on still lists it, so its row says what the user called it there.
    PeerPresence studio = viewerTestPeer("studio-id-0001", "Studio", PeerKind::mac(), false);
    wire::SessionSummary row;
    row.sessionID = SessionID(chatID);
    row.projectID = projectID;
    row.title = "Sketch the raised beds";
    row.branch = "morvane/chat-7";
    studio.sessions.push_back(row);
    restoring->setMeshPeers({studio});
    openRestoring();
    // The rows arrive after the window has opened, so the case waits; asserting rather than
    // expecting keeps front() from running on an empty list.
    ASSERT_TRUE(processEventsUntil([] { return restorableRows().size() == 1; }));
    QWidget* entry = restorableRows().front();
    EXPECT_EQ(entry->accessibleName().toStdString(), chatID);
    EXPECT_EQ(text(entry, "restorableTitle"), "Sketch the raised beds");
    EXPECT_EQ(text(entry, "restorableDetail"), "Garden \u00b7 from Studio");
    auto* button = entry->findChild<QPushButton*>("restoreButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), "Restore Here");
    EXPECT_TRUE(button->isEnabled());
    testing::saveViewPNG(viewer(), "DavevaViewer/restorable");

    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return listed(); }));
    // The row has to disappear as well as the confirmation appear, otherwise the user could
    // restore the same chat twice. It is a wait of its own because the window may catch up after
    // the store's list.
    ASSERT_TRUE(processEventsUntil([] {
        QWidget* section = viewer().findChild<QWidget*>("restoreSection");
        return section && section->findChild<QLabel*>("restoredLine") && restorableRows().empty();
    }));
    EXPECT_EQ(text(section("restoreSection"), "restoredLine"),
              "Restored \u201cSketch the raised beds\u201d. It's in your chat list on this computer now.");
    // Read from the database, which shows that the session was saved and not merely added to the
    // list in memory.
    const std::optional<Session> stored = restoringDatabase->loadSession(SessionID(chatID));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "Sketch the raised beds");
    ASSERT_TRUE(stored->worktreePath);
    std::ifstream notes(fs::path(*stored->worktreePath) / "notes.txt");
    // The worktree this text was written in is gone and the file was never committed, so the text
    // can have come from the Copies alone.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "beds along the south wall\n");
    testing::saveViewPNG(viewer(), "DavevaViewer/restored");
}

// A refusal stays on the chat's row, where the user clicked, and the row stays to try again.
TEST_F(DavevaViewerRestoreTest, ARefusedRestoreSaysWhyOnTheChatsRow) {
    // Puts a folder where the restore wants its worktree: the project's worktree base plus the
    // last part of the branch, so morvane/chat-7 gives chat-7.
    const fs::path target = fs::path(project.resolvedWorktreeBase()) / "chat-7";
    std::filesystem::create_directories(target);
    openRestoring();
    ASSERT_TRUE(processEventsUntil([] { return restorableRows().size() == 1; }));
    EXPECT_EQ(text(restorableRows().front(), "restorableTitle"), "chat-7")
        << "a chat no computer lists is named by its branch";
    // With no peer listing the chat there is no computer to name, so the "from" part is left out.
    EXPECT_EQ(text(restorableRows().front(), "restorableDetail"), "Garden");
    QTest::mouseClick(restorableRows().front()->findChild<QPushButton*>("restoreButton"), Qt::LeftButton);
    // The row is looked up afresh at each poll and in each check below, so no pointer is kept to a
    // row that a redraw might replace.
    ASSERT_TRUE(processEventsUntil([] {
        return restorableRows().size() == 1 && restorableRows().front()->findChild<QLabel*>("restoreRefusal");
    }));
    EXPECT_EQ(text(restorableRows().front(), "restoreRefusal"),
              ChatRestore::worktreeExistsSentence(target.string()));
    EXPECT_TRUE(restorableRows().front()->findChild<QPushButton*>("restoreButton")->isEnabled());
    // A refused restore must leave no entry behind in the chat list.
    EXPECT_FALSE(listed());
    testing::saveViewPNG(viewer(), "DavevaViewer/refused");
}

// Another computer's chat in the sidebar: its menu offers the restore only while this computer
// holds the chat's Copies, and the restore opens the chat here.
TEST_F(DavevaViewerRestoreTest, AnotherComputersChatRowRestoresItFromItsMenu) {
    RootViewState state;
    // Declared after the state its rows refer to, so it is destroyed first. It sits on the stack
    // and owns the layout and the rows, which go with it.
    testing::SidebarBackdrop column;
    auto* layout = new QVBoxLayout(&column);
    layout->setContentsMargins(8, 8, 8, 8);
    // Builds a row for a chat hosted by another computer. Both rows share project, status and
    // host, so a difference between their menus comes down to whether the chat's Copies are here.
    const auto remoteRow = [&](const std::string& id, const std::string& title) {
        SessionSummary summary;
        summary.id = SessionID(id);
        summary.projectID = project.id;
        summary.title = title;
        summary.status = SessionStatus::awaitingInput;
        summary.hostID = "studio-id-0001";
        auto* row = new SidebarSessionRow(sessionRowParts(restoring), state, summary, std::nullopt, &column);
        layout->addWidget(row);
        return row;
    };
    SidebarSessionRow* held = remoteRow(chatID, "Sketch the raised beds");
    SidebarSessionRow* elsewhere = remoteRow("0B1C2D3E-0000-4000-8000-000000000099", "Prune the roses");
    testing::showSidebarColumn(column, *layout);
    // As the user opens it: the store looks for the chat's Copies before the menu shows.
    const auto menuOf = [](SidebarSessionRow* row) {
        const QPoint at = row->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, row->mapToGlobal(at));
        // Delivered at once, so the event can live on the stack. The menu appears later, after the
        // lookup, and is therefore polled for as a visible child of the row.
        QCoreApplication::sendEvent(row, &event);
        QMenu* menu = nullptr;
        EXPECT_TRUE(processEventsUntil([&] {
            menu = row->findChild<QMenu*>();
            return menu && menu->isVisible();
        }));
        return menu;
    };

    QMenu* menu = menuOf(elsewhere);
    ASSERT_TRUE(menu);
    const std::vector<QString> texts = testing::menuTexts(*menu);
    // The service took no Copy of this chat, so the menu must still open, just without the restore
    // entry.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), QStringLiteral("Restore Here")), texts.end());
    menu->close();
    drainEvents();

    menu = menuOf(held);
    ASSERT_TRUE(menu);
    // Compares the whole list, which fixes the place of the restore entry as well as its presence.
    EXPECT_EQ(testing::menuTexts(*menu), (std::vector<QString>{"Rename\u2026", "Favorite", "Archive",
                                                               "Restore Here", "\u2014", "Delete"}));
    testing::saveViewPNG(*menu, "SidebarRestore/menu");
    testing::menuAction(*menu, QStringLiteral("Restore Here"))->trigger();
    // Being listed and being opened are separate results of the restore, so the wait requires
    // both.
    ASSERT_TRUE(
        processEventsUntil([&] { return listed() && restoring->openSessionID() == SessionID(chatID); }));
    // The row that was clicked named Studio's ID as its host; without this check the case could
    // pass with the remote chat opened instead of the restored one.
    EXPECT_EQ(restoring->openHostID(), std::nullopt) << "the chat opens as this computer's";
    EXPECT_EQ(restoring->lastError(), std::nullopt);
}

} // namespace
} // namespace morvane
