// Opening a chat of 100,000 events that another computer owns, over the local-network channel on
// loopback, against opening the same chat on the computer that owns it. Two whole stores run in
// this process, each over its own database, transcripts, settings and keychain file; the second
// pairs with the first through the first's pairing window and its own peer client, as a user
// pairing two computers would. Timed: from the open to the first update of the open chat that
// carries its recent events (the first screen), and to the whole history shown; the owner's own
// open shows everything in its first update. Goals: first screen at most 3x the owner's open of
// a chat of those last 200 events alone, full history at most 3x the local open. One run: the pairing and the
// chat's writing stay out of the figures, and so does the copy of the chat the viewer makes in the background
// once it lists it (let finish, then dropped, with no further copying), so that the remote open's events come
// over the channel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchRun.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Session/TranscriptSyncCoordinator.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "StoreLoopBenchSupport.h"
#include "Support/TempDir.h"

namespace {

using namespace morvane;
namespace asio = boost::asio;
using RemoteChatOpenClock = std::chrono::steady_clock;

constexpr std::uint64_t remoteChatOpenEvents = 100'000;
constexpr const char* remoteChatOpenID = "long-chat";
// The same chat's last screen alone (the events a first screen shows), opened on the owner: what
// the remote first screen is held against.
constexpr const char* remoteChatOpenTailID = "long-chat-tail";
constexpr std::uint64_t remoteChatOpenTailEvents = SessionSnapshot::recentEventLimit;
// Beyond this the open is taken to have failed; the figures report how far it got.
constexpr auto remoteChatOpenBound = std::chrono::seconds(120);

// Before the first benchmark starts and any thread of the run exists: the advertisement of either
// store must find no system bus rather than reach the machine's own DNS-SD daemon, and the
// transports are the stores' settings alone.
void remoteChatOpenEnvironment() {
    static const morvane::testing::TempDir folder("morvane-bench-remote-open-env");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder.path / "no-bus").string()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.path / "data").string().c_str(), 1);
    ::unsetenv("MORVANE_SYNC_TRANSPORTS");
    ::unsetenv("MORVANE_SYNC_TRANSPORT");
    ::unsetenv("MORVANE_RELAY_URL");
    ::unsetenv("MORVANE_DIRECT");
}
const bool remoteChatOpenPrepared =
    morvane::bench::beforeTheRun({"BM_RemoteChatOpen"}, &remoteChatOpenEnvironment);

struct RemoteChatOpenComputer {
    std::filesystem::path root;
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<FileKeychain> keychain;
    std::shared_ptr<AppStore> store;
};

class RemoteChatOpenRig : public morvane::bench::StoreLoop {
public:
    RemoteChatOpenRig() : StoreLoop(remoteChatOpenBound) {
        owner.root = folder.path / "owner";
        viewer.root = folder.path / "viewer";
        for (auto* computer : {&owner, &viewer}) {
            std::filesystem::create_directories(computer->root / "sessions");
            computer->database = SQLiteMetadataStore::open(computer->root / "metadata.sqlite");
            computer->keychain = std::make_shared<FileKeychain>(computer->root / "keychain");
        }
        writeChat();
        make(owner, "Studio", true);
        make(viewer, "Laptop", false);
    }
    ~RemoteChatOpenRig() {
        for (auto* computer : {&viewer, &owner})
            if (computer->store) {
                try {
                    run(computer->store->remoteAccess().stopSyncServer());
                } catch (...) {
                    logDroppedError(LogCategory::platform, "Could not stop a sync server");
                }
            }
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        viewer.store.reset();
        owner.store.reset();
    }

    // Both start remote access; the viewer pairs with the owner's code and the owner's user lets
    // it join; true once the viewer's peer client lists the chat.
    bool pair(std::string& failure) {
        for (auto* computer : {&owner, &viewer}) {
            run(computer->store->remoteAccess().startSyncServer());
            const std::string error = onMain([&] {
                return computer->store->remoteAccess().syncHost()
                           ? std::string()
                           : "remote access did not start: " + computer->store->lastError().value_or("?");
            });
            if (!error.empty()) {
                failure = error;
                return false;
            }
        }
        run(owner.store->remoteAccess().beginPairing());
        const std::optional<std::string> qr = onMain([&] { return owner.store->remoteAccess().pairingQR(); });
        if (!qr) {
            failure = "the owner opened no pairing window";
            return false;
        }
        PairingPayload payload = PairingPayload::fromQRString(*qr);
        payload.lanHost = "127.0.0.1";
        payload.lanPort = onMain([&] {
            return owner.store->remoteAccess().syncLANListener()->assignedPort().value_or(std::uint16_t(0));
        });
        auto joined = asio::co_spawn(io, viewer.store->remoteAccess().pairPeerMac(payload.qrString()),
                                     asio::use_future);
        if (!pump([&] { return owner.store->remoteAccess().pendingMacPairRequest().has_value(); },
                  std::chrono::seconds(30))) {
            failure = "the owner was never asked to let the viewer join";
            return false;
        }
        onMain([&] { owner.store->remoteAccess().resolveMacPairing(true); });
        if (!pump([&] { return joined.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(30))) {
            failure = "the viewer's pairing never ended";
            return false;
        }
        try {
            joined.get();
        } catch (const std::exception& error) {
            failure = std::string("pairing failed: ") + error.what();
            return false;
        }
        ownerID = onMain([&] { return owner.store->remoteAccess().syncHostID().value_or(std::string()); });
        if (!pump([&] { return listed(); }, std::chrono::seconds(30))) {
            failure = "the viewer never listed the owner's chat";
            return false;
        }
        return true;
    }

    // The viewer starts copying the chat into its mirror as soon as it lists it. Left alone, that
    // copy runs on the same loop and pool as the local open, and once written it, not the
    // channel, serves the remote open. So: the copy is let finish, the viewer copies no more,
    // and its copy is dropped. Returns the number of events the copy held.
    std::uint64_t quiet() {
        const SessionID id(remoteChatOpenID);
        const std::shared_ptr<TranscriptMirrorStore> mirrors =
            onMain([&] { return viewer.store->mirrorStore(); });
        pump([&] { return mirrors->heldSeq(id) >= remoteChatOpenEvents; }, std::chrono::seconds(60));
        const std::shared_ptr<TranscriptSyncCoordinator> coordinator =
            onMain([&] { return viewer.store->transcriptSyncCoordinator(); });
        onMain([&] { viewer.store->setTranscriptSyncCoordinator(nullptr); });
        // A pass that took the coordinator before it was cleared may still start a copy.
        pump([] { return false; }, std::chrono::milliseconds(200));
        if (coordinator) {
            const auto until = RemoteChatOpenClock::now() + remoteChatOpenBound;
            while (run(coordinator->isFetching(id)) && RemoteChatOpenClock::now() < until)
                pump([] { return false; }, std::chrono::milliseconds(20));
        }
        const std::uint64_t copied = mirrors->heldSeq(id);
        if (mirrors->has(id)) mirrors->remove(id);
        return copied;
    }

    struct Opening {
        double firstSeconds = 0;
        double fullSeconds = 0;
        std::size_t shown = 0;
        bool full = false;
    };

    // Opens the chat in `computer` and waits for what it shows.
    Opening open(RemoteChatOpenComputer& computer, const char* chat = remoteChatOpenID,
                 std::uint64_t events = remoteChatOpenEvents) {
        AppStore& store = *computer.store;
        const SessionID id(chat);
        Opening opening;
        const auto started = RemoteChatOpenClock::now();
        onMain([&] { store.setOpenSessionID(id); });
        auto shows = [&] {
            return store.openSessionID() == id && !store.openChat().openTranscript().empty();
        };
        if (!pump(shows, remoteChatOpenBound)) return opening;
        opening.firstSeconds = std::chrono::duration<double>(RemoteChatOpenClock::now() - started).count();
        pump([&] { return store.openChat().openTranscript().size() >= events; }, remoteChatOpenBound);
        opening.shown = onMain([&] { return store.openChat().openTranscript().size(); });
        opening.full = opening.shown >= events;
        opening.fullSeconds = std::chrono::duration<double>(RemoteChatOpenClock::now() - started).count();
        onMain([&] { store.setOpenSessionID(std::nullopt); });
        pump([] { return false; }, std::chrono::milliseconds(50));
        return opening;
    }

    RemoteChatOpenComputer owner;
    RemoteChatOpenComputer viewer;

private:
    void writeChat() {
        project.id = ProjectID("project-long");
        project.name = "Long";
        project.rootPath = (owner.root / "repo").string();
        project.defaultBranch = "main";
        project.createdAt = Date::fromUnixSeconds(1'700'000'000);
        std::filesystem::create_directories(project.rootPath);
        owner.database->saveProject(project);
        writeChat(remoteChatOpenID, "A long chat", 1);
        writeChat(remoteChatOpenTailID, "The long chat's last screen",
                  remoteChatOpenEvents - remoteChatOpenTailEvents + 1);
    }

    // The replies numbered `first` to the long chat's last, as one chat.
    void writeChat(const char* id, const char* title, std::uint64_t first) {
        Session s;
        s.id = SessionID(id);
        s.projectID = project.id;
        s.title = title;
        s.status = SessionStatus::awaitingInput;
        s.createdAt = s.updatedAt = Date::fromUnixSeconds(1'700'000'000);
        s.transcriptPath = transcriptLocation(owner.root / "sessions", s.id).string();
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = project.rootPath;
        header.createdAt = s.createdAt;
        TranscriptWriter writer(s.transcriptPath, header);
        for (std::uint64_t n = first; n <= remoteChatOpenEvents; ++n) {
            AgentEvent e;
            e.sessionID = s.id;
            e.at = Date::fromUnixSeconds(1'700'000'000);
            e.kind =
                kind::AssistantText{{"m-" + std::to_string(n), "A line of the reply " + std::to_string(n)}};
            writer.append(e);
        }
        writer.sync();
        s.lastSeq = writer.lastSeq();
        owner.database->saveSession(s);
    }

    void make(RemoteChatOpenComputer& computer, const std::string& name, bool owns) {
        AppStore::Arguments arguments;
        arguments.database = computer.database;
        arguments.transcriptsDir = computer.root / "sessions";
        arguments.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        arguments.engineExecutor = io.get_executor();
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.secrets = computer.keychain;
        if (owns)
            arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
                return std::make_shared<morvane::testing::ScriptedBackend>();
            };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = HostDescription::deviceFingerprintBuilder(computer.keychain);
        computer.store = AppStore::create(makeIOContextMainExecutor(io), computer.settings,
                                          std::move(arguments), std::move(lazy));
        onMain([&] { computer.store->remoteAccess().stateForTesting().setSyncHostName(name); });
        run(computer.store->loadProjects());
        run(computer.store->loadSessions(false));
    }

    bool listed() {
        for (const PeerPresence& peer : viewer.store->meshPeers()) {
            if (peer.deviceID != ownerID || !peer.connected) continue;
            for (const auto& row : peer.sessions)
                if (row.sessionID == SessionID(remoteChatOpenID)) return true;
        }
        return false;
    }

    morvane::testing::TempDir folder{"morvane-bench-remote-open"};
    asio::thread_pool blocking{2};
    Project project;
    std::string ownerID;
};

void BM_RemoteChatOpen(benchmark::State& state) {
    RemoteChatOpenRig rig;
    std::string failure;
    if (!rig.pair(failure)) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const std::uint64_t mirrored = rig.quiet();
    RemoteChatOpenRig::Opening local;
    RemoteChatOpenRig::Opening localScreen;
    RemoteChatOpenRig::Opening remote;
    for (auto _ : state) {
        local = rig.open(rig.owner);
        localScreen = rig.open(rig.owner, remoteChatOpenTailID, remoteChatOpenTailEvents);
        remote = rig.open(rig.viewer);
        state.SetIterationTime(remote.fullSeconds);
    }
    if (local.firstSeconds <= 0 || remote.firstSeconds <= 0) {
        state.SkipWithError(local.firstSeconds <= 0 ? "the owner never showed its chat"
                                                    : "the viewer never showed the remote chat");
        return;
    }
    const double localSeconds = local.fullSeconds;
    state.counters["local_ms"] = local.fullSeconds * 1e3;
    state.counters["remote_first_screen_ms"] = remote.firstSeconds * 1e3;
    state.counters["remote_full_history_ms"] = remote.fullSeconds * 1e3;
    state.counters["local_last_screen_ms"] = localScreen.fullSeconds * 1e3;
    state.counters["first_screen_ratio"] = remote.firstSeconds / localSeconds;
    state.counters["first_screen_over_local_screen"] = remote.firstSeconds / localScreen.fullSeconds;
    state.counters["full_history_ratio"] = remote.fullSeconds / localSeconds;
    state.counters["remote_events_shown"] = static_cast<double>(remote.shown);
    state.counters["full_history_reached"] = remote.full ? 1 : 0;
    state.counters["mirror_copy_dropped"] = static_cast<double>(mirrored);
}

} // namespace

BENCHMARK(BM_RemoteChatOpen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
