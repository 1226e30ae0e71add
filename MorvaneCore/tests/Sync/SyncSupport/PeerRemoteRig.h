#pragma once

// A real peer client with real links to hosts the test plays: every host is a scripted host on
// a socketpair whose record the client's store holds, dialled by the client's own link loop.
// The tests then make requests of the client and answer them as the host.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "Support/ThreadLoop.h"
#include "SyncSupport/ConsumeScriptedHost.h"
#include "SyncSupport/PeerHarness.h"

namespace morvane {

// What the client still waits for, read on its strand.
struct MeshPeerClientRemoteTestAccess {
    struct Pending {
        std::size_t fetches = 0;
        std::size_t heads = 0;
        std::size_t blobs = 0;
        std::size_t locks = 0;
        std::size_t abandonedLocks = 0;
        std::size_t transfers = 0;
        bool followsChat = false;
    };

    static Pending pending(const std::shared_ptr<MeshPeerClient>& peer) {
        auto done = std::make_shared<std::promise<Pending>>();
        std::future<Pending> result = done->get_future();
        boost::asio::post(peer->strand_, [peer, done] {
            done->set_value({peer->fetchSinks_.size(), peer->davevaHeadSinks_.size(),
                             peer->davevaBlobSinks_.size(), peer->davevaLockSinks_.size(),
                             peer->abandonedDavevaLocks_.size(), peer->transferSinks_.size(),
                             peer->openSessionSub_ != nullptr});
        });
        return result.get();
    }
};

namespace testing {

class PeerRemoteRig {
public:
    explicit PeerRemoteRig(BootClock::duration requestTimeout = std::chrono::seconds(10))
        : peer(options(requestTimeout)) {}

    // The hosts' channels were made on the harness's pool, and a channel hands its descriptor
    // to that pool when it goes: every host ends, and is let go, while the pool still runs.
    // The client stops first, so that nothing dials a host that is going.
    ~PeerRemoteRig() {
        try {
            peer.pool.run(peer.client->stop());
        } catch (const std::exception& error) {
            // A pool stuck by a failed case: the hosts below still end on their own strands.
            ADD_FAILURE() << "the peer client did not stop: " << error.what();
        }
        {
            std::lock_guard guard(mutex_);
            channels_.clear();
        }
        std::vector<std::weak_ptr<ConsumeScriptedHost>> going;
        for (const std::shared_ptr<ConsumeScriptedHost>& host : hosts_) {
            host->close();
            EXPECT_TRUE(host->connectionEnded()) << "a scripted host's connection never ended";
            going.push_back(host);
        }
        hosts_.clear();
        // The last reference may be the host's own serving coroutine, finishing on the pool.
        for (const std::weak_ptr<ConsumeScriptedHost>& host : going)
            EXPECT_TRUE(eventually([&] { return host.expired(); }, std::chrono::seconds(10),
                                   std::chrono::milliseconds(1)))
                << "a scripted host outlived its connection";
    }

    static PeerHarness::Options options(BootClock::duration requestTimeout) {
        PeerHarness::Options o = PeerHarness::quickOptions();
        o.timing.requestTimeout = requestTimeout;
        return o;
    }

    // Every capability these requests look at.
    static WireCapabilities servingEverything() {
        WireCapabilities c;
        c.canSyncTranscripts = true;
        c.canServeDaveva = true;
        c.canReceiveSessionTransfer = true;
        return c;
    }

    // Pairs one more scripted host announcing `capabilities` and waits until the client shows it
    // connected. Each host is dialled once; a dropped link stays down.
    std::shared_ptr<ConsumeScriptedHost> link(WireCapabilities capabilities,
                                              const std::string& label = "Studio") {
        auto host = ConsumeScriptedHost::make(peer.pool.executor(), peer.identity);
        EXPECT_NE(host, nullptr);
        host->serve({host->welcome(capabilities, label), std::nullopt});
        PeerAddresses addresses;
        addresses.lanHint = "127.0.0.1:" + std::to_string(20000 + hosts_.size());
        {
            std::lock_guard guard(mutex_);
            channels_[*addresses.lanHint] = host->clientChannel();
        }
        hosts_.push_back(host);
        peer.store->upsert(PeerHarness::hostRecord(host->deviceID(), label, host->staticKey(), addresses));
        if (!started_) {
            peer.dialer->answer = [this](const PeerEndpoint& endpoint) -> std::shared_ptr<FrameChannel> {
                const auto* lan = std::get_if<PeerEndpoint::LAN>(&endpoint.value);
                if (!lan) return nullptr;
                std::lock_guard guard(mutex_);
                auto channel = channels_.find(lan->host + ":" + std::to_string(lan->port));
                if (channel == channels_.end()) return nullptr;
                return std::exchange(channel->second, nullptr);
            };
            peer.start();
            started_ = true;
        } else {
            peer.pool.run(peer.client->reconcile());
        }
        EXPECT_TRUE(waitConnected(host->deviceID(), true)) << "the client never linked to " << label;
        return host;
    }

    bool waitConnected(const std::string& deviceID, bool connected) {
        return peer
            .waitForPresence([&](const std::vector<MeshPeerClient::PeerPresence>& list) {
                for (const MeshPeerClient::PeerPresence& p : list)
                    if (p.deviceID == deviceID) return p.connected == connected;
                return false;
            })
            .has_value();
    }

    // Ends the host's side of its link and waits until the client has let go of it.
    void drop(const std::shared_ptr<ConsumeScriptedHost>& host) {
        host->close();
        EXPECT_TRUE(waitConnected(host->deviceID(), false));
    }

    template <class T>
    T run(boost::asio::awaitable<T> work, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return peer.pool.run(std::move(work), bound);
    }
    // Starts a request whose answer the test gives as the host.
    template <class T> std::future<T> begin(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(peer.pool.executor(), std::move(work), boost::asio::use_future);
    }

    MeshPeerClientRemoteTestAccess::Pending pending() {
        return MeshPeerClientRemoteTestAccess::pending(peer.client);
    }

private:
    // Declared before the harness, so that the client has stopped before they go; they are
    // emptied while its pool runs (see the destructor).
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FrameChannel>> channels_;
    std::vector<std::shared_ptr<ConsumeScriptedHost>> hosts_;
    bool started_ = false;

public:
    PeerHarness peer;
};

// The messages of one case the host received, in order.
template <class Case> std::vector<decltype(Case::payload)> receivedOf(ConsumeScriptedHost& host) {
    std::vector<decltype(Case::payload)> found;
    for (const ClientMsg& message : host.received())
        if (const auto* payload = message.template payloadIf<Case>()) found.push_back(*payload);
    return found;
}

template <class Case>
bool waitForCount(ConsumeScriptedHost& host, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return host.waitForReceived(
        [count](const std::vector<ClientMsg>& all) {
            std::size_t seen = 0;
            for (const ClientMsg& message : all)
                if (message.template is<Case>()) ++seen;
            return seen >= count;
        },
        limit);
}

} // namespace testing
} // namespace morvane
