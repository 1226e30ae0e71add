// Moving a chat whose worktree carries 200 MB of incompressible committed work from one computer to
// another, against the steps it cannot do without. Two whole stores run in this process, each on
// a thread of its own as two computers would, over its own database, transcripts, settings,
// keychain file, blocking pool and clone of one repository, paired through the first's pairing
// window as a user pairs two computers.
//
// The channel: the file's bytes as transfer chunks over the mover's transfer channel to the
// other computer, under the move's window of unacknowledged chunks, ending with the last answer.
// Its anchor is a bare loop on the same two threads that codes each 2 MiB chunk in the wire form
// of a byte buffer (a CBOR array of one unsigned integer per byte), seals it with
// ChaCha20-Poly1305, sends it over loopback TCP, and opens and decodes it at the other end: the
// coding, the cipher and the socket with nothing around them. Goal: the channel at 0.8x the
// loop's rate at least (`channel_over_sealed_loop`).
//
// The move: the store's own, from `moveSession` to its return once the other computer has taken
// the chat (snapshot commit, staging, the worktree's bundle, the chunks, the receiver's checks,
// its worktree and the commit). Its anchor is the sum of the steps no move can skip, each timed
// alone in the same run at the move's settings: the channel's copy, `git bundle create`, `git
// fetch` from that bundle into another clone of the receiver's repository, and `git worktree add`
// there. Goal: the move at most 1.2x their sum (`move_over_steps`). Pairing, the repository and
// the chat's writing stay out of the figures.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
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
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
#include "MorvaneProtocol/CBORByteItemCoding.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/TransferMessages.h"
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

// One computer's main thread: a loop of its own, turned by a thread of its own from the
// computer's making to its end, as the application's main thread turns its store's.
class TransferMoveThread {
public:
    TransferMoveThread() : guard_(asio::make_work_guard(io)), thread_([this] { turn(); }) {}
    ~TransferMoveThread() { stop(); }
    TransferMoveThread(const TransferMoveThread&) = delete;
    TransferMoveThread& operator=(const TransferMoveThread&) = delete;

    void stop() {
        guard_.reset();
        io.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The work `make` gives, made and run on this loop; a future of its value.
    template <class Make> auto spawn(Make make) {
        using Value = typename decltype(make())::value_type;
        return asio::co_spawn(io, made<Value>(std::move(make)), asio::use_future);
    }
    // The same, waited for: its value, or its failure raised here. A step that has not ended
    // within the bound fails the run rather than holding it.
    template <class Make> auto call(Make make) {
        auto future = spawn(std::move(make));
        if (future.wait_for(transferMoveBound) != std::future_status::ready)
            throw std::runtime_error("a step of the bench did not end in time");
        return future.get();
    }
    // `step` on this computer's main thread, its value given back. Never from that thread.
    template <class Fn> auto onMain(Fn&& step) -> decltype(step()) {
        using Value = decltype(step());
        return call([step = std::function<Value()>(std::forward<Fn>(step))] { return stepOf<Value>(step); });
    }

    asio::io_context io;

private:
    void turn() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                logDroppedError(LogCategory::platform, "A handler of the bench's store loop failed");
            }
        }
    }
    template <class Value> static asio::awaitable<Value> stepOf(std::function<Value()> step) {
        co_return step();
    }
    // Calls `make` on the loop, so that whatever it reads of the store before its first
    // suspension is read on the store's own thread.
    template <class Value, class Make> static asio::awaitable<Value> made(Make make) {
        if constexpr (std::is_void_v<Value>)
            co_await make();
        else
            co_return co_await make();
    }

    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

struct TransferMoveComputer {
    fs::path root;
    // Made first and ended last: the store's handlers run on it until the store has gone.
    TransferMoveThread main;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<FileKeychain> keychain;
    std::shared_ptr<AppStore> store;
    Project project;
    std::string hostID;

    template <class Make> auto call(Make make) { return main.call(std::move(make)); }
    template <class Fn> auto onMain(Fn&& step) -> decltype(step()) {
        return main.onMain(std::forward<Fn>(step));
    }
};

// What a condition over both computers waits for: checked until it holds or the bound passes.
bool transferMoveUntil(const std::function<bool()>& done, TransferMoveClock::duration bound) {
    const auto until = TransferMoveClock::now() + bound;
    while (!done()) {
        if (TransferMoveClock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The wire form of a byte buffer for the sealed loop, through the coding the peers' messages use
// for their byte buffers: the array's head, then each byte as the head of its item (the byte
// itself below 24, else 24 and the byte).
void transferMoveCodeItems(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& out) {
    out.resize(5 + cbor_byte_items::mostWireBytes(size));
    out[0] = 0x9A;
    for (int i = 0; i < 4; ++i)
        out[1 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    out.resize(5 + cbor_byte_items::write(std::span<const std::uint8_t>(bytes, size), out.data() + 5));
}

// The bytes back out of that form; false for anything else.
bool transferMoveDecodeItems(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out) {
    if (size < 5 || in[0] != 0x9A) return false;
    const std::size_t count = (std::size_t(in[1]) << 24) | (std::size_t(in[2]) << 16) |
                              (std::size_t(in[3]) << 8) | std::size_t(in[4]);
    out.resize(count);
    const cbor_byte_items::Read read =
        cbor_byte_items::read(std::span<const std::uint8_t>(in + 5, size - 5), count, out.data());
    return read.items == count && 5 + read.wireBytes == size;
}

// ChaCha20-Poly1305 of one message in place under a fixed key and the message's counter, the
// tag appended (sealing) or checked and taken off (opening), as the link's cipher does.
class TransferMoveCipher {
public:
    TransferMoveCipher() : context_(EVP_CIPHER_CTX_new()) {}
    ~TransferMoveCipher() { EVP_CIPHER_CTX_free(context_); }
    TransferMoveCipher(const TransferMoveCipher&) = delete;
    TransferMoveCipher& operator=(const TransferMoveCipher&) = delete;

    bool seal(std::vector<std::uint8_t>& message) {
        const std::size_t length = message.size();
        message.resize(length + 16);
        int n = 0;
        return start(1) && EVP_CipherUpdate(context_, message.data(), &n, message.data(), int(length)) == 1 &&
               EVP_CipherFinal_ex(context_, message.data() + length, &n) == 1 &&
               EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, message.data() + length) == 1;
    }
    bool open(std::uint8_t* message, std::size_t size, std::size_t& length) {
        if (size < 16) return false;
        length = size - 16;
        int n = 0;
        return start(0) && EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, 16, message + length) == 1 &&
               EVP_CipherUpdate(context_, message, &n, message, int(length)) == 1 &&
               EVP_CipherFinal_ex(context_, message + length, &n) == 1;
    }

private:
    bool start(int sealing) {
        std::uint8_t nonce[12] = {};
        for (int i = 0; i < 8; ++i)
            nonce[4 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
        ++counter_;
        static const std::uint8_t key[32] = {7, 1, 3, 5};
        return EVP_CipherInit_ex(context_, EVP_chacha20_poly1305(), nullptr, key, nonce, sealing) == 1;
    }

    EVP_CIPHER_CTX* context_;
    std::uint64_t counter_ = 0;
};

class TransferMoveRig {
public:
    TransferMoveRig() {
        sender.root = folder.path / "studio";
        receiver.root = folder.path / "laptop";
        makeOrigin();
        make(sender, "Studio");
        make(receiver, "Laptop");
        writeChat();
        sender.call([&] { return sender.store->loadSessions(false); });
    }
    ~TransferMoveRig() {
        for (auto* computer : {&receiver, &sender})
            if (computer->store) {
                try {
                    computer->call([&] { return computer->store->remoteAccess().stopSyncServer(); });
                } catch (...) {
                    logDroppedError(LogCategory::platform, "Could not stop a sync server");
                }
            }
        // Each store ends on its own main thread, then its thread ends.
        for (auto* computer : {&receiver, &sender}) {
            try {
                computer->onMain([&] { computer->store.reset(); });
            } catch (...) {
                logDroppedError(LogCategory::platform, "Could not end a store on its thread");
            }
            computer->main.stop();
        }
    }

    // The receiver pairs with the sender's code; true once each links to the other and sees it
    // take transfers.
    bool pair(std::string& failure) {
        for (auto* computer : {&sender, &receiver}) {
            computer->call([&] { return computer->store->remoteAccess().startSyncServer(); });
            if (!computer->onMain([&] { return computer->store->remoteAccess().syncHost() != nullptr; })) {
                failure = "remote access did not start";
                return false;
            }
        }
        sender.call([&] { return sender.store->remoteAccess().beginPairing(); });
        const std::optional<std::string> qr =
            sender.onMain([&] { return sender.store->remoteAccess().pairingQR(); });
        if (!qr) {
            failure = "the sender opened no pairing window";
            return false;
        }
        PairingPayload payload = PairingPayload::fromQRString(*qr);
        payload.lanHost = "127.0.0.1";
        payload.lanPort = sender.onMain([&] {
            return sender.store->remoteAccess().syncLANListener()->assignedPort().value_or(std::uint16_t(0));
        });
        auto joined = receiver.main.spawn(
            [&] { return receiver.store->remoteAccess().pairPeerMac(payload.qrString()); });
        if (!transferMoveUntil(
                [&] {
                    return sender.onMain(
                        [&] { return sender.store->remoteAccess().pendingMacPairRequest().has_value(); });
                },
                std::chrono::seconds(30))) {
            failure = "the sender was never asked to let the receiver join";
            return false;
        }
        sender.onMain([&] { sender.store->remoteAccess().resolveMacPairing(true); });
        if (joined.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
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
            computer->hostID = computer->onMain(
                [&] { return computer->store->remoteAccess().syncHostID().value_or(std::string()); });
        if (!transferMoveUntil(
                [&] { return takes(sender, receiver.hostID) && takes(receiver, sender.hostID); },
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
        auto peers = sender.onMain(
            [&] { return std::dynamic_pointer_cast<MeshPeerClient>(sender.store->peerClient()); });
        if (!peers) return -1;
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(payload);
        return sender.call([&] { return copyOver(peers, receiver.hostID, std::move(bytes)); });
    }

    // The file's bytes through the sealed loop: the sender's thread codes, seals and sends each
    // chunk over a bare loopback TCP connection, the receiver's thread takes it in, opens it and
    // decodes it, each reusing its buffers. Seconds, or a negative number when a step failed.
    double sealedLoop() {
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
        const std::size_t chunk = TransferItemDescriptor::chunkBytes;
        std::packaged_task<bool()> writing([&] {
            // A failed end lets the other go at once instead of waiting on its socket.
            const auto fail = [&] {
                ::shutdown(receiving, SHUT_RDWR);
                return false;
            };
            TransferMoveCipher cipher;
            std::vector<std::uint8_t> message;
            message.reserve(4 + 5 + 2 * chunk + 16);
            for (std::size_t from = 0; from < size; from += chunk) {
                transferMoveCodeItems(payload.data() + from, std::min(chunk, size - from), message);
                if (!cipher.seal(message)) return fail();
                const std::uint32_t length = static_cast<std::uint32_t>(message.size());
                const std::uint8_t head[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                              std::uint8_t(length >> 8), std::uint8_t(length)};
                if (!transferMoveSendAll(sending, head, 4) ||
                    !transferMoveSendAll(sending, message.data(), message.size()))
                    return fail();
            }
            return true;
        });
        std::packaged_task<bool()> reading([&] {
            const auto fail = [&] {
                ::shutdown(sending, SHUT_RDWR);
                return false;
            };
            TransferMoveCipher cipher;
            std::vector<std::uint8_t> frame;
            std::vector<std::uint8_t> bytes;
            frame.reserve(5 + 2 * chunk + 16);
            bytes.reserve(chunk);
            std::size_t received = 0;
            while (received < size) {
                std::uint8_t head[4];
                if (!transferMoveReceiveAll(receiving, head, 4)) return fail();
                const std::size_t length = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                                           (std::size_t(head[2]) << 8) | std::size_t(head[3]);
                if (length > frame.capacity()) return fail();
                frame.resize(length);
                std::size_t plain = 0;
                if (!transferMoveReceiveAll(receiving, frame.data(), length) ||
                    !cipher.open(frame.data(), length, plain) ||
                    !transferMoveDecodeItems(frame.data(), plain, bytes))
                    return fail();
                received += bytes.size();
            }
            return received == size;
        });
        auto wrote = writing.get_future();
        auto read = reading.get_future();
        const auto started = TransferMoveClock::now();
        asio::post(receiver.main.io, [&reading] { reading(); });
        asio::post(sender.main.io, [&writing] { writing(); });
        const bool ok = wrote.get() & read.get();

        const double seconds = std::chrono::duration<double>(TransferMoveClock::now() - started).count();
        ::close(sending);
        ::close(receiving);
        return ok ? seconds : -1;
    }

    // The steps no move can skip, each timed alone at the move's settings: the sender's bundle of
    // the chat's branch less the base both have, a fetch of it into another clone of the
    // receiver's repository, and a worktree on the branch there. Seconds of each.
    struct Steps {
        double bundle = -1;
        double fetch = -1;
        double worktreeAdd = -1;
    };
    Steps steps() {
        Steps out;
        const fs::path bundle = folder.path / "steps.bundle";
        const std::string ref = "refs/heads/" + chatBranch;
        auto timed = [](const std::function<void()>& step) {
            const auto started = TransferMoveClock::now();
            step();
            return std::chrono::duration<double>(TransferMoveClock::now() - started).count();
        };
        out.bundle = timed([&] {
            transferMoveGit(
                {"-c", "pack.compression=1", "bundle", "create", bundle.string(), ref, "^" + chatBase},
                sender.project.rootPath);
        });
        out.fetch = timed([&] {
            transferMoveGit({"fetch", "-q", bundle.string(), ref + ":" + ref}, stepsRepo);
        });
        out.worktreeAdd = timed([&] {
            transferMoveGit({"worktree", "add", "-q", (folder.path / "steps-worktree").string(), chatBranch},
                            stepsRepo);
        });
        return out;
    }

    // The store's move; seconds, with the failure's text when it failed.
    double move(std::string& failure) {
        const auto started = TransferMoveClock::now();
        try {
            sender.call([&] {
                return sender.store->transfers().moveSession(SessionID(transferMoveChatID), receiver.hostID);
            });
        } catch (...) {
            failure = Transfers::transferErrorMessage(std::current_exception(), "the receiver");
            return -1;
        }
        const double seconds = std::chrono::duration<double>(TransferMoveClock::now() - started).count();
        const bool arrived = receiver.onMain(
            [&] { return receiver.store->controllers().contains(SessionID(transferMoveChatID)); });
        if (!arrived) failure = "the chat is not live on the receiver";
        return seconds;
    }

    // The size of the bundle the steps wrote, 0 before they ran.
    std::uintmax_t stepsBundleBytes() const {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(folder.path / "steps.bundle", ec);
        return ec ? 0 : size;
    }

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
        if (&computer == &receiver) {
            transferMoveGit({"clone", "-q", (folder.path / "origin.git").string(), stepsRepo.string()},
                            folder.path);
            transferMoveGit({"remote", "set-url", "origin", transferMoveRemote}, stepsRepo);
        }

        AppStore::Arguments arguments;
        arguments.database = computer.database;
        arguments.transcriptsDir = computer.root / "sessions";
        arguments.now = [] { return Date::now(); };
        arguments.engineExecutor = computer.main.io.get_executor();
        arguments.blockingExecutor = computer.blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.secrets = computer.keychain;
        arguments.worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
            return std::make_shared<morvane::testing::ScriptedBackend>();
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = HostDescription::deviceFingerprintBuilder(computer.keychain);
        // Made on its own main thread, where it starts its background work.
        computer.onMain([&] {
            computer.store = AppStore::create(makeIOContextMainExecutor(computer.main.io), computer.settings,
                                              std::move(arguments), std::move(lazy));
            computer.store->remoteAccess().stateForTesting().setSyncHostName(name);
        });
        computer.call([&] { return computer.store->loadProjects(); });
        std::optional<Project> added = computer.call([&] {
            return computer.store->projectRegistry().addProject("heavy", repo.string(), GitRef("main"));
        });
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
        chatBranch = worktree.branch;
        chatBase = worktree.baseSHA;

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

    // On `from`'s main thread, where its peers are kept.
    bool takes(TransferMoveComputer& from, const std::string& to) {
        return from.onMain([&] {
            for (const PeerPresence& peer : from.store->meshPeers())
                if (peer.deviceID == to && peer.connected && peer.canReceiveSessionTransfer) return true;
            return false;
        });
    }

    static bool transferMoveSendAll(int fd, const std::uint8_t* data, std::size_t size) {
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool transferMoveReceiveAll(int fd, std::uint8_t* data, std::size_t size) {
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = ::recv(fd, data + at, size - at, 0);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    morvane::testing::TempDir folder{"morvane-bench-transfer-move"};
    fs::path stepsRepo = folder.path / "steps-repo";
    std::string chatBranch;
    std::string chatBase;
    TransferMoveComputer sender;
    TransferMoveComputer receiver;
    std::vector<std::uint8_t> payload;
};

void BM_TransferMove(benchmark::State& state) {
    TransferMoveRig rig;
    std::string failure;
    if (!rig.pair(failure)) {
        state.SkipWithError(failure.c_str());
        return;
    }
    double loopSeconds = 0;
    double copySeconds = 0;
    TransferMoveRig::Steps steps;
    double moveSeconds = 0;
    for (auto _ : state) {
        loopSeconds = rig.sealedLoop();
        copySeconds = rig.copy();
        steps = rig.steps();
        moveSeconds = rig.move(failure);
        state.SetIterationTime(std::max(moveSeconds, 0.0));
    }
    if (loopSeconds <= 0) {
        state.SkipWithError("the sealed loop over bare TCP failed");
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
    const double mebibytes = static_cast<double>(transferMoveBytes) / double(1 << 20);
    state.counters["channel_MiBps"] = mebibytes / copySeconds;
    state.counters["sealed_loop_MiBps"] = mebibytes / loopSeconds;
    state.counters["channel_over_sealed_loop"] = loopSeconds / copySeconds;
    const double stepSeconds = copySeconds + steps.bundle + steps.fetch + steps.worktreeAdd;
    state.counters["copy_ms"] = copySeconds * 1e3;
    state.counters["bundle_ms"] = steps.bundle * 1e3;
    state.counters["fetch_ms"] = steps.fetch * 1e3;
    state.counters["worktree_add_ms"] = steps.worktreeAdd * 1e3;
    state.counters["steps_ms"] = stepSeconds * 1e3;
    state.counters["move_ms"] = moveSeconds * 1e3;
    state.counters["move_over_steps"] = moveSeconds / stepSeconds;
    state.counters["bundle_MiB"] = static_cast<double>(rig.stepsBundleBytes()) / double(1 << 20);
}

} // namespace

BENCHMARK(BM_TransferMove)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
