#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"
#include "Views/DavevaViewerWindowController.h"
#include "Widgets/StatusChip.h"
#include "Widgets/StatusLight.h"

namespace morvane {
namespace {

using testing::drainEvents;
using testing::processEventsUntil;
using testing::saveViewPNG;
using testing::ScopedAppearance;

using RowLines = std::pair<std::string, std::string>;

constexpr std::uint64_t viewerTestMiB = 1024 * 1024;

// A data layer whose answers the test sets, and which tells its observers when asked to.
class ViewerFakeDavevaLayer final : public DavevaDataLayer {
public:
    bool isRunning = false;
    std::string state = "Not running: this computer has no Daveva key yet.";
    Usage usage;
    std::map<std::string, std::size_t> held;
    std::size_t notProtected = 0;

    bool running() const override { return isRunning; }
    std::size_t chatsNotProtectedHere() const override { return notProtected; }
    std::string stateLine() const override { return state; }
    Usage localUsage() const override { return usage; }
    std::optional<std::size_t> copiesHeldBy(const std::string& deviceID) const override {
        const auto found = held.find(deviceID);
        return found == held.end() ? std::nullopt : std::optional(found->second);
    }
    void changed() { notifyObservers(); }
};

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
    bool operator==(const ShownHolder&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ShownHolder& h) {
    return out << "{" << h.name << ", " << h.symbol << ", " << h.state << ", " << h.copies << "}";
}

class DavevaViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        std::filesystem::create_directories(folder.path / "store");
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
        settings = std::make_unique<JSONFileSettingsStore>(folder.path / "config" / "settings.json");
        defaults = std::make_unique<UserDefaults>(*settings);
        store = testing::makeQtLoopStore(folder.path / "store", *settings, database);
        store->setSyncHostName("Workshop");
        layer = std::make_shared<ViewerFakeDavevaLayer>();
    }
    void TearDown() override {
        closeViewer();
        drainEvents();
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    QWidget& open() {
        DavevaViewerWindowController::shared().open(store, *defaults, layer);
        QWidget* window = DavevaViewerWindowController::shared().window();
        EXPECT_TRUE(window);
        drainEvents();
        return *window;
    }
    static QWidget& viewer() { return *DavevaViewerWindowController::shared().window(); }
    // As the user closes it: the window deletes itself once the loop takes its deferred deletion.
    static void closeViewer() { testing::closeWindowAsUser(DavevaViewerWindowController::shared().window()); }
    void pictures(const std::string& name) {
        testing::saveViewPNGsInBothAppearances(
            closeViewer, [this]() -> QWidget& { return open(); }, "DavevaViewer/" + name);
    }

    // The summary badges in order, as "text [symbol]".
    static std::vector<std::string> chips() {
        std::vector<std::string> shown;
        QWidget* row = viewer().findChild<QWidget*>("summaryRow");
        for (StatusChip* chip : row->findChildren<StatusChip*>(Qt::FindDirectChildrenOnly))
            shown.push_back(chip->text().toStdString() + " [" + chip->symbol() + "]");
        return shown;
    }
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
    static QWidget* section(const char* name) { return viewer().findChild<QWidget*>(name); }
    // The title and detail of the section's row under its header.
    static RowLines sectionRow(const char* sectionName, const char* rowName) {
        QWidget* row = section(sectionName)->findChild<QWidget*>(rowName);
        if (!row) return {"<no " + std::string(rowName) + ">", ""};
        return {text(row, "rowTitle"), text(row, "rowDetail")};
    }
    static std::vector<ShownHolder> holders() {
        std::vector<ShownHolder> shown;
        for (QWidget* row :
             section("elsewhereSection")->findChildren<QWidget*>("holderRow", Qt::FindDirectChildrenOnly))
            shown.push_back({text(row, "holderName"),
                             row->findChild<QLabel*>("symbol")->property("symbol").toString().toStdString(),
                             text(row, "holderState"), text(row, "holderCopies")});
        return shown;
    }

    TempDir folder{"morvane-daveva-viewer"};
    std::optional<std::string> savedDataHome;
    std::unique_ptr<JSONFileSettingsStore> settings;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    std::shared_ptr<ViewerFakeDavevaLayer> layer;
};

TEST_F(DavevaViewerTest, NotRunningWithNoPeersSaysSoInEverySection) {
    pictures("not-running");
    EXPECT_EQ(viewer().windowTitle(), "Daveva Viewer");
    EXPECT_EQ(chips(), (std::vector<std::string>{
                           "Daveva not running [exclamationmark.triangle]",
                           "This computer: Optimized [slider.horizontal.3]",
                           "Budget 2 GB [gauge.with.dots.needle.33percent]",
                           "0 other holder(s) [externaldrive.connected.to.line.below]",
                       }));
    EXPECT_EQ(chip(3)->tint(), chip(0)->tint()) << "no holder is shown in orange, like the off state";
    EXPECT_NE(chip(3)->tint(), chip(1)->tint());
    QWidget* banner = viewer().findChild<QWidget*>("banner");
    EXPECT_EQ(text(banner, "bannerTitle"), "Daveva is not running");
    EXPECT_EQ(text(banner, "bannerMessage"), layer->state);
    EXPECT_EQ(text(section("thisDeviceSection"), "thisComputerName"), "Workshop (this computer)");
    EXPECT_EQ(section("thisDeviceSection")->findChild<StatusChip*>("modeCapsule")->text(), "Optimized");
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
    settings->set("morvane.daveva.storageMode", std::string("all"));
    layer->isRunning = true;
    layer->state = "Taking Copies of 2 projects.";
    store->setMeshPeers({viewerTestPeer("studio-id-0001", "Studio", PeerKind::mac(), true)});
    pictures("running-empty");
    EXPECT_EQ(chips(), (std::vector<std::string>{
                           "Daveva on [atom]",
                           "This computer: All Copies [internaldrive]",
                           "1 other holder(s) [externaldrive.connected.to.line.below]",
                       }));
    EXPECT_EQ(chip(2)->tint(), chip(0)->tint()) << "a holder is shown in green";
    QWidget* banner = viewer().findChild<QWidget*>("banner");
    EXPECT_EQ(text(banner, "bannerTitle"), "Daveva is active");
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
    layer->usage = {.projects = 3, .streams = 12, .ownStreams = 5, .bytes = 48 * viewerTestMiB};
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
    EXPECT_EQ(rows.at(3)->accessibleName(), "twin-b-0005");
    EXPECT_NE(rows.at(0)->findChild<StatusLight*>("holderDot")->colour(),
              rows.at(1)->findChild<StatusLight*>("holderDot")->colour())
        << "an offline holder's dot is faded";
}

// The chats whose chains the disk budget gave up here are the ones this computer no longer
// protects; nothing is said of them while there are none.
TEST_F(DavevaViewerTest, ChatsGivenUpForTheDiskBudgetShowAsNotProtected) {
    layer->isRunning = true;
    layer->state = "Running: Copies are taken every 20 to 120 seconds while a chat changes.";
    layer->usage = {.projects = 2, .streams = 9, .ownStreams = 3, .bytes = 1900 * viewerTestMiB};
    open();
    EXPECT_EQ(sectionRow("thisDeviceSection", "notProtectedRow").first, "<no notProtectedRow>");
    closeViewer();
    drainEvents();

    struct Row {
        std::size_t chats;
        const char* title;
    } rows[] = {{1, "Not protected on this computer: 1 chat."},
                {3, "Not protected on this computer: 3 chats."}};
    for (const Row& row : rows) {
        layer->notProtected = row.chats;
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
    pictures("not-protected");
}

TEST_F(DavevaViewerTest, CountsAndSizesReadAsWords) {
    struct Case {
        DavevaDataLayer::Usage usage;
        std::string title;
        std::string detailStart;
    };
    layer->isRunning = true;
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
        closeViewer();
        open();
        const auto [title, detail] = sectionRow("thisDeviceSection", "storedRow");
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(detail.substr(0, c.detailStart.size()), c.detailStart);
    }
}

TEST_F(DavevaViewerTest, RedrawsOnTheLayerTheMeshAndTheSettingsAndLetsGoWhenClosed) {
    QWidget* window = &open();
    ASSERT_EQ(layer->observerCount(), 1u);
    EXPECT_EQ(sectionRow("thisDeviceSection", "emptyStateRow").first,
              "No Daveva Copies stored on this computer yet.");

    layer->isRunning = true;
    layer->usage = {.projects = 1, .streams = 2, .ownStreams = 1, .bytes = 3 * viewerTestMiB};
    layer->changed();
    EXPECT_EQ(chips().front(), "Daveva on [atom]");
    EXPECT_EQ(sectionRow("thisDeviceSection", "storedRow").first,
              "Copies of 1 project stored on this computer: 2 streams, 3 MB.");

    store->setMeshPeers({viewerTestPeer("studio-id-0001", "Studio", PeerKind::mac(), true)});
    EXPECT_TRUE(processEventsUntil([&] { return holders().size() == 1; }));
    layer->held = {{"studio-id-0001", 1}};
    layer->changed();
    EXPECT_EQ(holders().at(0).copies, "Holds the newest Copy of 1 of this computer's 1 stream.");
    store->setSyncHostName("Workbench");
    EXPECT_TRUE(processEventsUntil([&] {
        return text(section("thisDeviceSection"), "thisComputerName") == "Workbench (this computer)";
    }));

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
    QPointer<QWidget> closed = window;
    closeViewer();
    EXPECT_TRUE(closed.isNull());
    EXPECT_EQ(DavevaViewerWindowController::shared().window(), nullptr);
    EXPECT_EQ(layer->observerCount(), 0u) << "the closed window let go of its observer";
    open();
    EXPECT_EQ(layer->observerCount(), 1u);
    EXPECT_EQ(holders().at(0).name, "Studio");
}

} // namespace
} // namespace morvane
