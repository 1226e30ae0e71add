// The remote-access settings' mesh and pairing views on a real store on the Qt loop: what the
// Peers rows and the mesh computers list show for each state of the store, the leave
// confirmation, the join sheet's failures, and the pairing window sheet with its QR code (read
// back by a real QR decoder), its clipboard handling and the one answer a knocking computer gets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleFactory>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/CastTip.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "MorvaneProtocol/WireCast.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Remote/InterruptedArrivalsSection.h"
#include "Remote/MeshMacsView.h"
#include "Remote/PairMacSheet.h"
#include "Remote/PairingQRSheet.h"
#include "Remote/RemoteAccessSection.h"
#include "Settings/SettingsPaneFactories.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/StatusLight.h"

namespace morvane {
namespace {

using testing::ScopedHome;
using testing::TempDir;

// A join code of the real form and length (a payload of host name, key, secret and addresses).
const std::string meshPairingCode =
    "morvane://pair?d=pmdwcm90b2NvbFZlcnNpb24BaGhvc3ROYW1lZlN0dWRpb21ob3N0U3RhdGljS2V5WCBHsl1Xk0p1r7"
    "Qv2m9ZsC8yUeTqkD4n0f3aLwJxRb6hVm1wYWlyaW5nU2VjcmV0WCCa71cN5pE2sWq0XoLzGk8uYtH3dRv9bFjM6nAeQwPiU2dsYW5"
    "Ib3N0bDE5Mi4xNjguMS4yMGdsYW5Qb3J0GR-QaXRyYW5zcG9ydGNsYW4";

// Builds a device record as the store would list it. Each call generates a new key, so two devices
// built with the same id still have different fingerprints, and a test that checks a fingerprint
// has to keep the record it published. With withKey false the key stays as the record's
// constructor leaves it, which is how the tests get a device without a stored key.
PairedDevice meshViewsDevice(std::string id, PeerKind kind, std::string label, bool withKey = true) {
    PairedDevice device;
    device.deviceID = std::move(id);
    device.label = std::move(label);
    device.kind = std::move(kind);
    if (withKey) device.staticPublicKey = DeviceIdentity::generate().staticPublicKey();
    return device;
}

// Gives each test its own home, directory, settings and store, and no remote access that really
// runs. The tests write a state through stateForTesting() and then turn the Qt loop until the view
// has followed. Views are built as locals of a test body, so they are gone before the fixture's
// store is.
class MeshPairingViewsTest : public ::testing::Test {
protected:
    // The application has to exist before the clipboard is touched or a widget is built. The
    // clipboard belongs to the whole process, so it is emptied here: a code copied by an earlier
    // test would otherwise still be on it.
    void SetUp() override {
        testing::ensureQtApplication();
        // One fixed style keeps sizes and pictures from following the style of the desktop the
        // tests run on. The application takes ownership of the style object.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // Fills database as well as returning the store. The leave test needs that handle to
        // publish a cast and to look for it again without going through a view.
        store = testing::makeQtLoopStore(dir.path, settings, database);
        context = std::make_unique<SettingsContext>(SettingsContext{store, defaults});
        QApplication::clipboard()->clear();
    }

    // The widget as a person sees it: shown at a settings pane's width and laid out.
    static void present(QWidget& widget, int width = 560) {
        // The first height comes from a hint taken before the widget is shown and laid out, and
        // wrapped text may need another height once the real width is known. So the widget is
        // shown, the events are run and the height is taken a second time. adjustSize() may change
        // the width as well, which is why the width is given again.
        widget.resize(width, widget.sizeHint().height());
        widget.show();
        testing::drainEvents();
        widget.adjustSize();
        widget.resize(width, widget.sizeHint().height());
        testing::drainEvents();
    }
    // Saves the widget once in each appearance: "macs-no-mesh" becomes
    // MeshPairing/macs-no-mesh-light and MeshPairing/macs-no-mesh-dark. The appearance object
    // lives for one pass of the loop. The widget is presented again inside the pass, so it stays
    // shown at the given width and the test can go on using it.
    static void pictures(QWidget& widget, const std::string& name, int width = 560) {
        for (bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            testing::drainEvents();
            present(widget, width);
            testing::saveViewPNG(widget, "MeshPairing/" + name + (dark ? "-dark" : "-light"));
        }
    }
    // Turns the loop until a message box of this object name is a visible descendant of parent, so
    // parent must be the widget the box was opened under. The box is looked up again on each check
    // because it may not exist yet when the wait begins. If no box turns up, the result is null,
    // which callers assert on before they touch it.
    static QMessageBox* waitForBox(QWidget& parent, const QString& name) {
        QMessageBox* box = nullptr;
        testing::processEventsUntil([&] {
            box = parent.findChild<QMessageBox*>(name);
            return box && box->isVisible();
        });
        return box;
    }

    // The order of these members matters, since they are destroyed from the last to the first: the
    // context and the store go before the settings they were built on and before the directory
    // given to the store. defaults is built from settings and so has to follow it.
    ScopedHome home;
    TempDir dir{"mesh-pairing-views"};
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    std::unique_ptr<SettingsContext> context;
};

// --- The mesh computers list -------------------------------------------------------------------

TEST_F(MeshPairingViewsTest, TheComputersListFollowsTheStoresMembershipAndPresence) {
    // Set before the view is built, because the "Add device…" button is enabled only while the
    // sync server runs; the end of this test turns the flag off to show that.
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    MeshMacsView view(store, store->remoteAccess(), store->runners());

    // No mesh: both entry points, no rows, nothing to leave.
    present(view);
    EXPECT_TRUE(view.addDeviceButton()->isEnabled());
    EXPECT_TRUE(view.joinMeshButton()->isVisible());
    EXPECT_EQ(view.joinMeshButton()->accessibleName(), QStringLiteral("Join mesh\u2026"));
    EXPECT_EQ(view.addDeviceButton()->accessibleName(), QStringLiteral("Add device\u2026"));
    EXPECT_TRUE(view.rows().empty());
    EXPECT_FALSE(view.leaveButton()->isVisible());
    pictures(view, "macs-no-mesh");

    // One computer linked over the local network.
    PairedDevice studio = meshViewsDevice("m1", PeerKind::mac(), "Studio");
    // A row joins two separate inputs: the paired device gives its name and key, the presence
    // gives its link. They meet through the device id, so both have to say "m1".
    PeerPresence linked;
    linked.deviceID = "m1";
    linked.connected = true;
    linked.transport = SyncTransportHint::lan;
    store->remoteAccess().stateForTesting().setPairedDevices({studio});
    store->setMeshPeers({linked});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.rows().size() == 1; }));
    // The row is fetched from the view again after later publishes and not kept, so the test does
    // not depend on whether the view updates its row widgets or builds new ones.
    PairedDeviceRow* row = view.rows().front();
    EXPECT_EQ(row->objectName(), QStringLiteral("meshMacRow:m1"));
    EXPECT_EQ(row->captionLabel()->text(), QStringLiteral("via Direct (LAN)"));
    EXPECT_EQ(row->dot()->colour(), QColor(0x34, 0xa8, 0x53));
    // isVisibleTo(row) asks whether the label would show if the row did. The answer depends on
    // what the row decided for its label and not on whether the window is on screen.
    EXPECT_FALSE(row->errorLabel()->isVisibleTo(row));
    // The expected text is computed from the very record that was published. A second call of
    // meshViewsDevice would have made another key and so another fingerprint.
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("keyFingerprint"))->text().toStdString(),
              DeviceIdentity::fingerprint(studio.staticPublicKey));
    EXPECT_FALSE(view.joinMeshButton()->isVisible()) << "a paired computer makes this one a member";
    EXPECT_TRUE(view.leaveButton()->isVisible());
    pictures(view, "macs-linked-lan");

    // The link is down with an error and nothing connects inbound: dimmed dot, orange line.
    PeerPresence failing;
    // This presence does not set connected or a transport. Published alone, it takes the place of
    // the linked one, so the row has to drop its "via Direct (LAN)" caption as well as show the
    // error.
    failing.deviceID = "m1";
    failing.lastError = "Couldn't reach 192.168.1.20:7717: connection refused after several attempts, "
                        "the host may be asleep or its remote access may be off";
    store->setMeshPeers({failing});
    // Rows are checked for being empty first, because front() on an empty vector is undefined and
    // the list may be empty for a moment while the view follows the store.
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return !view.rows().empty() && view.rows().front()->errorLabel()->isVisibleTo(view.rows().front());
    }));
    row = view.rows().front();
    EXPECT_EQ(row->errorLabel()->text().toStdString(), *failing.lastError);
    EXPECT_TRUE(row->errorLabel()->wordWrap()) << "the error wraps, never truncates";
    // The dimmed dot is recognised by an alpha below one half, so the test does not tie itself to
    // an exact shade. The connected dot is compared with its full colour instead.
    EXPECT_LT(row->dot()->colour().alphaF(), 0.5);
    EXPECT_FALSE(row->captionLabel()->isVisibleTo(row));
    pictures(view, "macs-offline-error");

    // The same computer connected inbound: green, the stale error hidden.
    store->remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({"m1"});
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return !view.rows().front()->errorLabel()->isVisibleTo(view.rows().front()); }));
    EXPECT_EQ(view.rows().front()->dot()->colour(), QColor(0x34, 0xa8, 0x53));

    // Paired only with a cloud runner: a member, so no "Join mesh…", but nothing listed or to leave.
    store->remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({});
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("r1", PeerKind::cloud(), "Runner")});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.rows().empty(); }));
    EXPECT_FALSE(view.joinMeshButton()->isVisible());
    EXPECT_FALSE(view.leaveButton()->isVisible());
    pictures(view, "macs-runner-only");

    // Still starting: "Add device…" waits for the sync server.
    store->remoteAccess().stateForTesting().setSyncRunning(false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !view.addDeviceButton()->isEnabled(); }));
}

// Told by a computer of the mesh that it removed this one: the pane says so above the rows, and
// that computer's row says it refused this one.
TEST_F(MeshPairingViewsTest, AComputerThatRemovedThisOneIsNamedAboveTheRows) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    MeshMacsView view(store, store->remoteAccess(), store->runners());
    present(view);
    EXPECT_FALSE(view.removedNotice()->isVisible());

    // Both computers stay paired throughout this test. Being removed by one of them is a separate
    // record in the store, so the notice has to appear beside two rows and not in place of one.
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("m1", PeerKind::mac(), "Laptop"),
         meshViewsDevice("m2", PeerKind::mac(), "Workshop")});
    PeerPresence refused;
    refused.deviceID = "m1";
    // The error is given by the connection's own constant, while the check further down spells out
    // the words the row shows. The row therefore has to recognise this error as a removal.
    refused.lastError = SyncClientConnection::removedByHost;
    PeerPresence linked;
    linked.deviceID = "m2";
    linked.connected = true;
    linked.transport = SyncTransportHint::lan;
    store->setMeshPeers({refused, linked});
    // The notice takes its name from this record and the row its line from the presence above.
    // Both have to be published for the two places to tell the same story.
    store->remoteAccess().stateForTesting().setRemovedFromMeshBy({RemovedBy{"m1", "Laptop", Date::now()}});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.removedNotice()->isVisible(); }));
    EXPECT_EQ(
        view.removedNotice()->text(),
        QStringLiteral("Laptop removed this computer from its devices. This computer no longer links to "
                       "it, and file locks are not decided here until it is paired again."));
    const std::vector<PairedDeviceRow*> rows = view.rows();
    ASSERT_EQ(rows.size(), 2u);
    // The row is found by its object name, so the test assumes nothing about the order in which
    // the list shows the two computers.
    const auto laptop = std::find_if(rows.begin(), rows.end(), [](PairedDeviceRow* row) {
        return row->objectName() == QStringLiteral("meshMacRow:m1");
    });
    ASSERT_NE(laptop, rows.end());
    EXPECT_EQ((*laptop)->errorLabel()->text(), QStringLiteral("Removed this computer from its devices"));
    pictures(view, "macs-removed-by-one");

    store->remoteAccess().stateForTesting().setRemovedFromMeshBy(
        {RemovedBy{"m1", "Laptop", Date::now()}, RemovedBy{"m2", "Workshop", Date::now()}});
    // The notice is already visible from the single removal, so waiting for visibility would
    // succeed at once with the old text. "Laptop and" can begin only the wording for two names,
    // which makes it a sign that the new text has arrived.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view.removedNotice()->text().startsWith("Laptop and"); }));
    EXPECT_EQ(view.removedNotice()->text(),
              QStringLiteral(
                  "Laptop and Workshop removed this computer from their devices. This computer no longer "
                  "links to them, and file locks are not decided here until it is paired again."));

    // Paired again: the notice goes.
    store->remoteAccess().stateForTesting().setRemovedFromMeshBy({});
    ASSERT_TRUE(testing::processEventsUntil([&] { return !view.removedNotice()->isVisible(); }));
}

TEST_F(MeshPairingViewsTest, LeavingAsksFirstWithTheCountOfComputersAndCancelKeepsEverything) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    // The phone stands between the computers on purpose of the count: four devices are paired but
    // three rows are expected, and the confirmation has to say 3 and not 4.
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("m1", PeerKind::mac(), "Studio"), meshViewsDevice("p1", PeerKind::iphone(), "Phone"),
         meshViewsDevice("m2", PeerKind::mac(), "Laptop"), meshViewsDevice("m3", PeerKind::mac(), "Tower")});
    MeshMacsView view(store, store->remoteAccess(), store->runners());
    present(view);
    ASSERT_EQ(view.rows().size(), 3u);

    // The click has to return while the confirmation is up, or the lines below could not look for
    // it. A box run in a nested event loop from the click would hold the test here.
    QTest::mouseClick(view.leaveButton(), Qt::LeftButton);
    QMessageBox* box = waitForBox(view, QStringLiteral("leaveMeshConfirmation"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Leave the mesh?"));
    EXPECT_EQ(
        box->informativeText().toStdString(),
        "This leaves the group, forgetting all 3 mesh computers and dropping every mesh connection. Your "
        "sessions stop appearing on those computers, and theirs stop appearing here. The other members "
        "drop this computer too. You can re-join anytime.");
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*box,
                             std::string("MeshPairing/leave-confirmation") + (dark ? "-dark" : "-light"));
    }
    QAbstractButton* cancel = nullptr;
    QAbstractButton* leave = nullptr;
    // The buttons are found by their text, which checks the wording too. Each pointer stays null
    // if no button carries that text, and the assertion after the loop catches that before either
    // is clicked.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == QStringLiteral("Cancel")) cancel = button;
        if (button->text() == QStringLiteral("Leave mesh")) leave = button;
    }
    ASSERT_TRUE(cancel && leave);
    cancel->click();
    // A cancel gives no event to wait for. The loop runs for a fixed time instead, so that a leave
    // started by mistake could reach the store before the devices are counted. Four are expected
    // because the phone counts as a paired device although it has no row here.
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(store->remoteAccess().pairedDevices().size(), 4u) << "Cancel left the mesh";
    EXPECT_EQ(view.rows().size(), 3u);

    // With one computer the message is in the singular. "Leave mesh" hands the leave to the
    // store (which drops the computer's casts) and changes no row itself.
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("m1", PeerKind::mac(), "Studio")});
    // The cast gives the leave something that can be seen from outside the view: it comes from
    // "m1", and leaving makes the store drop that computer's casts. Without it there would be
    // nothing to tell that the button reached the store, since the row is expected to stay.
    database->publishCast("m1", "presence", CastMode::state(), std::string("k"), "t", {1}, false,
                          Date::fromReferenceSeconds(800000000));
    // The click must wait for the shorter list, because the confirmation counts the computers and
    // would otherwise still speak of three.
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.rows().size() == 1; }));
    QTest::mouseClick(view.leaveButton(), Qt::LeftButton);
    // The cancelled box had the same object name, and findChild returns an earlier child first.
    // The view therefore has to have deleted the finished box for this lookup to reach the new
    // one.
    box = waitForBox(view, QStringLiteral("leaveMeshConfirmation"));
    ASSERT_TRUE(box);
    // The word "and" belongs to the check: "mesh computer" alone would also be found in "mesh
    // computers", so the singular would not be proved.
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("forgetting all 1 mesh computer and")));
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("Leave mesh")) button->click();
    // Reads the casts from the database itself on each call, so the wait below sees the store's
    // deletion and not something a view remembers.
    const auto castsOfStudio = [&] {
        for (const CastTip& tip : database->castTips())
            if (tip.originHostID == "m1") return true;
        return false;
    };
    ASSERT_TRUE(testing::processEventsUntil([&] { return !castsOfStudio(); })) << "the store did not leave";
    EXPECT_EQ(view.rows().size(), 1u) << "the row waits for the store to republish";
    // Once the store republishes without computers, "Join mesh…" is back and nothing is left to leave.
    store->remoteAccess().stateForTesting().setPairedDevices({});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.rows().empty(); }));
    EXPECT_FALSE(view.leaveButton()->isVisible());
    EXPECT_TRUE(view.joinMeshButton()->isVisible());
}

// --- The join sheet ----------------------------------------------------------------------------

TEST_F(MeshPairingViewsTest, TheJoinSheetRefusesABlankCodeAndSaysWhyAnAttemptFailed) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    MeshMacsView view(store, store->remoteAccess(), store->runners());
    present(view);
    QTest::mouseClick(view.joinMeshButton(), Qt::LeftButton);
    // pairSheet() is null while no sheet is open, so it is tested before its visibility is asked
    // for.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view.pairSheet() && view.pairSheet()->isVisible(); }));
    PairMacSheet* sheet = view.pairSheet();
    EXPECT_EQ(sheet->objectName(), QStringLiteral("PairMacSheet"));
    EXPECT_EQ(sheet->codeField()->accessibleName(), QStringLiteral("Join link"));
    EXPECT_EQ(sheet->codeField()->placeholderText(), QStringLiteral("morvane://pair?d=\u2026"));
    EXPECT_FALSE(sheet->joinButton()->isEnabled());
    QTest::keyClicks(sheet->codeField(), QStringLiteral("   "));
    EXPECT_FALSE(sheet->joinButton()->isEnabled()) << "blanks are no code";
    // Return in the field is a second way to start an attempt, apart from the button. It has to
    // refuse blanks by itself, since a disabled button does not stop a key pressed in the field.
    QTest::keyClick(sheet->codeField(), Qt::Key_Return);
    EXPECT_FALSE(sheet->pairing());
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*sheet,
                             std::string("MeshPairing/join-sheet-empty") + (dark ? "-dark" : "-light"));
    }

    // Remote access is off here (no peer client): the attempt fails at once with its reason.
    sheet->codeField()->setText(QStringLiteral("  ") + QString::fromStdString(meshPairingCode) +
                                QStringLiteral(" "));
    ASSERT_TRUE(sheet->joinButton()->isEnabled());
    QTest::mouseClick(sheet->joinButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return sheet->errorLabel()->isVisible(); }));
    EXPECT_EQ(sheet->errorLabel()->text(), QStringLiteral("Turn on remote access first."));
    EXPECT_EQ(sheet->errorLabel()->objectName(), QStringLiteral("pairError"));
    // A failed attempt has to end the pairing state too, not just show its message; otherwise the
    // sheet would still count as busy behind the error.
    EXPECT_FALSE(sheet->pairing());
    EXPECT_TRUE(sheet->codeField()->text().startsWith(QStringLiteral("  morvane://")))
        << "the code stays as typed";
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*sheet,
                             std::string("MeshPairing/join-sheet-offline") + (dark ? "-dark" : "-light"));
    }

    // Cancel closes the sheet.
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    // The view gives up its pointer when the sheet closes. The local sheet pointer must not be
    // used from here on.
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.pairSheet() == nullptr; }));
}

TEST_F(MeshPairingViewsTest, ClosingTheJoinSheetDuringAnAttemptCancelsItAndLeavesNoMessage) {
    // The sheet is built directly, without the mesh list, so that the test decides by itself when
    // the event loop turns.
    PairMacSheet sheet(store, storeOwned(store, store->remoteAccess()));
    sheet.show();
    sheet.codeField()->setText(QString::fromStdString(meshPairingCode));
    // pair() starts the attempt and returns before its result is known. Remote access is off, so
    // the attempt would fail as soon as the loop runs; the checks that follow hold because nothing
    // turns the loop between here and reject().
    sheet.pair();
    EXPECT_TRUE(sheet.pairing());
    EXPECT_TRUE(sheet.waitingLabel()->isVisibleTo(&sheet));
    EXPECT_FALSE(sheet.codeField()->isEnabled());
    EXPECT_FALSE(sheet.joinButton()->isEnabled());
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        // No loop turn here: the attempt must still be running when the sheet closes.
        testing::saveViewPNG(sheet,
                             std::string("MeshPairing/join-sheet-connecting") + (dark ? "-dark" : "-light"));
    }
    // Closed before the attempt ends: its failure must not surface.
    sheet.reject();
    // Gives the attempt time to end after the sheet was closed. Had closing not cut it off, its
    // failure would reach the sheet in this time.
    testing::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(sheet.pairing());
    EXPECT_FALSE(sheet.errorLabel()->isVisibleTo(&sheet));
    // The text is checked as well as the visibility, because a late failure could have written its
    // message into a label that is merely hidden.
    EXPECT_TRUE(sheet.errorLabel()->text().isEmpty());
}

// --- The pairing window sheet ------------------------------------------------------------------

TEST_F(MeshPairingViewsTest, TheQRImageDrawsEachModuleAsTenByTenPixels) {
    // The image is made by a static function, so its measures can be checked without a sheet or a
    // pairing window.
    const QImage image = PairingQRSheet::qrImage(meshPairingCode);
    ASSERT_FALSE(image.isNull());
    // A code with 57 modules on a side, for example, must give 570 pixels. A scale that is not a
    // whole number would leave modules of uneven width.
    EXPECT_EQ(image.width() % 10, 0) << "each module is 10 by 10 pixels";
    EXPECT_EQ(image.width(), image.height());
}

TEST_F(MeshPairingViewsTest, TheSheetWaitsForTheCodeThenShowsItAsQRAndTextAndCopiesItAsASecret) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    RemoteAccessSection section(*context);
    present(section, 640);
    // Remote access has no sync host here, so opening the window publishes nothing.
    QTest::mouseClick(section.meshMacs()->addDeviceButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return section.pairingSheet() && section.pairingSheet()->isVisible(); }));
    PairingQRSheet* sheet = section.pairingSheet();
    // Lets the request to open the window run its course. Without this time the missing code below
    // could just mean that the store had not been asked yet.
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(store->remoteAccess().pairingQR());
    EXPECT_TRUE(sheet->waitingSpinner()->isVisible());
    EXPECT_FALSE(sheet->codeArea()->isVisible());
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*sheet,
                             std::string("MeshPairing/qr-sheet-waiting") + (dark ? "-dark" : "-light"));
    }

    // Publishes the code as the store would once a window is open. The sheet is not told directly:
    // it has to notice the change in the store and swap the spinner for the code.
    store->remoteAccess().stateForTesting().setPairingQR(meshPairingCode);
    ASSERT_TRUE(testing::processEventsUntil([&] { return sheet->codeArea()->isVisible(); }));
    EXPECT_FALSE(sheet->waitingSpinner()->isVisible());
    auto* code = sheet->findChild<ElidedLineLabel*>(QStringLiteral("joinCode"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->accessibleName(), QStringLiteral("Join code"));
    // text() keeps the whole code while shownText() is what fits the width, with an ellipsis in
    // the middle. Copying has to take the former, since a shortened code could not be used to
    // join.
    EXPECT_EQ(code->text().toStdString(), meshPairingCode);
    EXPECT_TRUE(code->shownText().contains(QChar(0x2026))) << "the long code loses its middle";
    EXPECT_EQ(sheet->copyButton()->text(), QStringLiteral("Copy join code"));
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*sheet, std::string("MeshPairing/qr-sheet-code") + (dark ? "-dark" : "-light"));
    }

    // A real decoder reads the QR as the sheet draws it, quiet zone and all.
    auto* qr = sheet->findChild<QLabel*>(QStringLiteral("pairingQRImage"));
    ASSERT_TRUE(qr && qr->isVisible());
    // The parent of the image label is saved, not the label, so the picture includes the margin
    // around the code that a decoder needs to find its edges.
    const std::filesystem::path png = testing::saveViewPNG(*qr->parentWidget(), "MeshPairing/qr-card");
    QProcess zbar;
    // zbarimg has to be installed and on the path. With --raw it prints the content without naming
    // the kind of code, and -q keeps its summary out, so the output can be compared directly.
    zbar.start(QStringLiteral("zbarimg"),
               {QStringLiteral("--raw"), QStringLiteral("-q"), QString::fromStdString(png.string())});
    // Also false when the program could not be started, so a machine without the decoder fails
    // here and does not pass with the check left out.
    ASSERT_TRUE(zbar.waitForFinished(20000));
    // The decoder ends its output with a newline, which trimmed() takes off before the comparison.
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString(), meshPairingCode);

    // Copying: the whole code, marked secret; "Copied" turns back by itself.
    QTest::mouseClick(sheet->copyButton(), Qt::LeftButton);
    // Checked straight after the click with no wait, so the label has to change within the click
    // itself.
    EXPECT_EQ(sheet->copyButton()->text(), QStringLiteral("Copied"));
    // The mime data belongs to the clipboard and is good only until the content changes. It is
    // read in full here, before "Done" empties the clipboard.
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->text().toStdString(), meshPairingCode);
    // KDE's clipboard manager reads this format and keeps content marked "secret" out of its
    // history. The plain text beside it is still there for pasting.
    EXPECT_EQ(copied->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    // These pictures have to come before the wait below, because the "Copied" label lasts only a
    // short while.
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*sheet,
                             std::string("MeshPairing/qr-sheet-copied") + (dark ? "-dark" : "-light"));
    }
    // The label turns back after a delay and not through anything the test does, so the wait is
    // given a limit of its own.
    EXPECT_TRUE(testing::processEventsUntil(
        [&] { return sheet->copyButton()->text() == QStringLiteral("Copy join code"); },
        std::chrono::seconds(5)));

    // Done ends the window, and the code leaves the clipboard with it.
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !store->remoteAccess().pairingQR(); }));
    // Emptying the clipboard is waited for separately from the end of the window, so the two may
    // happen in either order.
    EXPECT_TRUE(testing::processEventsUntil([&] { return QApplication::clipboard()->text().isEmpty(); }));
    EXPECT_EQ(section.pairingSheet(), nullptr);
}

TEST_F(MeshPairingViewsTest, EndingTheWindowLeavesWhatTheUserCopiedSinceOnTheClipboard) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    RemoteAccessSection section(*context);
    present(section, 640);
    section.showPairing();
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return section.pairingSheet() && section.pairingSheet()->isVisible(); }));
    store->remoteAccess().stateForTesting().setPairingQR(meshPairingCode);
    ASSERT_TRUE(testing::processEventsUntil([&] { return section.pairingSheet()->codeArea()->isVisible(); }));
    // The code goes onto the clipboard first and is then replaced by the user's text. When the
    // window ends, the sheet therefore has to look at what the clipboard holds; emptying it
    // because a code was once copied would destroy the note.
    section.pairingSheet()->copyCode();
    QApplication::clipboard()->setText(QStringLiteral("a note of the user's"));
    // Escape: a dismissal other than "Done" ends the window all the same.
    QTest::keyClick(section.pairingSheet(), Qt::Key_Escape);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !store->remoteAccess().pairingQR(); }));
    // An unwanted clearing could come after the code has left the store, and there is no event
    // that marks its absence. The extra time lets it happen before the clipboard is read.
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("a note of the user's"));
}

TEST_F(MeshPairingViewsTest, TheSectionGoingAwayWithTheSheetUpEndsTheWindow) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    // Held by a pointer so that the section can be destroyed in the middle of the test, with its
    // sheet still open.
    auto section = std::make_unique<RemoteAccessSection>(*context);
    present(*section, 640);
    section->showPairing();
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return section->pairingSheet() && section->pairingSheet()->isVisible(); }));
    store->remoteAccess().stateForTesting().setPairingQR(meshPairingCode);
    testing::processEventsFor(std::chrono::milliseconds(20));
    // Neither "Done" nor Escape is used here: destruction alone has to end the window. The fixture
    // still holds the store, so the request has somewhere to go, and the wait below lets it be
    // carried out on the loop.
    section.reset();
    EXPECT_TRUE(testing::processEventsUntil([&] { return !store->remoteAccess().pairingQR(); }));
}

TEST_F(MeshPairingViewsTest, JoinAdmitsTheKnockingComputerOnceAndAnotherRequestGetsItsOwnQuestion) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    // A real identity is needed for the first request. The request carries just an id and a label,
    // so the fingerprint the dialog shows can come only from the id, and it is compared with the
    // identity's own.
    const DeviceIdentity knocking = DeviceIdentity::generate();
    RemoteAccessSection section(*context);
    present(section, 640);
    section.showPairing();
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return section.pairingSheet() && section.pairingSheet()->isVisible(); }));
    PairingQRSheet* sheet = section.pairingSheet();
    store->remoteAccess().stateForTesting().setPairingQR(meshPairingCode);

    // Puts a request to the store as a knocking computer would and returns at once, with the
    // approval left running on the store's executor. The answer has three states: empty while the
    // question is open, true when admitted, false when refused. It is written through a reference
    // when the approval ends, so the variable passed in has to outlive that, and the test waits
    // for each one.
    auto ask = [&](std::string deviceID, std::string label, std::optional<bool>& answer) {
        boost::asio::co_spawn(store->mainExecutor()->asioExecutor(),
                              store->remoteAccess().approveMacPairing(deviceID, label),
                              [&answer](std::exception_ptr error, bool admitted) {
                                  EXPECT_FALSE(error);
                                  answer = admitted;
                              });
    };
    std::optional<bool> first;
    ask(knocking.hostID(), "Ana's Laptop", first);
    QMessageBox* box = waitForBox(*sheet, QStringLiteral("macPairConfirmation"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Let \u201cAna's Laptop\u201d join?"));
    EXPECT_EQ(box->windowTitle(), box->text());
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("It joins the whole group \u2014")));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("Key fingerprint: ") +
                                                QString::fromStdString(knocking.fingerprint())));
    // Return presses the default button of a dialog, so the default has to be the refusing one.
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Cancel")) << "Return must not admit";
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*box, std::string("MeshPairing/knock-dialog") + (dark ? "-dark" : "-light"));
    }
    QAbstractButton* join = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("Join")) join = button;
    ASSERT_TRUE(join);
    join->click();
    // Clicking Join also closes the dialog, and a closing dialog normally means a refusal. The
    // sheet must send its answer once, with Join first, and leave the store without a pending
    // request so that the next one can be asked.
    ASSERT_TRUE(testing::processEventsUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(*first) << "the closing dialog's refusal overtook Join";
    EXPECT_FALSE(store->remoteAccess().pendingMacPairRequest());

    // A second computer gets a question of its own; the first dialog's end refused nothing.
    std::optional<bool> second;
    ask("phone-1", "Old Phone", second);
    // A guarded pointer, because the sheet may delete the box as soon as it is answered. It turns
    // null by itself, where a plain pointer would be left pointing at freed memory.
    QPointer<QMessageBox> next;
    ASSERT_TRUE(testing::processEventsUntil([&] {
        next = sheet->joinRequestBox();
        return next && next->isVisible();
    }));
    // The second question has to be open and unanswered at this point. Had the first dialog sent
    // its refusal late, it would have been taken as the answer to this request.
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(next->text(), QStringLiteral("Let \u201cOld Phone\u201d join?"));
    EXPECT_FALSE(next->informativeText().contains(QStringLiteral("Key fingerprint")))
        << "no stored key and no identifier of the hashed form: nothing to show";
    // Escape refuses.
    QTest::keyClick(next, Qt::Key_Escape);
    ASSERT_TRUE(testing::processEventsUntil([&] { return second.has_value(); }));
    EXPECT_FALSE(*second);

    // A request the store times out closes its question without an answer of the sheet's.
    std::optional<bool> third;
    ask(DeviceIdentity::generate().hostID(), "Tower", third);
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return sheet->joinRequestBox() && sheet->joinRequestBox()->isVisible(); }));
    QPointer<QMessageBox> timedOut = sheet->joinRequestBox();
    // Resolves the request in the store without touching the dialog, just as a time limit would.
    // The sheet has to notice that its request is gone and close the question.
    store->remoteAccess().resolveMacPairing(false);
    // Waits for both ends: the request has its answer and the question is gone. A box that was
    // deleted counts as gone, which is why the guarded pointer is tested before its visibility.
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return third.has_value() && (!timedOut || !timedOut->isVisible()); }));
    EXPECT_FALSE(*third);
    sheet->accept();
}

// --- The remote access section -----------------------------------------------------------------

TEST_F(MeshPairingViewsTest, ThePeersSectionShowsItsRowsOnlyWhileRemoteAccessRunsOrStarts) {
    // The fixture sets neither the running nor the starting flag, so the first checks see a
    // stopped remote access: the section keeps its title while the content under it is hidden.
    RemoteAccessSection section(*context);
    present(section, 640);
    EXPECT_TRUE(section.peersSection()->isVisible());
    EXPECT_EQ(section.peersSection()->title(), QStringLiteral("Peers"));
    EXPECT_FALSE(section.meshMacs()->isVisible());
    EXPECT_FALSE(section.noPhonesLabel()->isVisible());
    EXPECT_FALSE(section.reconnectingLabel()->isVisible());
    EXPECT_FALSE(section.arrivals()->isVisible());
    pictures(*section.peersSection(), "peers-stopped", 600);

    // Starting is a state between the two others: the rows already show, so paired devices do not
    // seem lost, but "Add device…" stays disabled until the server runs.
    store->remoteAccess().stateForTesting().setSyncStartInFlight(true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return section.reconnectingLabel()->isVisible(); }));
    EXPECT_EQ(section.reconnectingLabel()->text(), QStringLiteral("Reconnecting\u2026"));
    EXPECT_TRUE(section.noPhonesLabel()->isVisible());
    EXPECT_EQ(section.noPhonesLabel()->text(), QStringLiteral("No paired iPhones yet."));
    EXPECT_FALSE(section.meshMacs()->addDeviceButton()->isEnabled());
    pictures(*section.peersSection(), "peers-reconnecting", 600);

    // Running, even with the start not yet marked finished: no "Reconnecting…".
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !section.reconnectingLabel()->isVisible(); }));
    store->remoteAccess().stateForTesting().setSyncStartInFlight(false);

    // Phones and runners are listed with their dot; computers only in the mesh list.
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("p1", PeerKind::iphone(), "Ana's iPhone"),
         meshViewsDevice("m1", PeerKind::mac(), "Studio"),
         meshViewsDevice("r1", PeerKind::cloud(), "Cloud runner"),
         meshViewsDevice("p2", PeerKind::iphone(), "Work iPhone", false)});
    store->remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({"p1"});
    ASSERT_TRUE(testing::processEventsUntil([&] { return section.phoneRows().size() == 3; }));
    std::vector<PairedDeviceRow*> rows = section.phoneRows();
    EXPECT_EQ(rows[0]->objectName(), QStringLiteral("pairedDeviceRow:p1"));
    EXPECT_EQ(rows[1]->objectName(), QStringLiteral("pairedDeviceRow:r1"));
    EXPECT_EQ(rows[2]->objectName(), QStringLiteral("pairedDeviceRow:p2"));
    EXPECT_EQ(rows[0]->dot()->colour(), QColor(0x34, 0xa8, 0x53));
    EXPECT_LT(rows[2]->dot()->colour().alphaF(), 0.5) << "known but not connected: the grey dot";
    // The label exists in a row without a key too, only hidden, so it can be looked up and asked
    // without a null check.
    EXPECT_FALSE(rows[2]->findChild<QLabel*>(QStringLiteral("keyFingerprint"))->isVisibleTo(rows[2]))
        << "no stored key, no fingerprint";
    EXPECT_FALSE(section.noPhonesLabel()->isVisible());
    EXPECT_EQ(section.meshMacs()->rows().size(), 1u);
    pictures(*section.peersSection(), "peers-phones", 600);

    // The dot turns green as the phone connects.
    store->remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({"p1", "p2"});
    // The size is tested before the third row is read, because the list may be shorter for a
    // moment while the view follows the change.
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return section.phoneRows().size() == 3 &&
               section.phoneRows()[2]->dot()->colour() == QColor(0x34, 0xa8, 0x53);
    }));

    // Computers alone: the empty-list line.
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("m1", PeerKind::mac(), "Studio")});
    ASSERT_TRUE(testing::processEventsUntil([&] { return section.noPhonesLabel()->isVisible(); }));
    EXPECT_TRUE(section.phoneRows().empty());

    // Revoke goes to the store at once, without a question (the store forgets the device's
    // runner card among other things); the row goes when the store republishes.
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("r1", PeerKind::cloud(), "Cloud runner")});
    // Gives the runner a card in the store, so that the revoke has an effect that can be observed
    // there. The row cannot serve for that, as it is expected to stay until the list is published
    // again.
    store->setRunnerPresenceByHost({{"r1", RunnerPresence{}}});
    ASSERT_TRUE(testing::processEventsUntil([&] { return section.phoneRows().size() == 1; }));
    QTest::mouseClick(section.phoneRows()[0]->revokeButton(), Qt::LeftButton);
    // The search covers all descendants of the section, so a question opened from the row or the
    // list would be found as well.
    EXPECT_FALSE(section.findChild<QMessageBox*>());
    ASSERT_TRUE(testing::processEventsUntil([&] { return store->runnerPresenceByHost().empty(); }));
    // The row depends on the published list of devices, which still holds r1. Removing the row at
    // the click would make the view disagree with the store.
    EXPECT_EQ(section.phoneRows().size(), 1u);
    store->remoteAccess().stateForTesting().setPairedDevices({});
    ASSERT_TRUE(testing::processEventsUntil([&] { return section.phoneRows().empty(); }));
}

TEST_F(MeshPairingViewsTest, InterruptedArrivalsShowWhilePromptsWaitAndNameTheirSource) {
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("m1", PeerKind::mac(), "Studio")});
    RemoteAccessSection section(*context);
    present(section, 640);
    EXPECT_FALSE(section.arrivals()->isVisible());

    // The fields are the transfer's id, its title and the id of the computer it came from. The
    // first resolves to "Studio" through the paired devices set above; the second has no title and
    // a source that is not paired, so it exercises both fallback texts.
    store->transfers().stateForTesting().setPendingArrivedTransfers(
        {{"t1", "Fix the login redirect", "m1"}, {"t2", "", "gone"}});
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return section.arrivals()->isVisible() && section.arrivals()->rows().size() == 2; }));
    std::vector<QWidget*> rows = section.arrivals()->rows();
    EXPECT_EQ(rows[0]->objectName(), QStringLiteral("arrivalRow:t1"));
    EXPECT_EQ(rows[0]->findChild<ElidedLineLabel*>(QStringLiteral("arrivalTitle"))->text(),
              QStringLiteral("Fix the login redirect"));
    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("arrivalSource"))->text(),
              QStringLiteral("from Studio"));
    EXPECT_EQ(rows[1]->findChild<ElidedLineLabel*>(QStringLiteral("arrivalTitle"))->text(),
              QStringLiteral("Untitled chat"));
    EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("arrivalSource"))->text(),
              QStringLiteral("from another computer"));
    pictures(*section.arrivals(), "arrivals", 600);

    // Discarding the last prompts hides the section once the store drops them.
    store->transfers().stateForTesting().setPendingArrivedTransfers({{"t2", "", "gone"}});
    ASSERT_TRUE(testing::processEventsUntil([&] { return section.arrivals()->rows().size() == 1; }));
    // The buttons of a row are told apart by their text. The test does not publish an empty list
    // afterwards, so the section can hide only because the click reached the store and the store
    // dropped the prompt.
    for (QPushButton* button : section.arrivals()->rows()[0]->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Discard")) QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !section.arrivals()->isVisible(); }));
}

// The settings pane holds the section where its placeholder was, laid out as the settings
// window shows it: in a scroll area that gives the pane the height its width needs.
TEST_F(MeshPairingViewsTest, TheRemotePaneHoldsTheRemoteAccessSection) {
    // One phone and one computer, so that both lists in the pane have a row when its height is
    // checked.
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    store->remoteAccess().stateForTesting().setPairedDevices(
        {meshViewsDevice("p1", PeerKind::iphone(), "Ana's iPhone"),
         meshViewsDevice("m1", PeerKind::mac(), "Studio")});
    for (bool dark : {false, true}) {
        // Declared before the scroll area and therefore destroyed after it, so the pane is built,
        // shown and torn down under the same appearance.
        testing::ScopedAppearance appearance(dark);
        QScrollArea area;
        area.setWidgetResizable(true);
        // The scroll area takes ownership of the pane and deletes it at the end of the pass, so
        // the second appearance gets a newly built pane. The area has to be resizable for it to
        // fit the pane to its own width.
        area.setWidget(makeRemoteSettingsTab(*context, nullptr));
        area.resize(660, 900);
        area.show();
        testing::drainEvents();
        QWidget* pane = area.widget();
        auto* section = pane->findChild<RemoteAccessSection*>();
        ASSERT_TRUE(section);
        // Wrapped text needs more height the narrower it gets. The section has to get at least the
        // height that its actual width calls for, or its lower rows would be squeezed or cut off.
        EXPECT_GE(section->height(), section->heightForWidth(section->width()));
        for (QLabel* label : pane->findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains(QStringLiteral("no mesh yet"))) << "the placeholder stayed";
        testing::saveViewPNG(*pane, std::string("MeshPairing/remote-pane") + (dark ? "-dark" : "-light"));
    }
}

} // namespace
} // namespace morvane
