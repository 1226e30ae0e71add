// Two computers of the mesh, as the windows of one of them show them: this computer is a whole
// store on the Qt loop, the other a store of its own, each in a network namespace of the test's
// with the relay stand-in on a third, all on one switched network. This computer's user pairs
// the other through the pairing sheet (its QR symbol read back by a barcode reader), watches the
// mesh viewer's hosts section follow the other computer's link from the relay to the local
// network, and removes a parked chat from the viewer.
//
// The Qt main thread and this computer's engine and blocking threads are moved into its
// namespace for the test and back after it; the program's QApplication draws offscreen, so no
// connection of it crosses that move.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "MeshStoreSupport/StoreMachine.h"
#include "MeshViewer/SpanfieldMeshViewerView.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "QtSupport/QtTestSupport.h"
#include "Remote/MeshMacsView.h"
#include "Remote/PairMacSheet.h"
#include "Remote/PairingQRSheet.h"
#include "Remote/RemoteAccessSection.h"
#include "Support/NetnsRig.h"
#include "Support/RelayStandIn.h"
#include "Support/TempDir.h"
#include "Views/SpanfieldMeshViewerWindowController.h"
#include "Widgets/ElidedLineLabel.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* meshRigAddressA = "10.9.4.1";
constexpr const char* meshRigAddressB = "10.9.4.2";
constexpr const char* meshRigRelayAddress = "10.9.4.10";
// Below the ephemeral range, so that no outgoing socket (a relay room's) holds it before the
// listener does, and blocking it cuts only the local network.
constexpr std::uint16_t meshRigLANPort = 27700;

// Moves the calling thread into the network namespace `target` and answers a descriptor of the
// one it was in; throws when the kernel refuses.
int meshRigEnterNamespace(int target) {
    const int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous < 0) throw std::runtime_error("cannot open this thread's network namespace");
    if (::setns(target, CLONE_NEWNET) != 0) {
        ::close(previous);
        throw std::runtime_error("setns into the rig's namespace failed");
    }
    return previous;
}

// A thread pool of one thread whose thread sits in the namespace of the thread that makes it.
// Kept for the whole program: the store's pending waits hold timers of it in coroutine frames
// that the Qt loop lets go of only after the test is over.
asio::thread_pool& meshRigLeakedPool() {
    return *new asio::thread_pool(1);
}

// Runs `step` on the only thread of `pool` and waits for it.
void meshRigOnPoolThread(asio::thread_pool& pool, std::function<void()> step) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(pool, [&] {
        step();
        done.set_value();
    });
    finished.wait();
}

// Runs `step` when it goes, whatever happens meanwhile; what `step` throws is dropped.
struct MeshRigAtExit {
    std::function<void()> step;
    ~MeshRigAtExit() {
        try {
            step();
        } catch (...) {
            logDroppedError(LogCategory::platform, "The mesh rig's last step at exit failed");
        }
    }
};

// The texts of every QR symbol zbarimg finds in the picture, one a line.
std::string meshRigReadQRCodes(const fs::path& picture) {
    const std::string command = "zbarimg --raw -q '" + picture.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The path text of `hostID`'s row in the hosts section, empty when the row or its path is
// missing.
QString meshRigHostPath(QWidget& window, const std::string& hostID) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* row : window.findChildren<QWidget*>(QStringLiteral("MeshHostRow"))) {
        if (row->property("hostID").toString().toStdString() != hostID) continue;
        if (auto* path = row->findChild<QLabel*>(QStringLiteral("hostPath"))) return path->text();
    }
    return {};
}

// The texts of the labels in `hostID`'s row whose colour hardly differs from the window's
// ground in lightness, so that a person can hardly read them.
std::vector<std::string> meshRigFaintTexts(QWidget& window, const std::string& hostID) {
    const int ground = window.palette().color(QPalette::Window).lightness();
    std::vector<std::string> faint;
    for (QWidget* row : window.findChildren<QWidget*>(QStringLiteral("MeshHostRow"))) {
        if (row->property("hostID").toString().toStdString() != hostID) continue;
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            const int ink = label->palette().color(QPalette::WindowText).lightness();
            if (std::abs(ink - ground) < 60) faint.push_back(label->text().toStdString());
        }
    }
    return faint;
}

// The machines, the relay stand-in (TLS, since the engine speaks plain http only to loopback)
// and the trust of its certificate.
struct MeshRigNetwork {
    testing::NetnsRig rig;
    testing::NetnsMachine& a = rig.addMachine("viewer-a");
    testing::NetnsMachine& b = rig.addMachine("viewer-b");
    testing::NetnsMachine& relayMachine = rig.addMachine("viewer-relay");
    bool wired = [this] {
        rig.addBridge(relayMachine, "br0", std::string(meshRigRelayAddress) + "/24");
        rig.linkToBridge(a, "eth0", std::string(meshRigAddressA) + "/24", relayMachine, "br0");
        rig.linkToBridge(b, "eth0", std::string(meshRigAddressB) + "/24", relayMachine, "br0");
        return true;
    }();
    std::unique_ptr<testing::RelayStandIn> relay = relayMachine.call(
        [] { return testing::RelayStandIn::start({.tls = true, .host = meshRigRelayAddress}); });
};

class MeshViewerTwoEngines : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = testing::NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
        testing::ensureQtApplication();
        network = std::make_unique<MeshRigNetwork>();
        environment.set("SSL_CERT_FILE", network->relay->trustFile().string());
        // Nothing may reach the DNS-SD daemon of the computer the test runs on: the
        // advertisement and the browser find no bus and are skipped.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder.path / "no-bus").string());
        environment.set(std::string(SyncTransportSetting::setEnvKey), std::nullopt);
        environment.set(std::string(SyncTransportSetting::envKey), std::nullopt);
        environment.set(std::string(ServiceEndpoints::relayURLSetting), std::nullopt);
        environment.set("MORVANE_DIRECT", std::nullopt);
        // The store's data folder (its mesh debug trail among others) stays in the test's folder.
        environment.set("XDG_DATA_HOME", (folder.path / "data").string());

        originalNamespace = meshRigEnterNamespace(network->a.namespaceFD());
        engine = &meshRigLeakedPool();
        blocking = &meshRigLeakedPool();
        makeStoreA();

        testing::StoreMachine::Options options;
        options.label = "Laptop";
        options.lanPort = meshRigLANPort;
        b = std::make_unique<testing::StoreMachine>(network->b, folder.path / "b", std::move(options));
        remoteAccessSettings(b->settings());
    }

    void TearDown() override {
        if (!network) return;
        // A window left by a failed step would keep A's store and its refreshes alive.
        if (QWidget* viewer = SpanfieldMeshViewerWindowController::shared().window()) delete viewer;
        if (storeA) {
            bool stopped = false;
            asio::co_spawn(qtMainExecutor()->asioExecutor(), storeA->remoteAccess().stopSyncServer(),
                           [&](std::exception_ptr) { stopped = true; });
            testing::processEventsUntil([&] { return stopped; }, 20s);
        }
        b.reset();
        storeA.reset();
        testing::drainEvents();
        if (originalNamespace >= 0) {
            for (asio::thread_pool* pool : {engine, blocking})
                if (pool) meshRigOnPoolThread(*pool, [fd = originalNamespace] { ::setns(fd, CLONE_NEWNET); });
            ::setns(originalNamespace, CLONE_NEWNET);
            ::close(originalNamespace);
        }
        network.reset();
    }

    static std::shared_ptr<MainExecutor> qtMainExecutor() { return testing::qtMainExecutor(); }

    // Remote access over the local network and the relay, without direct UDP paths, so that a
    // link is on exactly one of the two.
    void remoteAccessSettings(SettingsStore& settings) {
        SyncTransportSetting::saveEnabled({SyncTransportHint::lan, SyncTransportHint::relay}, settings);
        settings.set(std::string(ServiceEndpoints::relayURLSetting), network->relay->baseURL());
        settings.set("morvane.sync.direct", std::string("off"));
    }

    void makeStoreA() {
        const fs::path root = folder.path / "a";
        fs::create_directories(root / "sessions");
        settingsA.set(LANListener::lanPortKey, static_cast<std::int64_t>(meshRigLANPort));
        remoteAccessSettings(settingsA);
        databaseA = SQLiteMetadataStore::open(root / "metadata.sqlite");
        AppStore::Arguments arguments;
        arguments.database = databaseA;
        arguments.transcriptsDir = root / "sessions";
        arguments.now = [] { return Date::now(); };
        arguments.engineExecutor = engine->get_executor();
        arguments.blockingExecutor = blocking->get_executor();
        arguments.blockingWidth = 1;
        arguments.secrets = std::make_shared<FileKeychain>(root / "keychain");
        arguments.worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("Studio"); };
        storeA = AppStore::create(qtMainExecutor(), settingsA, std::move(arguments), std::move(lazy));
        storeA->remoteAccess().stateForTesting().setSyncHostName("Studio");
    }

    // Runs one of A's operations on the Qt loop to its end, at most `bound`.
    template <class T> T onA(asio::awaitable<T> work, std::chrono::milliseconds bound = 60s) {
        auto future = asio::co_spawn(qtMainExecutor()->asioExecutor(), std::move(work), asio::use_future);
        if (!testing::processEventsUntil([&] { return future.wait_for(0s) == std::future_status::ready; },
                                         bound))
            throw std::runtime_error("A's work did not end in time");
        return future.get();
    }

    asio::awaitable<void> startA() {
        auto store = storeA;
        auto loading = store->loadProjects();
        co_await std::move(loading);
        auto sessions = store->loadSessions(false);
        co_await std::move(sessions);
        auto starting = store->remoteAccess().startSyncServer();
        co_await std::move(starting);
    }

    // Runs the Qt loop until `done` holds; false after `bound`.
    static bool settle(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
        return testing::processEventsUntil(done, bound);
    }

    std::string hostIDOfB() {
        return b->onMain([&] { return b->store().remoteAccess().syncHostID().value_or(std::string()); });
    }

    // A's peer client's record of `id`, as the hosts section reads it.
    std::optional<PeerPresence> peerOnA(const std::string& id) {
        for (const PeerPresence& peer : storeA->meshPeers())
            if (peer.deviceID == id) return peer;
        return std::nullopt;
    }
    bool linkedOnAVia(const std::string& id, SyncTransportHint transport) {
        const std::optional<PeerPresence> peer = peerOnA(id);
        return peer && peer->connected && peer->transport == transport;
    }

    // TCP to B's local-network listener is dropped, so a dial of it waits for its time-out while
    // the relay still carries.
    void blockLANOfB() {
        network->b.run({"nft", "add", "table", "inet", "viewerblock"});
        network->b.run(
            {"nft", "add", "chain", "inet", "viewerblock", "in", "{ type filter hook input priority 0 ; }"});
        network->b.run({"nft", "add", "rule", "inet", "viewerblock", "in", "tcp", "dport",
                        std::to_string(meshRigLANPort), "drop"});
    }
    void unblockLANOfB() { network->b.run({"nft", "delete", "table", "inet", "viewerblock"}); }

    // A git repository with one commit and no origin, added to A as a project: no other
    // computer holds it or can clone it.
    Project addProjectToA(const std::string& name) {
        const fs::path root = folder.path / "a" / "projects" / name;
        fs::create_directories(root);
        const std::string script = "cd '" + root.string() +
                                   "' && git init -q -b main && git -c user.name=t -c "
                                   "user.email=t@example.invalid commit -q --allow-empty -m start";
        const int status = std::system(script.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("could not make the repository " + root.string());
        std::optional<Project> added =
            onA(storeA->projectRegistry().addProject(name, root.string(), GitRef("main")));
        if (!added) throw std::runtime_error("the project was not added to A");
        return *added;
    }

    testing::TempDir folder{"morvane-mesh-viewer"};
    gittest::ScopedEnvironment environment;
    std::unique_ptr<MeshRigNetwork> network;
    int originalNamespace = -1;
    asio::thread_pool* engine = nullptr;
    asio::thread_pool* blocking = nullptr;
    InMemorySettingsStore settingsA;
    std::shared_ptr<SQLiteMetadataStore> databaseA;
    std::shared_ptr<AppStore> storeA;
    std::unique_ptr<testing::StoreMachine> b;
};

TEST_F(MeshViewerTwoEngines, PairThroughTheSheetFollowTheLinkFromTheRelayToTheLANAndRemoveAParkedChat) {
    onA(startA());
    b->start();
    ASSERT_TRUE(settle([&] {
        return storeA->remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay) &&
               storeA->remoteAccess().syncRelayListener() &&
               storeA->remoteAccess().syncRelayListener()->isConnected();
    })) << "A's relay never connected: "
        << storeA->lastError().value_or("no error");
    ASSERT_TRUE(b->waitFor([&] {
        return b->store().remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay);
    })) << "B's relay never connected";

    // A's user asks for a new device in the settings: the sheet comes up with the window's code.
    UserDefaults defaults(settingsA);
    SettingsContext context{.store = storeA, .defaults = defaults};
    RemoteAccessSection settingsPane(context);
    settingsPane.resize(640, 900);
    settingsPane.show();
    ASSERT_TRUE(settle([&] { return settingsPane.meshMacs() && settingsPane.meshMacs()->isVisible(); }))
        << "the computers of the mesh are not listed while remote access runs";
    settingsPane.meshMacs()->addDeviceButton()->click();
    ASSERT_TRUE(settle([&] { return settingsPane.pairingSheet() != nullptr; }));
    PairingQRSheet& sheet = *settingsPane.pairingSheet();
    auto* codeLabel = sheet.findChild<ElidedLineLabel*>(QStringLiteral("joinCode"));
    auto* qrLabel = sheet.findChild<QLabel*>(QStringLiteral("pairingQRImage"));
    ASSERT_TRUE(codeLabel && qrLabel);
    ASSERT_TRUE(settle([&] {
        return storeA->remoteAccess().pairingQR() && codeLabel->isVisible() && !codeLabel->text().isEmpty() &&
               qrLabel->isVisible() && !qrLabel->pixmap().isNull();
    })) << "the sheet never showed a code";
    const std::string code = codeLabel->text().toStdString();
    EXPECT_EQ(std::optional<std::string>(code), storeA->remoteAccess().pairingQR());
    testing::drainEvents();
    const fs::path sheetPicture = testing::saveViewPNG(sheet, "MeshViewerTwoEngines/pairing-sheet");
    {
        testing::ScopedAppearance dark(true);
        testing::drainEvents();
        testing::saveViewPNG(sheet, "MeshViewerTwoEngines/pairing-sheet-dark");
    }
    // What a camera would read off the sheet is exactly the code.
    EXPECT_EQ(meshRigReadQRCodes(sheetPicture), code + "\n");

    // B joins with that code; A's user lets it in from the question over the sheet.
    auto paired =
        asio::co_spawn(b->machine().context(), b->store().remoteAccess().pairPeerMac(code), asio::use_future);
    ASSERT_TRUE(settle([&] {
        return sheet.joinRequestBox() != nullptr || paired.wait_for(0s) == std::future_status::ready;
    })) << "A was never asked to let B join";
    if (!sheet.joinRequestBox()) {
        paired.get();
        FAIL() << "B's pairing ended before A was asked";
    }
    QMessageBox& knock = *sheet.joinRequestBox();
    EXPECT_EQ(knock.objectName(), QStringLiteral("macPairConfirmation"));
    EXPECT_EQ(knock.windowTitle(), QStringLiteral("Let \u201CLaptop\u201D join?"));
    testing::drainEvents();
    testing::saveViewPNG(knock, "MeshViewerTwoEngines/join-question");
    QAbstractButton* join = nullptr;
    for (QAbstractButton* button : knock.buttons())
        if (button->text() == QStringLiteral("Join")) join = button;
    ASSERT_TRUE(join);
    join->click();
    ASSERT_TRUE(settle([&] { return paired.wait_for(0s) == std::future_status::ready; }))
        << "B's pairing never ended";
    paired.get();
    sheet.doneButton()->click();
    ASSERT_TRUE(settle([&] {
        return settingsPane.pairingSheet() == nullptr && !storeA->remoteAccess().pairingQR();
    })) << "the pairing window stayed open after the sheet went";

    // The settings list B among the computers of the mesh.
    const std::string hostB = hostIDOfB();
    EXPECT_TRUE(settle([&] {
        return settingsPane.findChild<QWidget*>(QStringLiteral("meshMacRow:") +
                                                QString::fromStdString(hostB));
    })) << "the settings never listed B";

    // A links to B over the local network first, and B hands it a membership of its relay room.
    SpanfieldMeshViewerWindowController& viewer = SpanfieldMeshViewerWindowController::shared();
    viewer.open({storeA, storeA->remoteAccess(), storeA->runners(), storeA->meshDiagnosticsReport()});
    ASSERT_TRUE(viewer.window());
    QWidget& window = *viewer.window();
    window.resize(760, 820);
    auto* view = window.findChild<SpanfieldMeshViewerView*>(QStringLiteral("SpanfieldMeshViewerView"));
    ASSERT_TRUE(view) << "the mesh viewer has no root view";
    auto pathShown = [&](const QString& text) {
        return settle([&] { return meshRigHostPath(window, hostB) == text; }, 60s);
    };
    EXPECT_TRUE(pathShown(QStringLiteral("via Direct (LAN)")))
        << "the hosts section shows " << meshRigHostPath(window, hostB).toStdString();
    ASSERT_TRUE(linkedOnAVia(hostB, SyncTransportHint::lan)) << "A never linked to B over the local network";
    testing::saveViewPNG(window, "MeshViewerTwoEngines/hosts-lan-first");
    testing::saveViewPNG(settingsPane, "MeshViewerTwoEngines/settings-paired");
    ASSERT_TRUE(settle(
        [&] {
            for (const PairedDevice& device : storeA->remoteAccess().pairedDevices())
                if (device.deviceID == hostB) return device.relayMembershipToken.has_value();
            return false;
        },
        30s))
        << "B never handed A a relay membership";

    // The local network stops carrying to B; after the network change A's link comes back over
    // the relay, and the probe of B's local address finds it unreachable.
    blockLANOfB();
    const MeshRigAtExit unblockAtEnd{[this] { unblockLANOfB(); }};
    onA(storeA->remoteAccess().reconcileMeshAfterWake());
    EXPECT_TRUE(pathShown(QStringLiteral("via Relay")))
        << "the hosts section shows " << meshRigHostPath(window, hostB).toStdString();
    // The probe's dial waits out its time-out; the link stays relayed meanwhile.
    testing::processEventsFor(6s);
    EXPECT_TRUE(linkedOnAVia(hostB, SyncTransportHint::relay));
    EXPECT_EQ(meshRigHostPath(window, hostB), QStringLiteral("via Relay"));
    testing::saveViewPNG(window, "MeshViewerTwoEngines/hosts-relay");
    EXPECT_EQ(meshRigFaintTexts(window, hostB), std::vector<std::string>());
    {
        testing::ScopedAppearance dark(true);
        testing::drainEvents();
        testing::saveViewPNG(window, "MeshViewerTwoEngines/hosts-relay-dark");
        // The appearance changes while the window is open: its texts follow.
        EXPECT_EQ(meshRigFaintTexts(window, hostB), std::vector<std::string>());
    }

    // The local network carries again: the next relayed link is given up for it.
    unblockLANOfB();
    onA(storeA->remoteAccess().reconcileMeshAfterWake());
    EXPECT_TRUE(pathShown(QStringLiteral("via Direct (LAN)")))
        << "the hosts section shows " << meshRigHostPath(window, hostB).toStdString();
    EXPECT_TRUE(linkedOnAVia(hostB, SyncTransportHint::lan));
    testing::saveViewPNG(window, "MeshViewerTwoEngines/hosts-lan-again");

    // A chat of a project no other computer holds or can clone is parked, and the viewer lists it.
    const Project project = addProjectToA("release");
    const std::optional<std::pair<std::string, SessionID>> placed = onA(storeA->runners().dispatchChatToMesh(
        project, "Write the release notes", std::nullopt, std::nullopt, false));
    EXPECT_FALSE(placed) << "the chat went to " << (placed ? placed->first : "");
    const std::vector<MeshDispatchRecord> parked = onA(storeA->runners().queuedMeshDispatchRecords());
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked.front().message, "Write the release notes");
    const QString removeName = QStringLiteral("removeParked:") + QString::fromStdString(parked.front().id);
    view->refreshNow();
    ASSERT_TRUE(settle([&] {
        auto* section = window.findChild<QWidget*>(QStringLiteral("ParkedDispatchSection"));
        return section && section->isVisible() && window.findChild<QAbstractButton*>(removeName);
    })) << "the viewer never listed the parked chat";
    testing::drainEvents();
    testing::saveViewPNG(window, "MeshViewerTwoEngines/parked");
    {
        testing::ScopedAppearance dark(true);
        testing::drainEvents();
        testing::saveViewPNG(window, "MeshViewerTwoEngines/parked-dark");
    }

    // Its button removes it: gone from the file, and the section with it.
    window.findChild<QAbstractButton*>(removeName)->click();
    ASSERT_TRUE(settle([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* section = window.findChild<QWidget*>(QStringLiteral("ParkedDispatchSection"));
        return !section || !section->isVisible();
    })) << "the parked section stayed after its only chat was removed";
    EXPECT_TRUE(onA(storeA->runners().queuedMeshDispatchRecords()).empty());
    testing::saveViewPNG(window, "MeshViewerTwoEngines/parked-removed");
    window.close();
    testing::drainEvents();
}

} // namespace
} // namespace morvane
