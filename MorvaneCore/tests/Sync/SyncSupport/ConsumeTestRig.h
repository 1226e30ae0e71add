#pragma once

// A real peer client whose links the test runs one at a time against scripted hosts: each link
// is a real secure client connection over a socketpair, run by the client's own consume loop,
// with the host marked as managed so that its presence changes are kept. The engine runs on one
// io_context thread; the test thread waits on futures and on the scripted hosts.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "SyncSupport/ConsumeScriptedHost.h"

namespace morvane {

// The consume loop and the state it keeps are private to the peer client; the tests reach them
// through this friend only.
struct MeshPeerClientConsumeTestAccess {
    using Peer = std::shared_ptr<MeshPeerClient>;

    // Runs `work(peer)` on the client's strand and waits for it.
    template <class F> static auto onStrand(const Peer& peer, F work) -> decltype(work(*peer)) {
        using R = decltype(work(*peer));
        auto task = std::make_shared<std::packaged_task<R()>>([peer, work] { return work(*peer); });
        std::future<R> done = task->get_future();
        boost::asio::post(peer->strand_, [task] { (*task)(); });
        return done.get();
    }

    static std::future<bool> consume(const Peer& peer, std::shared_ptr<SyncClientConnection> client,
                                     std::string deviceID, SyncTransportHint transport,
                                     std::shared_ptr<MultipathFrameChannel> mux,
                                     std::vector<PeerEndpoint> lan,
                                     boost::asio::cancellation_signal* cancel) {
        auto run =
            peer->consume(std::move(client), std::move(deviceID), transport, std::move(mux), std::move(lan));
        if (cancel)
            return boost::asio::co_spawn(
                peer->strand_, std::move(run),
                boost::asio::bind_cancellation_slot(cancel->slot(), boost::asio::use_future));
        return boost::asio::co_spawn(peer->strand_, std::move(run), boost::asio::use_future);
    }

    static std::shared_ptr<SyncClientConnection>
    makeLinkClient(const Peer& peer, std::shared_ptr<FrameChannel> channel, PairedDevice record) {
        return onStrand(peer,
                        [channel, record](MeshPeerClient& p) { return p.makeLinkClient(channel, record); });
    }
    // A host whose link loop the test plays itself: present in the loop table with no loop.
    static void markManaged(const Peer& peer, const std::string& deviceID) {
        onStrand(peer, [deviceID](MeshPeerClient& p) {
            p.loops_.emplace(deviceID, nullptr);
            return 0;
        });
    }
    static void unmarkAll(const Peer& peer) {
        onStrand(peer, [](MeshPeerClient& p) {
            std::erase_if(p.loops_, [](const auto& entry) { return entry.second == nullptr; });
            return 0;
        });
    }
    static std::optional<MeshPeerClient::PeerPresence> presence(const Peer& peer,
                                                                const std::string& deviceID) {
        return onStrand(peer, [deviceID](MeshPeerClient& p) -> std::optional<MeshPeerClient::PeerPresence> {
            auto found = p.presence_.find(deviceID);
            if (found == p.presence_.end()) return std::nullopt;
            return found->second;
        });
    }
    static void setPresenceConnected(const Peer& peer, const std::string& deviceID, bool connected,
                                     std::optional<SyncTransportHint> transport) {
        onStrand(peer, [=](MeshPeerClient& p) {
            p.setPresence(deviceID, [&](MeshPeerClient::PeerPresence& presence) {
                presence.connected = connected;
                presence.transport = transport;
            });
            return 0;
        });
    }
    static void noteDirectPathChanged(const Peer& peer, const std::string& deviceID, SyncTransportHint hint) {
        onStrand(peer, [=](MeshPeerClient& p) {
            p.noteDirectPathChanged(deviceID, hint);
            return 0;
        });
    }
    static std::shared_ptr<SyncClientConnection> liveClient(const Peer& peer, const std::string& deviceID) {
        return onStrand(peer, [deviceID](MeshPeerClient& p) -> std::shared_ptr<SyncClientConnection> {
            auto found = p.liveClients_.find(deviceID);
            return found == p.liveClients_.end() ? nullptr : found->second;
        });
    }
    static void setLiveClient(const Peer& peer, const std::string& deviceID,
                              std::shared_ptr<SyncClientConnection> client) {
        onStrand(peer, [=](MeshPeerClient& p) {
            p.liveClients_[deviceID] = client;
            return 0;
        });
    }
    static void setLocalAddresses(const Peer& peer, std::optional<PeerAddresses> addresses) {
        onStrand(peer, [=](MeshPeerClient& p) {
            p.localAddresses_ = addresses;
            return 0;
        });
    }
    static void markSkipLAN(const Peer& peer, const std::string& deviceID) {
        onStrand(peer, [=](MeshPeerClient& p) {
            p.skipLANOptimization_.insert(deviceID);
            return 0;
        });
    }
    static bool skipsLAN(const Peer& peer, const std::string& deviceID) {
        return onStrand(peer, [=](MeshPeerClient& p) { return p.skipLANOptimization_.contains(deviceID); });
    }
    static std::optional<PeerEndpoint> promoted(const Peer& peer, const std::string& deviceID) {
        return onStrand(peer, [=](MeshPeerClient& p) -> std::optional<PeerEndpoint> {
            auto found = p.promotedLANEndpoints_.find(deviceID);
            if (found == p.promotedLANEndpoints_.end()) return std::nullopt;
            return found->second;
        });
    }
    static void setDirectGathering(const Peer& peer, DirectAttemptGathering gathering) {
        onStrand(peer, [=](MeshPeerClient& p) {
            p.directGathering_ = gathering;
            return 0;
        });
    }
};

namespace testing {

// Counts the writes, so that a test can tell a record left alone from one written again.
class ConsumeCountingStore final : public PairedDeviceStore {
public:
    std::optional<PairedDevice> device(const std::string& deviceID) override {
        return inner_.device(deviceID);
    }
    std::vector<PairedDevice> all() override { return inner_.all(); }
    void upsert(const PairedDevice& device) override {
        ++upserts;
        inner_.upsert(device);
    }
    bool update(const std::string& deviceID, const std::function<bool(PairedDevice&)>& change) override {
        return inner_.update(deviceID, [&](PairedDevice& device) {
            const bool changed = change(device);
            if (changed) ++upserts;
            return changed;
        });
    }
    void remove(const std::string& deviceID) override { inner_.remove(deviceID); }
    std::vector<MeshTombstone> tombstones() override { return inner_.tombstones(); }
    void tombstone(const MeshTombstone& tombstone) override { inner_.tombstone(tombstone); }
    void removeTombstone(const std::string& deviceID) override { inner_.removeTombstone(deviceID); }
    bool isTombstoned(const std::string& deviceID) override { return inner_.isTombstoned(deviceID); }
    std::optional<RemovedDevice> removedDevice(const std::string& deviceID) override {
        return inner_.removedDevice(deviceID);
    }
    void noteRemovalTold(const std::string& deviceID) override { inner_.noteRemovalTold(deviceID); }
    std::vector<RemovedBy> removedBy() override { return inner_.removedBy(); }
    void noteRemovedBy(const RemovedBy& removal) override { inner_.noteRemovedBy(removal); }
    void forgetRemovedBy() override { inner_.forgetRemovedBy(); }

    std::atomic<int> upserts{0};

private:
    InMemoryPairedDeviceStore inner_{{}, {}};
};

// Dials nothing; answers reachability from the set the test gives and records every probe.
class ConsumeProbeDialer final : public PeerDialer {
public:
    boost::asio::awaitable<std::shared_ptr<FrameChannel>> dial(PeerEndpoint) override {
        throw PeerDialError::unreachable("the tests dial nothing");
        co_return nullptr;
    }
    boost::asio::awaitable<bool> isReachable(PeerEndpoint endpoint) override {
        std::lock_guard guard(mutex_);
        probed_.push_back(endpoint);
        co_return std::find(answering.begin(), answering.end(), endpoint) != answering.end();
    }
    std::vector<PeerEndpoint> probed() {
        std::lock_guard guard(mutex_);
        return probed_;
    }

    std::vector<PeerEndpoint> answering; // set before the link starts

private:
    std::mutex mutex_;
    std::vector<PeerEndpoint> probed_;
};

inline MeshPeerClient::Timing consumeRigTiming() {
    MeshPeerClient::Timing timing;
    timing.welcomeTimeout = std::chrono::milliseconds(400);
    timing.directAttempts = 3;
    timing.directRetryDelay = std::chrono::milliseconds(100);
    timing.directReplyTimeout = std::chrono::seconds(10);
    timing.requestTimeout = std::chrono::seconds(10);
    return timing;
}

// How the scripted host of one link answers, and what the link is.
struct ConsumeLinkOptions {
    // The host welcomes with these capabilities; without them it answers `error`, or
    // stays silent after the hello.
    std::optional<WireCapabilities> welcome;
    std::optional<WireError> error;
    std::optional<PeerAddresses> welcomeAddresses;
    SyncTransportHint transport = SyncTransportHint::lan;
    std::vector<PeerEndpoint> lanEndpoints;
    bool withMux = false; // the client's channel wrapped as a relay link's is
    boost::asio::cancellation_signal* cancel = nullptr;
    // Called with the host's device ID before the link starts.
    std::function<void(const std::string&)> beforeRun;
};

class ConsumeRig {
public:
    using Access = MeshPeerClientConsumeTestAccess;

    // One link being run: the scripted host, the client and the consume run's result.
    struct Link {
        std::shared_ptr<ConsumeScriptedHost> host;
        std::shared_ptr<SyncClientConnection> client;
        std::shared_future<bool> result;

        std::string deviceID;

        const std::string& id() const { return deviceID; }
        // The run's result once it ended, or nothing when it is still running after `limit`.
        std::optional<bool> ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
            if (!result.valid()) return std::nullopt;
            if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
            return result.get();
        }
    };

    explicit ConsumeRig(MeshPeerClient::Timing timing = consumeRigTiming(), bool directEnabled = false)
        : guard_(io_.get_executor()), clientIdentity_(DeviceIdentity::generate()) {
        store = std::make_shared<ConsumeCountingStore>();
        dialer = std::make_shared<ConsumeProbeDialer>();
        MeshPeerClient::Config config;
        config.deviceID = clientIdentity_.hostID();
        config.deviceLabel = "Laptop";
        config.releaseChannel = ReleaseChannel::canary;
        config.directEnabled = directEnabled;
        peer =
            MeshPeerClient::make(io_.get_executor(), clientIdentity_, store, dialer, config, nullptr, timing);
        runner_ = std::thread([this] { io_.run(); });
    }

    ~ConsumeRig() {
        for (auto& [host, result] : links_) {
            if (host) host->close();
            result.wait_for(std::chrono::seconds(5));
        }
        Access::unmarkAll(peer);
        peer.reset();
        guard_.reset();
        io_.stop();
        runner_.join();
    }
    ConsumeRig(const ConsumeRig&) = delete;
    ConsumeRig& operator=(const ConsumeRig&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts one of the client's public operations from the test thread.
    template <class T> std::future<T> spawn(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_.get_executor(), std::move(work), boost::asio::use_future);
    }
    template <class T> T await(boost::asio::awaitable<T> work) { return spawn(std::move(work)).get(); }

    using LinkOptions = ConsumeLinkOptions;

    // A paired, managed host answering the hello as told, and the client's run of its link.
    void open(Link& link, LinkOptions options) {
        link.host = ConsumeScriptedHost::make(io_.get_executor(), clientIdentity_, options.transport);
        link.deviceID = link.host->deviceID();
        PairedDevice record;
        record.deviceID = link.host->deviceID();
        record.label = "stored label";
        record.staticPublicKey = link.host->staticKey();
        record.scope = DeviceScope::control;
        record.kind = PeerKind::mac();
        record.capabilities = PeerCapabilities::hostAndAgents();
        store->upsert(record);
        Access::markManaged(peer, record.deviceID);
        if (options.beforeRun) options.beforeRun(record.deviceID);
        std::shared_ptr<FrameChannel> channel = link.host->clientChannel();
        std::shared_ptr<MultipathFrameChannel> mux;
        if (options.withMux) {
            mux =
                MultipathFrameChannel::make(io_.get_executor(), channel, MeshPeerClient::relayRetransmitCap);
            channel = mux;
        }
        ConsumeScriptedHost::Answer answer;
        if (options.welcome) {
            answer.welcome = link.host->welcome(*options.welcome);
            answer.welcome->addresses = options.welcomeAddresses;
        }
        answer.error = options.error;
        link.host->serve(std::move(answer));
        link.client = Access::makeLinkClient(peer, channel, record);
        link.result = Access::consume(peer, link.client, record.deviceID, options.transport, mux,
                                      std::move(options.lanEndpoints), options.cancel)
                          .share();
        links_.emplace_back(link.host, link.result);
    }

    // A link to a host the test runs elsewhere (a real sync host), over `channel`.
    void openOver(Link& link, std::shared_ptr<FrameChannel> channel, const DeviceIdentity& host,
                  SyncTransportHint transport) {
        PairedDevice record;
        record.deviceID = host.hostID();
        record.label = "stored label";
        record.staticPublicKey = host.staticPublicKey();
        record.scope = DeviceScope::control;
        record.kind = PeerKind::mac();
        record.capabilities = PeerCapabilities::hostAndAgents();
        store->upsert(record);
        Access::markManaged(peer, record.deviceID);
        link.deviceID = record.deviceID;
        link.client = Access::makeLinkClient(peer, std::move(channel), record);
        link.result =
            Access::consume(peer, link.client, record.deviceID, transport, nullptr, {}, nullptr).share();
        links_.emplace_back(nullptr, link.result);
    }

    const DeviceIdentity& clientIdentity() const { return clientIdentity_; }

    // Opens the link with a welcome announcing `capabilities` and waits until the client has
    // sent its announcements up to `listDashboard`.
    void welcomed(Link& link, WireCapabilities capabilities, LinkOptions options = {}) {
        options.welcome = capabilities;
        open(link, std::move(options));
        ASSERT_TRUE(link.host->waitForTag("listDashboard")) << "the client never announced itself";
    }

    std::shared_ptr<ConsumeCountingStore> store;
    std::shared_ptr<ConsumeProbeDialer> dialer;
    std::shared_ptr<MeshPeerClient> peer;

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread runner_;
    DeviceIdentity clientIdentity_;
    // Every link run, ended before the client goes.
    std::vector<std::pair<std::shared_ptr<ConsumeScriptedHost>, std::shared_future<bool>>> links_;
};

} // namespace testing
} // namespace morvane
