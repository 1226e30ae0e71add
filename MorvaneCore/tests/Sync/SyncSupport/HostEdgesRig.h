#pragma once

// A real sync host on a context thread of its own, with a recording bridge, an in-memory
// paired-device store and a recording push relay, and real clients linked to it over
// socketpairs, for the tests of the host's pushes and pairing window.
//
//   HostEdgesRig rig;
//   DeviceIdentity phone = rig.seedPhone("phone-token");
//   auto link = rig.connect(phone, SyncClientConnection::Mode::reconnect(), SyncTransportHint::lan);
//   ASSERT_EQ(link->outcome, "ready");

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "Support/LANTestSupport.h"
#include "SyncSupport/RecordingBridge.h"
#include "SyncSupport/RecordingPushRelay.h"

namespace morvane::testing {

// Hands the host the channels the test makes.
class HostEdgesListener final : public SyncListener {
public:
    std::unique_ptr<FrameChannelStream> start() override {
        channel_ = std::make_shared<EventChannel<std::shared_ptr<FrameChannel>>>();
        return EventChannel<std::shared_ptr<FrameChannel>>::reader(channel_);
    }
    void stop() override {
        if (channel_) channel_->finish();
    }
    void accept(std::shared_ptr<FrameChannel> channel) { channel_->yield(std::move(channel)); }

private:
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> channel_;
};

// One client linked to the host, and how its opening ended: "ready", the host's error text, or
// "failed: …" / "closed".
struct HostEdgesLink {
    std::shared_ptr<SyncClientConnection> connection;
    std::shared_ptr<SyncClientConnection::EventStream> events;
    std::string outcome;
    std::optional<Welcome> welcome;
};

class HostEdgesRig {
public:
    struct Options {
        bool withPushRelay = true;
        SyncHost::Durations durations;
    };

    LANTestContext context;
    std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
    std::shared_ptr<InMemoryPairedDeviceStore> store = std::make_shared<InMemoryPairedDeviceStore>(
        std::vector<PairedDevice>{}, std::vector<MeshTombstone>{});
    std::shared_ptr<RecordingPushRelay> relay = std::make_shared<RecordingPushRelay>();
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<HostEdgesListener> listener = std::make_shared<HostEdgesListener>();
    std::shared_ptr<SyncHost> host;

    HostEdgesRig() : HostEdgesRig(Options{}) {}
    explicit HostEdgesRig(Options options) {
        host = SyncHost::make(context.executor(), identity, bridge, store,
                              options.withPushRelay ? relay : nullptr, nullptr, options.durations);
        run(host->start(listener));
    }
    ~HostEdgesRig() {
        for (auto& link : links_)
            if (link->connection) run(link->connection->disconnect());
        try {
            run(host->stop());
        } catch (const std::exception&) {
        }
    }
    HostEdgesRig(const HostEdgesRig&) = delete;
    HostEdgesRig& operator=(const HostEdgesRig&) = delete;

    // Runs `work` on the context and waits for it, bounded.
    template <class T>
    T run(boost::asio::awaitable<T> work, std::chrono::seconds within = std::chrono::seconds(10)) {
        auto future = boost::asio::co_spawn(context.executor(), std::move(work), boost::asio::use_future);
        if (future.wait_for(within) != std::future_status::ready)
            throw std::runtime_error("the host did not answer");
        return future.get();
    }

    // A paired phone of the host's store, as an earlier pairing left it.
    DeviceIdentity seedPhone(std::optional<std::string> pushToken = std::nullopt,
                             DeviceScope scope = DeviceScope::approve) {
        DeviceIdentity phone = DeviceIdentity::generate();
        PairedDevice record;
        record.deviceID = phone.hostID();
        record.label = "Phone";
        record.staticPublicKey = phone.staticPublicKey();
        record.scope = scope;
        record.pushToken = std::move(pushToken);
        record.pairedAt = Date::now();
        record.kind = PeerKind::iphone();
        store->upsert(record);
        return phone;
    }

    static SyncClientConnection::Settings phoneSettings(const DeviceIdentity& phone) {
        SyncClientConnection::Settings settings;
        settings.deviceID = phone.hostID();
        settings.deviceLabel = "Phone";
        settings.scopeClaim = DeviceScope::approve;
        settings.deviceKind = "iphone";
        return settings;
    }

    // Links `device` to the host over a socketpair whose host end reports `transport`, and waits
    // for the opening to end.
    std::shared_ptr<HostEdgesLink>
    connect(const DeviceIdentity& device, SyncClientConnection::Mode mode, SyncTransportHint transport,
            std::optional<SyncClientConnection::Settings> settings = std::nullopt) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        auto hostEnd = std::make_shared<FDFrameChannel>(context.executor(), fds[0], "client", transport);
        auto clientEnd = std::make_shared<FDFrameChannel>(context.executor(), fds[1], "host", transport);
        auto link = std::make_shared<HostEdgesLink>();
        link->connection = SyncClientConnection::make(
            context.executor(), clientEnd, device, identity.staticPublicKey(), std::move(mode),
            settings.value_or(phoneSettings(device)), SyncClientConnection::Timing::standard());
        link->events = link->connection->start();
        listener->accept(hostEnd);
        links_.push_back(link);
        auto opening = run(openingOutcome(link->events));
        link->outcome = opening.first;
        link->welcome = std::move(opening.second);
        return link;
    }

    // Ends a client's link and waits until the host has let go of its connection.
    void disconnect(const std::shared_ptr<HostEdgesLink>& link, const std::string& deviceID) {
        run(link->connection->disconnect());
        link->connection.reset();
        waitUntil([&] { return !run(host->connectedDeviceIDs()).contains(deviceID); });
    }

    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Lets every task the host has queued run to its end: two round trips through its strand.
    void settle() {
        for (int i = 0; i < 3; ++i)
            run(host->connectedDeviceIDs());
    }

private:
    static boost::asio::awaitable<std::pair<std::string, std::optional<Welcome>>>
    openingOutcome(std::shared_ptr<SyncClientConnection::EventStream> events) {
        for (;;) {
            std::optional<SyncClientConnection::Event> event = co_await events->next();
            if (!event) co_return std::pair<std::string, std::optional<Welcome>>{"closed", std::nullopt};
            if (auto* ready = std::get_if<SyncClientConnection::Ready>(&*event))
                co_return std::pair<std::string, std::optional<Welcome>>{"ready", ready->welcome};
            if (auto* error = std::get_if<SyncClientConnection::WireErrorEvent>(&*event))
                co_return std::pair<std::string, std::optional<Welcome>>{error->error.message, std::nullopt};
            if (auto* failed = std::get_if<SyncClientConnection::Failed>(&*event))
                co_return std::pair<std::string, std::optional<Welcome>>{"failed: " + failed->description,
                                                                         std::nullopt};
            if (std::holds_alternative<SyncClientConnection::Closed>(*event))
                co_return std::pair<std::string, std::optional<Welcome>>{"closed", std::nullopt};
        }
    }

    std::vector<std::shared_ptr<HostEdgesLink>> links_;
};

} // namespace morvane::testing
