#pragma once

// A peer client under test: worker threads, an in-memory paired-device store, a scripted dialer
// that records what it is asked to dial, an optional fixed local-network browser, and a reader
// of the presence stream. The client is real; only its outside world is scripted.
//
//   PeerHarness peer;
//   peer.store->upsert(PeerHarness::hostRecord("H1", "Studio", hostKey, addresses));
//   peer.dialer->answer = [&](const PeerEndpoint& e) { return channelTo(e); }; // none: unreachable
//   peer.start();
//   peer.dialer->waitForDials(3);
//   peer.waitForPresence([](const auto& list) { return !list.empty() && list[0].connected; });
//
// A test that wants a real host hands the dialer channels to one (a socketpair end whose other
// end a host serves).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "Support/RelayStandIn.h"

namespace morvane::testing {

// Worker threads and a bounded wait for one coroutine's result.
using PeerTestPool = RelayTestPool;

// Answers every dial from `answer` (a null channel, or no answer at all, is an unreachable
// endpoint) and records each endpoint with the time it was asked for.
class ScriptedDialer final : public PeerDialer {
public:
    struct Dial {
        PeerEndpoint endpoint;
        BootClock::time_point at;
    };

    std::function<std::shared_ptr<FrameChannel>(const PeerEndpoint&)> answer;

    boost::asio::awaitable<std::shared_ptr<FrameChannel>> dial(PeerEndpoint endpoint) override {
        std::function<std::shared_ptr<FrameChannel>(const PeerEndpoint&)> respond;
        {
            std::lock_guard guard(mutex_);
            dials_.push_back({endpoint, BootClock::now()});
            respond = answer;
        }
        changed_.notify_all();
        std::shared_ptr<FrameChannel> channel = respond ? respond(endpoint) : nullptr;
        if (!channel) throw PeerDialError::unreachable("scripted: unreachable");
        co_return channel;
    }

    std::vector<Dial> dials() const {
        std::lock_guard guard(mutex_);
        return dials_;
    }
    std::vector<PeerEndpoint> endpoints() const {
        std::vector<PeerEndpoint> asked;
        for (const Dial& dial : dials())
            asked.push_back(dial.endpoint);
        return asked;
    }
    // Blocks the test thread until at least `count` dials were made; false when `bound` passes.
    bool waitForDials(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, bound, [&] { return dials_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Dial> dials_;
};

// A browser that knows a fixed set of advertised fingerprints.
class FixedLANBrowser final : public PeerLANBrowsing {
public:
    void advertise(const std::string& fingerprint, PeerEndpoint endpoint) {
        std::lock_guard guard(mutex_);
        found_.insert_or_assign(fingerprint, std::move(endpoint));
    }
    boost::asio::awaitable<std::optional<PeerEndpoint>> endpoint(std::string fingerprint) override {
        std::optional<PeerEndpoint> answer;
        {
            std::lock_guard guard(mutex_);
            if (auto it = found_.find(fingerprint); it != found_.end()) answer = it->second;
        }
        co_return answer;
    }

private:
    std::mutex mutex_;
    std::map<std::string, PeerEndpoint> found_;
};

class PeerHarness {
public:
    struct Options {
        MeshPeerClient::Config config;
        MeshPeerClient::Timing timing;
        bool browsing = false;
        DeviceIdentity identity = DeviceIdentity::generate();
        std::size_t threads = 2;
    };

    // Short durations, so that a test sees several passes within a second or two.
    static Options quickOptions() {
        Options options;
        options.config.deviceID = options.identity.hostID();
        options.config.deviceLabel = "This Mac";
        options.config.maxReconnectDelay = std::chrono::milliseconds(400);
        options.config.idleRecheckDelay = std::chrono::milliseconds(300);
        options.timing.backoffStep = std::chrono::milliseconds(50);
        options.timing.welcomeTimeout = std::chrono::seconds(5);
        return options;
    }

    explicit PeerHarness(Options options = quickOptions())
        : pool(options.threads), identity(options.identity),
          store(std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{},
                                                            std::vector<MeshTombstone>{})),
          dialer(std::make_shared<ScriptedDialer>()),
          browser(options.browsing ? std::make_shared<FixedLANBrowser>() : nullptr),
          client(MeshPeerClient::make(pool.executor(), identity, store, dialer, options.config, browser,
                                      options.timing)) {}

    ~PeerHarness() {
        try {
            pool.run(client->stop());
        } catch (const std::exception&) {
            // A test that failed half-way may leave the pool stuck; the pool's join still ends it.
        }
        std::unique_lock guard(state_->mutex);
        state_->changed.wait_for(guard, std::chrono::seconds(5),
                                 [&] { return state_->readerDone || !state_->readerStarted; });
    }

    // A paired host as the store keeps it after pairing: a Mac that can host.
    static PairedDevice hostRecord(std::string deviceID, std::string label,
                                   std::vector<std::uint8_t> staticKey,
                                   std::optional<PeerAddresses> addresses = std::nullopt,
                                   std::optional<std::string> relayToken = std::nullopt,
                                   std::optional<std::string> relayURL = std::nullopt) {
        PairedDevice device;
        device.deviceID = std::move(deviceID);
        device.label = std::move(label);
        device.staticPublicKey = std::move(staticKey);
        device.scope = DeviceScope::control;
        device.pairedAt = Date::now();
        device.kind = PeerKind::mac();
        device.capabilities = PeerCapabilities::hostAndAgents();
        device.addresses = std::move(addresses);
        device.relayMembershipToken = std::move(relayToken);
        device.relayURL = std::move(relayURL);
        return device;
    }

    // Starts the client and reads its presence stream on the pool until it ends.
    void start() {
        std::unique_ptr<MeshPeerClient::PresenceStream> stream = pool.run(client->start());
        {
            std::lock_guard guard(state_->mutex);
            state_->readerStarted = true;
        }
        boost::asio::co_spawn(pool.executor(), readPresence(state_, std::move(stream)),
                              boost::asio::detached);
    }

    // Blocks until a published list satisfies `test` (the latest one is tested first); the list
    // that did, or nothing when `bound` passes.
    std::optional<std::vector<MeshPeerClient::PeerPresence>>
    waitForPresence(const std::function<bool(const std::vector<MeshPeerClient::PeerPresence>&)>& test,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock guard(state_->mutex);
        std::size_t seen = 0;
        std::optional<std::vector<MeshPeerClient::PeerPresence>> found;
        state_->changed.wait_for(guard, bound, [&] {
            for (; seen < state_->published.size(); ++seen)
                if (test(state_->published[seen])) {
                    found = state_->published[seen];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<std::vector<MeshPeerClient::PeerPresence>> published() const {
        std::lock_guard guard(state_->mutex);
        return state_->published;
    }
    bool presenceStreamEnded(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock guard(state_->mutex);
        return state_->changed.wait_for(guard, bound, [&] { return state_->readerDone; });
    }

    PeerTestPool pool;
    DeviceIdentity identity;
    std::shared_ptr<InMemoryPairedDeviceStore> store;
    std::shared_ptr<ScriptedDialer> dialer;
    std::shared_ptr<FixedLANBrowser> browser; // null unless browsing
    std::shared_ptr<MeshPeerClient> client;

private:
    // Shared with the reader, which may outlive a harness whose test failed half-way.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::vector<MeshPeerClient::PeerPresence>> published;
        bool readerStarted = false;
        bool readerDone = false;
    };

    static boost::asio::awaitable<void> readPresence(std::shared_ptr<State> state,
                                                     std::unique_ptr<MeshPeerClient::PresenceStream> stream) {
        for (;;) {
            std::optional<std::vector<MeshPeerClient::PeerPresence>> list = co_await stream->next();
            std::lock_guard guard(state->mutex);
            if (!list) {
                state->readerDone = true;
                state->changed.notify_all();
                co_return;
            }
            state->published.push_back(std::move(*list));
            state->changed.notify_all();
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace morvane::testing
