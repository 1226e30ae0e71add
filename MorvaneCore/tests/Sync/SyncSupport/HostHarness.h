#pragma once

// A sync host with everything it touches in the test's hands: a RecordingBridge, a paired-device
// store (in memory, or the real file in a folder of the test's), and a listener the test feeds
// with one end of a socketpair per connection. The client end is either a real
// SyncClientConnection (`connect`) or a bare frame channel for clients that misbehave
// (`connectRaw`). The host runs on its own threads, so the test thread may block on the bridge's
// `waitForCalls` and on the clients' `waitFor`.
//
//   HostHarness harness;                       // started, two threads
//   DeviceIdentity phone = DeviceIdentity::generate();
//   harness.seed(phone, PeerKind::iphone(), DeviceScope::approve);
//   auto client = harness.connect(phone);      // reconnects by IK
//   ASSERT_TRUE(client->waitForReady());
//   harness.run(client->connection->send(ClientMsg::...));

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneCore/SyncHost/PushRelayClient.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneCore/Transport/SyncTransportError.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/HandshakePreamble.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "MorvaneProtocol/SecureSession.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "SyncSupport/RecordingBridge.h"
#include "SyncSupport/RecordingPushRelay.h"

namespace morvane::testing {

// Hands the host the channels the test makes; counts its starts and stops.
class HarnessListener final : public SyncListener {
public:
    std::unique_ptr<FrameChannelStream> start() override {
        std::lock_guard lock(mutex_);
        ++starts_;
        if (failure_) throw *failure_;
        channel_ = std::make_shared<EventChannel<std::shared_ptr<FrameChannel>>>();
        return EventChannel<std::shared_ptr<FrameChannel>>::reader(channel_);
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops_;
        if (channel_) channel_->finish();
        channel_.reset();
    }

    // False when the host is not listening (never started, or stopped).
    bool yield(std::shared_ptr<FrameChannel> channel) {
        std::lock_guard lock(mutex_);
        if (!channel_) return false;
        channel_->yield(std::move(channel));
        return true;
    }
    void failStartsWith(SyncTransportError error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> channel_;
    std::optional<SyncTransportError> failure_;
    int starts_ = 0;
    int stops_ = 0;
};

// One real client of the host: its events as they arrive, readable from the test thread.
class HarnessClient {
public:
    using Event = SyncClientConnection::Event;

    std::shared_ptr<SyncClientConnection> connection;
    // The client's end of the socketpair.
    std::shared_ptr<FrameChannel> channel;

    // Blocks until an event matching `match` has arrived (counting from the first), or the time
    // runs out (then false).
    bool waitFor(const std::function<bool(const Event&)>& match,
                 std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] {
            for (const Event& event : events_)
                if (match(event)) return true;
            return false;
        });
    }
    bool waitForReady(std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        return waitFor([](const Event& e) { return std::holds_alternative<SyncClientConnection::Ready>(e); },
                       within);
    }
    bool waitForClosed(std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        return waitFor([](const Event& e) { return std::holds_alternative<SyncClientConnection::Closed>(e); },
                       within);
    }
    // The first host message of the case `C`, waiting for it as `waitFor` does.
    template <class C>
    std::optional<decltype(C::payload)>
    waitForHost(std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        std::optional<decltype(C::payload)> found;
        waitFor(
            [&found](const Event& e) {
                const auto* host = std::get_if<SyncClientConnection::Host>(&e);
                if (!host) return false;
                if (const auto* payload = host->message.template payloadIf<C>()) found = *payload;
                return found.has_value();
            },
            within);
        return found;
    }
    template <class C> std::size_t countHost() const {
        std::lock_guard lock(mutex_);
        std::size_t seen = 0;
        for (const Event& event : events_)
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                seen += host->message.template is<C>() ? 1 : 0;
        return seen;
    }
    std::optional<Welcome> welcome() const {
        std::lock_guard lock(mutex_);
        for (const Event& event : events_)
            if (const auto* ready = std::get_if<SyncClientConnection::Ready>(&event)) return ready->welcome;
        return std::nullopt;
    }
    std::optional<WireError> wireError() const {
        std::lock_guard lock(mutex_);
        for (const Event& event : events_)
            if (const auto* error = std::get_if<SyncClientConnection::WireErrorEvent>(&event))
                return error->error;
        return std::nullopt;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void append(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// A client that speaks the opening by hand and then sends whatever the test seals (or any bytes
// at all), for clients no real SyncClientConnection would be. Frames from the host are opened
// as they arrive; `next` hands them over in order.
class HarnessRawClient {
public:
    std::shared_ptr<FrameChannel> channel;
    std::unique_ptr<SecureSession> session;

    void send(const ClientMsg& message) { channel->send(session->seal(message)); }
    // Sealed as they are, so the host decrypts them and then fails to decode them.
    void sendPlaintext(const std::vector<std::uint8_t>& plaintext) {
        channel->send(session->sealBytes(plaintext));
    }

    // The next host message, or none when the channel ended or `within` passed first.
    std::optional<HostMsg> next(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return !received_.empty() || ended_; });
        if (received_.empty()) return std::nullopt;
        HostMsg message = std::move(received_.front());
        received_.erase(received_.begin());
        return message;
    }
    // True once the host ended the channel (within the time given).
    bool waitForEnd(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return ended_; });
    }

    static boost::asio::awaitable<void> collect(std::shared_ptr<HarnessRawClient> self) {
        std::shared_ptr<FrameStream> frames = self->channel->frames();
        while (std::optional<std::vector<std::uint8_t>> frame = co_await frames->next()) {
            std::optional<HostMsg> message;
            try {
                message.emplace(self->session->open<HostMsg>(*frame));
            } catch (const std::exception&) {
                continue;
            }
            std::lock_guard lock(self->mutex_);
            self->received_.push_back(std::move(*message));
            self->changed_.notify_all();
        }
        std::lock_guard lock(self->mutex_);
        self->ended_ = true;
        self->changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HostMsg> received_;
    bool ended_ = false;
};

class HostHarness {
public:
    struct Options {
        SyncHostDurations durations;
        std::shared_ptr<PushRelayClient> pushRelay;
        SyncHost::RelayMembershipHook relayMembership;
        // The file store in this folder instead of the in-memory one.
        std::optional<std::filesystem::path> storeFolder;
        int threads = 2;
        bool startHost = true;
        // The store's settings the host reads; none: only the environment.
        const SettingsStore* settings = nullptr;
    };

    struct ClientOptions {
        // The identity's host ID unless set.
        std::optional<std::string> deviceID;
        std::string label = "Test Phone";
        std::optional<std::string> kind; // none: a phone
        DeviceScope scopeClaim = DeviceScope::control;
        std::optional<std::string> pushToken;
        std::optional<std::string> pushTopic;
        std::optional<ReleaseChannel> channel;
        std::optional<WireClientCapabilities> caps;
        std::optional<PeerAddresses> addresses;
        // Pairs with this secret instead of reconnecting.
        std::optional<std::vector<std::uint8_t>> pairingSecret;
        // The host side's transport.
        SyncTransportHint transport = SyncTransportHint::lan;
        SyncClientConnection::Timing timing = SyncClientConnection::Timing::standard();
    };

    boost::asio::io_context io;
    DeviceIdentity hostIdentity = DeviceIdentity::generate();
    std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
    std::shared_ptr<PairedDeviceStore> store;
    std::shared_ptr<HarnessListener> listener = std::make_shared<HarnessListener>();
    std::shared_ptr<SyncHost> host;

    HostHarness() : HostHarness(Options()) {}
    explicit HostHarness(Options options) : work_(io.get_executor()) {
        if (options.storeFolder)
            store = std::make_shared<FilePairedDeviceStore>(*options.storeFolder / "paired-devices.json");
        else
            store = std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{},
                                                                std::vector<MeshTombstone>{});
        host = SyncHost::make(io.get_executor(), hostIdentity, bridge, store, options.pushRelay,
                              options.relayMembership, options.durations, options.settings);
        for (int i = 0; i < options.threads; ++i)
            threads_.emplace_back([this] { io.run(); });
        if (options.startHost) run(host->start(listener));
    }

    ~HostHarness() {
        try {
            run(host->stop(), std::chrono::seconds(5));
        } catch (...) {
            // The host's own failure is the test's to report; the threads must end regardless.
        }
        for (const auto& channel : clientChannels_)
            channel->close();
        work_.reset();
        io.stop();
        for (std::thread& thread : threads_)
            thread.join();
    }
    HostHarness(const HostHarness&) = delete;
    HostHarness& operator=(const HostHarness&) = delete;

    // Runs `operation` on the host's threads and blocks until it ends; raises what it raised,
    // or std::runtime_error when it takes longer than `within`.
    template <class T>
    T run(boost::asio::awaitable<T> operation, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::future<T> done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
        if (done.wait_for(within) != std::future_status::ready)
            throw std::runtime_error("the operation did not end in time");
        return done.get();
    }

    PairedDevice seed(const DeviceIdentity& device, PeerKind kind = PeerKind::iphone(),
                      DeviceScope scope = DeviceScope::approve, std::string label = "Seeded") {
        PairedDevice record;
        record.deviceID = device.hostID();
        record.label = std::move(label);
        record.staticPublicKey = device.staticPublicKey();
        record.scope = scope;
        record.pairedAt = Date::now();
        record.kind = std::move(kind);
        store->upsert(record);
        return record;
    }

    // Opens a pairing window and returns its secret.
    std::vector<std::uint8_t> openPairingWindow() {
        PairingPayload payload = run(host->beginPairing(std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt));
        return payload.pairingSecret;
    }

    // A socketpair whose host end the listener hands to the host; returns the client end.
    std::shared_ptr<FrameChannel> connectRaw(SyncTransportHint transport = SyncTransportHint::lan) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        auto hostEnd = std::make_shared<FDFrameChannel>(io.get_executor(), fds[0], "test client", transport);
        auto clientEnd = std::make_shared<FDFrameChannel>(io.get_executor(), fds[1], "test host", transport);
        clientChannels_.push_back(clientEnd);
        if (!listener->yield(hostEnd)) hostEnd->close();
        return clientEnd;
    }

    std::shared_ptr<HarnessClient> connect(const DeviceIdentity& device) {
        return connect(device, ClientOptions());
    }
    std::shared_ptr<HarnessClient> connect(const DeviceIdentity& device, ClientOptions options) {
        auto client = std::make_shared<HarnessClient>();
        client->channel = connectRaw(options.transport);
        SyncClientConnection::Settings settings;
        settings.deviceID = options.deviceID.value_or(device.hostID());
        settings.deviceLabel = options.label;
        settings.scopeClaim = options.scopeClaim;
        settings.pushToken = options.pushToken;
        settings.pushTopic = options.pushTopic;
        settings.releaseChannel = options.channel;
        settings.deviceKind = options.kind;
        settings.clientCaps = options.caps;
        settings.addresses = options.addresses;
        const SyncClientConnection::Mode mode = options.pairingSecret
                                                    ? SyncClientConnection::Mode::pair(*options.pairingSecret)
                                                    : SyncClientConnection::Mode::reconnect();
        client->connection =
            SyncClientConnection::make(io.get_executor(), client->channel, device,
                                       hostIdentity.staticPublicKey(), mode, settings, options.timing);
        std::shared_ptr<SyncClientConnection::EventStream> events = client->connection->start();
        boost::asio::co_spawn(io, collect(events, client), boost::asio::detached);
        return client;
    }

    // Runs the opening by hand: the preamble (naming `deviceID`, the identity's own unless
    // given), then XXpsk0 with `pairingSecret` or IK. Raises what the handshake raises; none
    // when the host ended the channel first.
    std::shared_ptr<HarnessRawClient>
    openRaw(const DeviceIdentity& device,
            std::optional<std::vector<std::uint8_t>> pairingSecret = std::nullopt,
            std::optional<std::string> deviceID = std::nullopt,
            SyncTransportHint transport = SyncTransportHint::lan) {
        auto client = std::make_shared<HarnessRawClient>();
        client->channel = connectRaw(transport);
        const HandshakePreamble preamble{HandshakePreamble::currentVersion,
                                         pairingSecret ? HandshakeMode::pair : HandshakeMode::reconnect,
                                         deviceID.value_or(device.hostID())};
        client->channel->send(CBOREncoder().encode(preamble));
        client->session =
            run(rawHandshake(client->channel, device, hostIdentity.staticPublicKey(), pairingSecret));
        boost::asio::co_spawn(io, HarnessRawClient::collect(client), boost::asio::detached);
        return client;
    }

    // The frames a raw client end receives until the host ends the channel, or until `within`
    // passes (then the test's end closes it). `ended` tells which of the two happened.
    struct Drained {
        std::vector<std::vector<std::uint8_t>> frames;
        bool ended = false;
    };
    Drained drain(const std::shared_ptr<FrameChannel>& channel, std::chrono::milliseconds within) {
        auto frames = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
        std::future<void> done =
            boost::asio::co_spawn(io, drainBody(channel->frames(), frames), boost::asio::use_future);
        Drained drained;
        drained.ended = done.wait_for(within) == std::future_status::ready;
        if (!drained.ended) {
            channel->close();
            done.wait();
        }
        drained.frames = *frames;
        return drained;
    }

    // Polls `condition` on the test thread until it holds or `within` passes.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

private:
    static boost::asio::awaitable<std::unique_ptr<SecureSession>>
    rawHandshake(std::shared_ptr<FrameChannel> channel, DeviceIdentity device,
                 std::vector<std::uint8_t> hostKey, std::optional<std::vector<std::uint8_t>> secret) {
        HandshakeDriver driver = NoiseSession::makeInitiator(device, hostKey, std::move(secret));
        std::shared_ptr<FrameStream> frames = channel->frames();
        co_return co_await NoiseSession::run(driver, *channel, *frames);
    }
    static boost::asio::awaitable<void> collect(std::shared_ptr<SyncClientConnection::EventStream> events,
                                                std::shared_ptr<HarnessClient> client) {
        while (std::optional<SyncClientConnection::Event> event = co_await events->next())
            client->append(std::move(*event));
    }
    static boost::asio::awaitable<void>
    drainBody(std::shared_ptr<FrameStream> stream,
              std::shared_ptr<std::vector<std::vector<std::uint8_t>>> into) {
        while (std::optional<std::vector<std::uint8_t>> frame = co_await stream->next())
            into->push_back(std::move(*frame));
    }

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<FrameChannel>> clientChannels_;
};

} // namespace morvane::testing
