#pragma once

// A running SyncHost on a pool of threads, with a RecordingBridge for the store, an in-memory
// paired-device store and a listener the rig feeds socketpairs into; each client is a real
// SyncClientConnection that reconnects with a key seeded into the store beforehand, so the
// host's own handshake, hello and registration run unchanged. Free of GoogleTest, so that the
// fan-out benchmark can link clients the same way.
//
//   HostServingRig rig;
//   auto& phone = rig.connect({.scope = DeviceScope::view, .kind = PeerKind::iphone()});
//   phone.send(ClientMsg::subscribe(...));
//   rig.bridge->push(HostBroadcast::events(...));
//   std::optional<HostMsg> got = phone.next();

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/PushRelayClient.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/Frames.h"
#include "MorvaneProtocol/HandshakePreamble.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "MorvaneProtocol/SecureSession.h"
#include "MorvaneProtocol/SyncClientConnection.h"
// A sibling, so that the benchmarks reach it by this header's path alone.
#include "RecordingBridge.h"

namespace morvane::testing {

// Hands the host whatever channels the rig offers, as a listener would accept them.
class HostServingListener final : public SyncListener {
public:
    std::unique_ptr<FrameChannelStream> start() override {
        return EventChannel<std::shared_ptr<FrameChannel>>::reader(channel_);
    }
    void stop() override { channel_->finish(); }
    void offer(std::shared_ptr<FrameChannel> channel) { channel_->yield(std::move(channel)); }

private:
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> channel_ =
        std::make_shared<EventChannel<std::shared_ptr<FrameChannel>>>();
};

// Records the wakes and clears the fan-out asks for; every other push is only counted.
class HostServingPushRelay final : public PushRelayClient {
public:
    struct Wake {
        std::string deviceID;
        bool question = false;
        friend bool operator==(const Wake&, const Wake&) = default;
    };

    std::vector<Wake> wakes() const {
        std::lock_guard lock(mutex_);
        return wakes_;
    }
    std::vector<std::string> clears() const {
        std::lock_guard lock(mutex_);
        return clears_;
    }
    std::size_t otherCalls() const {
        std::lock_guard lock(mutex_);
        return others_;
    }

    boost::asio::awaitable<void> wake(std::string deviceID, bool question) override {
        record([&] { wakes_.push_back({std::move(deviceID), question}); });
        co_return;
    }
    boost::asio::awaitable<void> clear(std::string deviceID) override {
        record([&] { clears_.push_back(std::move(deviceID)); });
        co_return;
    }
    boost::asio::awaitable<void> registerToken(std::string, std::string,
                                               std::optional<std::string>) override {
        record([&] { ++others_; });
        co_return;
    }
    boost::asio::awaitable<void> reconnect(std::string) override {
        record([&] { ++others_; });
        co_return;
    }
    boost::asio::awaitable<void> wakeForLiveActivityAdopt(std::string) override {
        record([&] { ++others_; });
        co_return;
    }
    boost::asio::awaitable<void> updateLiveActivity(std::string, std::string, std::optional<std::string>,
                                                    LiveActivitySnapshot,
                                                    std::optional<LiveActivityAlert>) override {
        record([&] { ++others_; });
        co_return;
    }
    boost::asio::awaitable<void> startLiveActivity(std::string, std::string, std::optional<std::string>,
                                                   std::string, LiveActivitySnapshot) override {
        record([&] { ++others_; });
        co_return;
    }
    boost::asio::awaitable<void> endLiveActivity(std::string, std::string, std::optional<std::string>,
                                                 std::optional<LiveActivitySnapshot>) override {
        record([&] { ++others_; });
        co_return;
    }

private:
    template <class F> void record(F change) {
        std::lock_guard lock(mutex_);
        change();
    }
    mutable std::mutex mutex_;
    std::vector<Wake> wakes_;
    std::vector<std::string> clears_;
    std::size_t others_ = 0;
};

// What one client announces and how the host has it on record.
struct HostServingClientProfile {
    DeviceScope scope = DeviceScope::control;
    PeerKind kind = PeerKind::mac();
    WireClientCapabilities caps{};
    std::optional<std::string> pushToken;
    std::string label = "Client";
};

class HostServingClient {
public:
    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<HostMsg> messages;
        bool ready = false;
        bool closed = false;
        std::optional<WireError> refusal;
        // When set, every host message goes here (under the inbox's lock) instead of the
        // queue: a client that takes a long stream counts it rather than keeping it.
        std::function<void(const HostMsg&)> tap;
    };

    HostServingClient(boost::asio::io_context& io, std::shared_ptr<FrameChannel> channel,
                      DeviceIdentity identity, std::vector<std::uint8_t> hostKey,
                      const HostServingClientProfile& profile, SyncClientConnection::Timing timing)
        : deviceID(identity.hostID()), inbox(std::make_shared<Inbox>()), io_(io) {
        SyncClientConnection::Settings settings;
        settings.deviceID = deviceID;
        settings.deviceLabel = profile.label;
        settings.scopeClaim = profile.scope;
        settings.pushToken = profile.pushToken;
        settings.deviceKind = std::string(profile.kind.rawValue());
        settings.clientCaps = profile.caps;
        connection_ = SyncClientConnection::make(io.get_executor(), std::move(channel), std::move(identity),
                                                 std::move(hostKey), SyncClientConnection::Mode::reconnect(),
                                                 std::move(settings), timing);
        boost::asio::co_spawn(io, pump(connection_->start(), inbox), boost::asio::detached);
    }

    ~HostServingClient() { disconnect(); }

    const std::string deviceID;
    const std::shared_ptr<Inbox> inbox;

    bool waitReady(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(inbox->mutex);
        inbox->arrived.wait_for(lock, within, [&] { return inbox->ready || inbox->closed; });
        return inbox->ready;
    }

    void send(ClientMsg message) {
        boost::asio::co_spawn(io_, connection_->send(std::move(message)), boost::asio::use_future).get();
    }

    void disconnect() {
        if (!connection_) return;
        auto done = boost::asio::co_spawn(io_, connection_->disconnect(), boost::asio::use_future);
        done.wait_for(std::chrono::seconds(5));
        connection_.reset();
    }

    // The next host message, or none when none arrives in time or the link has closed.
    std::optional<HostMsg> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        std::unique_lock lock(inbox->mutex);
        inbox->arrived.wait_for(lock, within, [&] { return !inbox->messages.empty() || inbox->closed; });
        if (inbox->messages.empty()) return std::nullopt;
        HostMsg message = std::move(inbox->messages.front());
        inbox->messages.pop_front();
        return message;
    }

    // Every message that arrives within `within` (the whole window is waited out).
    std::vector<HostMsg> drain(std::chrono::milliseconds within = std::chrono::milliseconds(300)) {
        std::this_thread::sleep_for(within);
        std::lock_guard lock(inbox->mutex);
        std::vector<HostMsg> all(std::make_move_iterator(inbox->messages.begin()),
                                 std::make_move_iterator(inbox->messages.end()));
        inbox->messages.clear();
        return all;
    }

    // Messages until one satisfies `last` (included), or none when it does not come in time.
    std::optional<std::vector<HostMsg>> until(const std::function<bool(const HostMsg&)>& last,
                                              std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::vector<HostMsg> seen;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<HostMsg> message = next(left);
            if (!message) return std::nullopt;
            const bool done = last(*message);
            seen.push_back(std::move(*message));
            if (done) return seen;
        }
    }

    bool waitClosed(std::chrono::milliseconds within) {
        std::unique_lock lock(inbox->mutex);
        return inbox->arrived.wait_for(lock, within, [&] { return inbox->closed; });
    }

private:
    static boost::asio::awaitable<void> pump(std::shared_ptr<SyncClientConnection::EventStream> events,
                                             std::shared_ptr<Inbox> inbox) {
        for (;;) {
            std::optional<SyncClientConnection::Event> event = co_await events->next();
            std::lock_guard lock(inbox->mutex);
            if (!event || std::holds_alternative<SyncClientConnection::Closed>(*event)) {
                inbox->closed = true;
                inbox->arrived.notify_all();
                co_return;
            }
            if (std::holds_alternative<SyncClientConnection::Ready>(*event)) inbox->ready = true;
            if (auto* error = std::get_if<SyncClientConnection::WireErrorEvent>(&*event))
                inbox->refusal = error->error;
            if (auto* host = std::get_if<SyncClientConnection::Host>(&*event)) {
                if (inbox->tap)
                    inbox->tap(host->message);
                else
                    inbox->messages.push_back(std::move(host->message));
            }
            inbox->arrived.notify_all();
        }
    }

    boost::asio::io_context& io_;
    std::shared_ptr<SyncClientConnection> connection_;
};

// A client that opens its link by hand over a blocking socket: the preamble, the reconnect
// handshake and the hello, then sealed frames one at a time. It reads only when asked, so it
// can stand for a client that has stopped reading, or for a bare receiver in a benchmark.
class HostServingRawClient {
public:
    // Seeds the device, offers the host its end of a socketpair and runs the opening up to the
    // welcome.
    template <class Rig> HostServingRawClient(Rig& rig, const HostServingClientProfile& profile) {
        DeviceIdentity identity = DeviceIdentity::generate();
        deviceID = identity.hostID();
        rig.seed(identity, profile);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        fd = fds[1];
        rig.offer(deviceID, std::make_shared<FDFrameChannel>(rig.io.get_executor(), fds[0], "raw-client",
                                                             SyncTransportHint::lan));
        writeFrame(CBOREncoder().encode(
            HandshakePreamble{HandshakePreamble::currentVersion, HandshakeMode::reconnect, deviceID}));
        HandshakeDriver driver = NoiseSession::makeInitiator(identity, rig.identity.staticPublicKey());
        writeFrame(driver.write({}));
        driver.read(readFrame());
        session = driver.session();
        Hello hello;
        hello.deviceID = deviceID;
        hello.deviceLabel = profile.label;
        hello.scopeClaim = profile.scope;
        hello.deviceKind = std::string(profile.kind.rawValue());
        hello.clientCaps = profile.caps;
        send(ClientMsg::hello(hello));
        if (!receive().is<HostMsg::WelcomeCase>()) throw std::runtime_error("no welcome");
    }
    ~HostServingRawClient() { ::close(fd); }
    HostServingRawClient(const HostServingRawClient&) = delete;
    HostServingRawClient& operator=(const HostServingRawClient&) = delete;

    void send(const ClientMsg& message) { writeFrame(session->seal(message)); }
    HostMsg receive() { return session->open<HostMsg>(readFrame()); }

    void writeFrame(const std::vector<std::uint8_t>& payload) {
        const std::vector<std::uint8_t> framed = WireFraming::frame(payload);
        std::size_t done = 0;
        while (done < framed.size()) {
            // A write to a link the host has closed fails here rather than raising SIGPIPE.
            const ssize_t n = ::send(fd, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("write");
            done += std::size_t(n);
        }
    }
    std::vector<std::uint8_t> readFrame() {
        std::uint8_t prefix[4];
        readExactly(prefix, 4);
        const std::size_t size = (std::size_t(prefix[0]) << 24) | (std::size_t(prefix[1]) << 16) |
                                 (std::size_t(prefix[2]) << 8) | std::size_t(prefix[3]);
        std::vector<std::uint8_t> payload(size);
        readExactly(payload.data(), size);
        return payload;
    }

    std::string deviceID;
    int fd = -1;
    std::unique_ptr<SecureSession> session;

private:
    void readExactly(std::uint8_t* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, into + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("read");
            done += std::size_t(n);
        }
    }
};

class HostServingRig {
public:
    struct Options {
        int threads = 2;
        SyncHost::Durations durations{};
        bool pushRelay = false;
        SyncClientConnection::Timing clientTiming = SyncClientConnection::Timing::standard();
        // Threads of a pool of the clients' own; none runs them on the host's pool. Many
        // clients that read at full speed need their own, as they would on their own devices,
        // or their reading takes the host's threads.
        int clientThreads = 0;
    };

    HostServingRig() : HostServingRig(Options{}) {}
    explicit HostServingRig(Options options)
        : bridge(std::make_shared<RecordingBridge>()),
          store(std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{},
                                                            std::vector<MeshTombstone>{})),
          pushRelay(options.pushRelay ? std::make_shared<HostServingPushRelay>() : nullptr),
          listener(std::make_shared<HostServingListener>()), options_(options), work_(io.get_executor()) {
        for (int i = 0; i < options.threads; ++i)
            threads_.emplace_back([this] { io.run(); });
        for (int i = 0; i < options.clientThreads; ++i)
            clientThreads_.emplace_back([this] { clientIO_.run(); });
        host =
            SyncHost::make(io.get_executor(), identity, bridge, store, pushRelay, nullptr, options.durations);
        run(host->start(listener));
    }

    ~HostServingRig() {
        clients_.clear();
        try {
            auto stopped = boost::asio::co_spawn(io, host->stop(), boost::asio::use_future);
            stopped.wait_for(std::chrono::seconds(5));
        } catch (const std::exception&) {
            // A host that failed half-way is torn down with the context below.
        }
        bridge->finishBroadcasts();
        work_.reset();
        io.stop();
        for (std::thread& thread : threads_)
            thread.join();
        clientWork_.reset();
        clientIO_.stop();
        for (std::thread& thread : clientThreads_)
            thread.join();
    }

    // The store's record of a device that paired earlier, as the client's profile gives it.
    PairedDevice seed(const DeviceIdentity& client, const HostServingClientProfile& profile) {
        PairedDevice record;
        record.deviceID = client.hostID();
        record.label = profile.label;
        record.staticPublicKey = client.staticPublicKey();
        record.scope = profile.scope;
        record.pushToken = profile.pushToken;
        record.pairedAt = Date::now();
        record.kind = profile.kind;
        store->upsert(record);
        return record;
    }

    // A client linked to the host: welcomed, and registered by the host.
    HostServingClient& connect(const HostServingClientProfile& profile = {}) {
        DeviceIdentity clientIdentity = DeviceIdentity::generate();
        seed(clientIdentity, profile);
        boost::asio::io_context& clientContext = options_.clientThreads > 0 ? clientIO_ : io;
        auto [hostSide, clientSide] = socketPair(clientIdentity.hostID(), clientContext);
        offer(clientIdentity.hostID(), std::move(hostSide));
        clients_.push_back(std::make_unique<HostServingClient>(
            clientContext, std::move(clientSide), std::move(clientIdentity), identity.staticPublicKey(),
            profile, options_.clientTiming));
        HostServingClient& client = *clients_.back();
        if (!client.waitReady()) throw std::runtime_error("the host did not welcome the client");
        if (!waitRegistered(client.deviceID))
            throw std::runtime_error("the host did not register the client");
        return client;
    }

    // Both ends of a local link: the host's, to offer to the listener, and the client's.
    std::pair<std::shared_ptr<FrameChannel>, std::shared_ptr<FrameChannel>>
    socketPair(const std::string& name) {
        return socketPair(name, io);
    }
    // The same, with the client's end served by `clientContext`.
    std::pair<std::shared_ptr<FrameChannel>, std::shared_ptr<FrameChannel>>
    socketPair(const std::string& name, boost::asio::io_context& clientContext) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        return {std::make_shared<FDFrameChannel>(io.get_executor(), fds[0], name, SyncTransportHint::lan),
                std::make_shared<FDFrameChannel>(clientContext.get_executor(), fds[1], "host",
                                                 SyncTransportHint::lan)};
    }

    // Hands the host a device's end of its link, as its listener would accept it.
    void offer(const std::string& deviceID, std::shared_ptr<FrameChannel> hostSide) {
        {
            std::lock_guard lock(hostSidesMutex_);
            hostSides_[deviceID] = hostSide;
        }
        listener->offer(std::move(hostSide));
    }

    // The host's end of a device's latest link (what the host has waiting for that client is
    // its `queuedOutboundBytes`), null once the host has let it go. Held weakly, so that the
    // link ends when the host drops it, as it would without the rig.
    std::shared_ptr<FrameChannel> hostSide(const std::string& deviceID) const {
        std::lock_guard lock(hostSidesMutex_);
        const auto found = hostSides_.find(deviceID);
        return found == hostSides_.end() ? nullptr : found->second.lock();
    }

    bool waitRegistered(const std::string& deviceID, bool registered = true,
                        std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (run(host->connectedDeviceIDs()).contains(deviceID) == registered) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Runs one operation on the pool and waits for it.
    template <class T> T run(boost::asio::awaitable<T> operation) {
        auto done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("a host operation did not finish");
        return done.get();
    }

    boost::asio::io_context io;
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<RecordingBridge> bridge;
    std::shared_ptr<InMemoryPairedDeviceStore> store;
    std::shared_ptr<HostServingPushRelay> pushRelay;
    std::shared_ptr<HostServingListener> listener;
    std::shared_ptr<SyncHost> host;

private:
    Options options_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    boost::asio::io_context clientIO_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> clientWork_{
        clientIO_.get_executor()};
    std::vector<std::thread> clientThreads_;
    std::vector<std::unique_ptr<HostServingClient>> clients_;
    mutable std::mutex hostSidesMutex_;
    std::map<std::string, std::weak_ptr<FrameChannel>> hostSides_;
};

} // namespace morvane::testing
