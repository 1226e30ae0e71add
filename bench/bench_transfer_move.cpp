// Moving a chat whose worktree carries 200 MB of incompressible committed work from one computer to
// another, against copying the same bytes over the same link. Two whole stores run in this
// process, each over its own database, transcripts, settings, keychain file and clone of one
// repository, paired through the first's pairing window as a user pairs two computers. The move
// is the store's own, from `moveSession` to its return once the other computer has taken the chat
// (snapshot commit, staging, the worktree's bundle, the chunks, the receiver's checks, its
// worktree and the commit). The copy sends the file's bytes as transfer chunks over the mover's
// transfer channel to the same computer, under the move's window of unacknowledged chunks, and
// ends with the last answer: the link's own cost with nothing staged. Goal: the move at most
// 1.5x the copy. Beside them, the same bytes over a bare loopback TCP connection in the same
// run, the ceiling the copy is held to: goal, the copy at 0.8x its rate at least. One run:
// pairing, the repository and the chat's writing stay out of the figures.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchRun.h"
#include "LoopbackListener.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/TransferMessages.h"
#include "StoreLoopBenchSupport.h"
#include "Support/TempDir.h"

namespace {

using namespace morvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using TransferMoveClock = std::chrono::steady_clock;

constexpr std::size_t transferMoveBytes = 200u << 20;
constexpr const char* transferMoveChatID = "heavy-chat";
constexpr const char* transferMoveRemote = "https://example.invalid/team/heavy.git";
// The move's own window of unacknowledged chunks, the store's standard.
constexpr int transferMoveWindow = 4;
constexpr auto transferMoveBound = std::chrono::seconds(300);

// Before the first benchmark starts: no system bus for the stores' advertisement, the transports
// the stores' settings alone, and git without the machine's configuration.
void transferMoveEnvironment() {
    static const morvane::testing::TempDir folder("morvane-bench-transfer-move-env");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder.path / "no-bus").string()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.path / "data").string().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("MORVANE_SYNC_TRANSPORTS");
    ::unsetenv("MORVANE_SYNC_TRANSPORT");
    ::unsetenv("MORVANE_RELAY_URL");
    ::unsetenv("MORVANE_DIRECT");
}
const bool transferMovePrepared = morvane::bench::beforeTheRun({"BM_TransferMove"}, &transferMoveEnvironment);

std::string transferMoveGit(const std::vector<std::string>& arguments, const fs::path& folder) {
    GitRunner git("git");
    GitRunner::Environment env{{"GIT_AUTHOR_NAME", "Bench"},
                               {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                               {"GIT_COMMITTER_NAME", "Bench"},
                               {"GIT_COMMITTER_EMAIL", "bench@example.invalid"}};
    return git.checked(arguments, folder.string(), env, {0}, 600);
}

void transferMoveWrite(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct TransferMoveComputer {
    fs::path root;
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<FileKeychain> keychain;
    std::shared_ptr<AppStore> store;
    Project project;
    std::string hostID;
};

class TransferMoveRig : public morvane::bench::StoreLoop {
public:
    TransferMoveRig() : StoreLoop(transferMoveBound) {
        sender.root = folder.path / "studio";
        receiver.root = folder.path / "laptop";
        makeOrigin();
        make(sender, "Studio");
        make(receiver, "Laptop");
        writeChat();
        run(sender.store->loadSessions(false));
    }
    ~TransferMoveRig() {
        for (auto* computer : {&receiver, &sender})
            if (computer->store) {
                try {
                    run(computer->store->remoteAccess().stopSyncServer());
                } catch (...) {
                    logDroppedError(LogCategory::platform, "Could not stop a sync server");
                }
            }
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        receiver.store.reset();
        sender.store.reset();
    }

    // The receiver pairs with the sender's code; true once each links to the other and sees it
    // take transfers.
    bool pair(std::string& failure) {
        for (auto* computer : {&sender, &receiver}) {
            run(computer->store->remoteAccess().startSyncServer());
            if (!onMain([&] { return computer->store->syncHost() != nullptr; })) {
                failure = "remote access did not start";
                return false;
            }
        }
        run(sender.store->remoteAccess().beginPairing());
        const std::optional<std::string> qr = onMain([&] { return sender.store->pairingQR(); });
        if (!qr) {
            failure = "the sender opened no pairing window";
            return false;
        }
        PairingPayload payload = PairingPayload::fromQRString(*qr);
        payload.lanHost = "127.0.0.1";
        payload.lanPort = onMain(
            [&] { return sender.store->syncLANListener()->assignedPort().value_or(std::uint16_t(0)); });
        auto joined = asio::co_spawn(io, receiver.store->remoteAccess().pairPeerMac(payload.qrString()),
                                     asio::use_future);
        if (!pump([&] { return sender.store->pendingMacPairRequest().has_value(); },
                  std::chrono::seconds(30))) {
            failure = "the sender was never asked to let the receiver join";
            return false;
        }
        onMain([&] { sender.store->remoteAccess().resolveMacPairing(true); });
        if (!pump([&] { return joined.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(30))) {
            failure = "the receiver's pairing never ended";
            return false;
        }
        try {
            joined.get();
        } catch (const std::exception& error) {
            failure = std::string("pairing failed: ") + error.what();
            return false;
        }
        for (auto* computer : {&sender, &receiver})
            computer->hostID = onMain([&] { return computer->store->syncHostID().value_or(std::string()); });
        if (!pump([&] { return takes(sender, receiver.hostID) && takes(receiver, sender.hostID); },
                  std::chrono::seconds(60))) {
            failure = "the two computers never linked both ways";
            return false;
        }
        return true;
    }

    // The file's bytes as chunks over the sender's transfer channel to the receiver, which
    // answers each (it has staged nothing, so each answer is a refusal). Seconds, or a negative
    // number when the link failed.
    double copy() {
        auto peers =
            onMain([&] { return std::dynamic_pointer_cast<MeshPeerClient>(sender.store->peerClient()); });
        if (!peers) return -1;
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(payload);
        return run(copyOver(peers, receiver.hostID, std::move(bytes)));
    }

    // The file's bytes written whole to a bare loopback TCP connection and read at the other end
    // until the last byte is in; seconds, or a negative number when a socket failed.
    double rawCopy() const {
        sockaddr_in address{};
        const int listener = morvane::bench::listenOnLoopback(address);
        if (listener < 0) return -1;
        const int sending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sending < 0 || ::connect(sending, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (sending >= 0) ::close(sending);
            ::close(listener);
            return -1;
        }
        const int receiving = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (receiving < 0) {
            ::close(sending);
            return -1;
        }
        const int on = 1;
        ::setsockopt(sending, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::size_t size = payload.size();
        std::size_t received = 0;
        const auto started = TransferMoveClock::now();
        std::thread reader([&] {
            std::vector<std::uint8_t> buffer(1u << 20);
            while (received < size) {
                const ssize_t n = ::recv(receiving, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                received += static_cast<std::size_t>(n);
            }
        });
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = ::send(sending, payload.data() + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        reader.join();
        const double seconds = std::chrono::duration<double>(TransferMoveClock::now() - started).count();
        ::close(sending);
        ::close(receiving);
        return received == size ? seconds : -1;
    }

    // The store's move; seconds, with the failure's text when it failed.
    double move(std::string& failure) {
        const auto started = TransferMoveClock::now();
        try {
            run(sender.store->transfers().moveSession(SessionID(transferMoveChatID), receiver.hostID));
        } catch (...) {
            failure = Transfers::transferErrorMessage(std::current_exception(), "the receiver");
            return -1;
        }
        const double seconds = std::chrono::duration<double>(TransferMoveClock::now() - started).count();
        const bool arrived =
            onMain([&] { return receiver.store->controllers().contains(SessionID(transferMoveChatID)); });
        if (!arrived) failure = "the chat is not live on the receiver";
        return seconds;
    }

    // The size of the worktree's bundle as the sender would stage it, measured outside the run.
    std::uintmax_t bundleBytes() const { return bundleSize; }

private:
    static asio::awaitable<double> copyOver(std::shared_ptr<MeshPeerClient> peers, std::string to,
                                            std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
        auto opening = peers->openTransferChannel(to);
        std::optional<PeerClientTransferChannel> channel = co_await std::move(opening);
        if (!channel) co_return -1.0;
        std::shared_ptr<TransferReplyStream> replies = channel->replies();
        const std::int64_t size = static_cast<std::int64_t>(bytes->size());
        const std::int64_t count = TransferItemDescriptor::chunkCountFor(size);
        const auto started = TransferMoveClock::now();
        int outstanding = 0;
        bool lost = false;
        for (std::int64_t index = 0; index < count && !lost; ++index) {
            const std::int64_t from = index * TransferItemDescriptor::chunkBytes;
            const std::int64_t end = std::min(size, from + TransferItemDescriptor::chunkBytes);
            TransferChunk chunk{"bench-copy",
                                TransferItemKind::bundle,
                                index,
                                count,
                                std::string(64, '0'),
                                std::vector<std::uint8_t>(bytes->begin() + from, bytes->begin() + end)};
            auto message = ClientMsg::transferChunk(std::move(chunk));
            auto sending = channel->send(std::move(message));
            co_await std::move(sending);
            ++outstanding;
            while (outstanding >= transferMoveWindow && !lost) {
                auto taking = replies->next();
                std::optional<TransferReply> reply = co_await std::move(taking);
                lost = !reply || std::holds_alternative<TransferReply::Disconnected>(reply->value);
                --outstanding;
            }
        }
        while (outstanding > 0 && !lost) {
            auto taking = replies->next();
            std::optional<TransferReply> reply = co_await std::move(taking);
            lost = !reply || std::holds_alternative<TransferReply::Disconnected>(reply->value);
            --outstanding;
        }
        const double seconds = std::chrono::duration<double>(TransferMoveClock::now() - started).count();
        auto closing = peers->closeTransferChannel(to);
        co_await std::move(closing);
        co_return lost ? -1.0 : seconds;
    }

    void makeOrigin() {
        const fs::path seed = folder.path / "seed";
        fs::create_directories(seed);
        transferMoveGit({"init", "-q", "-b", "main"}, seed);
        transferMoveWrite(seed / "README.md", "heavy\n");
        transferMoveGit({"add", "README.md"}, seed);
        transferMoveGit({"commit", "-q", "-m", "first"}, seed);
        transferMoveGit({"clone", "-q", "--bare", seed.string(), (folder.path / "origin.git").string()},
                        folder.path);
    }

    void make(TransferMoveComputer& computer, const std::string& name) {
        fs::create_directories(computer.root / "sessions");
        computer.database = SQLiteMetadataStore::open(computer.root / "metadata.sqlite");
        computer.keychain = std::make_shared<FileKeychain>(computer.root / "keychain");
        const fs::path repo = computer.root / "repo";
        transferMoveGit({"clone", "-q", (folder.path / "origin.git").string(), repo.string()}, folder.path);
        transferMoveGit({"remote", "set-url", "origin", transferMoveRemote}, repo);

        AppStore::Arguments arguments;
        arguments.database = computer.database;
        arguments.transcriptsDir = computer.root / "sessions";
        arguments.now = [] { return Date::now(); };
        arguments.engineExecutor = io.get_executor();
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.secrets = computer.keychain;
        arguments.worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
            return std::make_shared<morvane::testing::ScriptedBackend>();
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = HostDescription::deviceFingerprintBuilder(computer.keychain);
        computer.store = AppStore::create(makeIOContextMainExecutor(io), computer.settings,
                                          std::move(arguments), std::move(lazy));
        onMain([&] { computer.store->setSyncHostName(name); });
        run(computer.store->loadProjects());
        std::optional<Project> added =
            run(computer.store->projectRegistry().addProject("heavy", repo.string(), GitRef("main")));
        if (added) computer.project = *added;
    }

    // The sender's chat: a worktree whose branch carries one commit of 200 MB of random bytes,
    // and a short transcript.
    void writeChat() {
        payload.resize(transferMoveBytes);
        std::mt19937_64 random(20261221);
        for (std::size_t at = 0; at + 8 <= payload.size(); at += 8) {
            const std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const std::uint8_t*>(&word), 8, payload.begin() + at);
        }
        Session s;
        s.id = SessionID(transferMoveChatID);
        s.projectID = sender.project.id;
        s.title = "A heavy chat";
        s.status = SessionStatus::awaitingInput;
        s.createdAt = s.updatedAt = Date::now();
        GitWorktreeManager worktrees{GitRunner("git")};
        const Worktree worktree = worktrees.create(s.id, sender.project, GitRef("main"), "heavy-work");
        {
            std::ofstream out(fs::path(worktree.path) / "assets.bin", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(payload.data()),
                      static_cast<std::streamsize>(payload.size()));
        }
        transferMoveGit({"add", "assets.bin"}, worktree.path);
        transferMoveGit({"commit", "-q", "-m", "assets"}, worktree.path);
        const fs::path probe = folder.path / "probe.bundle";
        transferMoveGit({"bundle", "create", probe.string(), worktree.branch, "^" + worktree.baseSHA},
                        sender.project.rootPath);
        bundleSize = fs::file_size(probe);
        fs::remove(probe);

        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        s.transcriptPath = transcriptLocation(sender.root / "sessions", s.id).string();
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = worktree.path;
        header.createdAt = s.createdAt;
        TranscriptWriter writer(s.transcriptPath, header);
        for (int n = 1; n <= 20; ++n) {
            AgentEvent e;
            e.sessionID = s.id;
            e.at = s.createdAt;
            e.kind = kind::AssistantText{{"m-" + std::to_string(n), "Step " + std::to_string(n)}};
            writer.append(e);
        }
        writer.sync();
        s.lastSeq = writer.lastSeq();
        sender.database->saveSession(s);
    }

    bool takes(TransferMoveComputer& from, const std::string& to) {
        for (const PeerPresence& peer : from.store->meshPeers())
            if (peer.deviceID == to && peer.connected && peer.canReceiveSessionTransfer) return true;
        return false;
    }

    morvane::testing::TempDir folder{"morvane-bench-transfer-move"};
    asio::thread_pool blocking{2};
    TransferMoveComputer sender;
    TransferMoveComputer receiver;
    std::vector<std::uint8_t> payload;
    std::uintmax_t bundleSize = 0;
};

void BM_TransferMove(benchmark::State& state) {
    TransferMoveRig rig;
    std::string failure;
    if (!rig.pair(failure)) {
        state.SkipWithError(failure.c_str());
        return;
    }
    double rawSeconds = 0;
    double copySeconds = 0;
    double moveSeconds = 0;
    for (auto _ : state) {
        rawSeconds = rig.rawCopy();
        copySeconds = rig.copy();
        moveSeconds = rig.move(failure);
        state.SetIterationTime(std::max(moveSeconds, 0.0));
    }
    if (rawSeconds <= 0) {
        state.SkipWithError("the copy over bare TCP failed");
        return;
    }
    if (copySeconds <= 0) {
        state.SkipWithError("the copy over the link failed");
        return;
    }
    if (moveSeconds <= 0 || !failure.empty()) {
        state.SkipWithError(("the move failed: " + failure).c_str());
        return;
    }
    state.counters["copy_ms"] = copySeconds * 1e3;
    state.counters["move_ms"] = moveSeconds * 1e3;
    state.counters["move_to_copy_ratio"] = moveSeconds / copySeconds;
    const double megabytes = static_cast<double>(transferMoveBytes) / double(1 << 20);
    state.counters["raw_tcp_ms"] = rawSeconds * 1e3;
    state.counters["copy_MBps"] = megabytes / copySeconds;
    state.counters["raw_tcp_MBps"] = megabytes / rawSeconds;
    state.counters["copy_to_raw_tcp_ratio"] = rawSeconds / copySeconds;
    state.counters["bundle_MB"] = static_cast<double>(rig.bundleBytes()) / double(1 << 20);
}

} // namespace

BENCHMARK(BM_TransferMove)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
