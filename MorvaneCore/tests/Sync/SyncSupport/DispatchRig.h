#pragma once

// One host-side connection handler serving a paired device over a socketpair, and a hand-driven
// client on the other end that ran the real opening (preamble, IK handshake, sealed hello) and
// then seals whatever the test hands it. The handler has no SyncHost behind it (its weak host is
// gone from the start) and answers from a RecordingBridge. Everything runs on one io_context
// thread; the test thread seals and waits.
//
//   DispatchRig rig({DeviceScope::approve, PeerKind::iphone()});
//   std::vector<HostMsg> replies = rig.exchange(ClientMsg::interrupt(SessionID("S-1")));

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/SecureSession.h"
#include "RecordingBridge.h"

namespace morvane::testing {

// The connected device as the host has it on record.
struct DispatchPeer {
    DeviceScope scope = DeviceScope::control;
    PeerKind kind = PeerKind::mac();
    std::string label = "Studio";
    bool directConnect = false; // the connection is a multipath channel armed for a direct path
};

class DispatchRig {
public:
    explicit DispatchRig(DispatchPeer peer = {}, std::shared_ptr<RecordingBridge> sharedBridge = nullptr)
        : bridge(sharedBridge ? std::move(sharedBridge) : std::make_shared<RecordingBridge>()),
          deviceID(clientIdentity_.hostID()) {
        if (peer.directConnect) bridge->caps.canDirectConnect = true;
        PairedDevice record;
        record.deviceID = deviceID;
        record.label = peer.label;
        record.staticPublicKey = clientIdentity_.staticPublicKey();
        record.scope = peer.scope;
        record.pairedAt = Date::now();
        record.kind = peer.kind;
        store = std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{record},
                                                            std::vector<MeshTombstone>{});

        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        std::shared_ptr<FrameChannel> hostSide = std::make_shared<FDFrameChannel>(
            io_.get_executor(), fds[0], "dispatch-client", SyncTransportHint::relay);
        if (peer.directConnect)
            hostSide = MultipathFrameChannel::make(io_.get_executor(), hostSide,
                                                   MultipathFrameChannel::standardRetransmitCap);
        clientChannel_ = std::make_shared<FDFrameChannel>(io_.get_executor(), fds[1], "dispatch-host",
                                                          SyncTransportHint::relay);

        auto handler = ConnectionHandler::make(io_.get_executor(), hostSide, bridge, hostIdentity_, store,
                                               std::weak_ptr<SyncHost>(), std::chrono::seconds(60));
        handler_ = handler;
        boost::asio::co_spawn(io_, handler->run(), boost::asio::detached);
        handler.reset();
        thread_ = std::thread([this] { io_.run(); });

        auto opened =
            boost::asio::co_spawn(io_, open(clientChannel_, clientIdentity_, hostIdentity_.staticPublicKey()),
                                  boost::asio::use_future);
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("handshake timed out");
        session_ = opened.get();
        boost::asio::co_spawn(io_, pump(clientChannel_->frames(), session_.get(), inbox_),
                              boost::asio::detached);

        Hello hello;
        hello.deviceID = deviceID;
        hello.deviceLabel = peer.label;
        hello.scopeClaim = DeviceScope::control;
        hello.deviceKind = peer.kind.rawValue();
        WireClientCapabilities caps;
        caps.canDirectConnect = peer.directConnect;
        hello.clientCaps = caps;
        send(ClientMsg::hello(hello));
        std::optional<HostMsg> welcome = next();
        if (!welcome || !welcome->is<HostMsg::WelcomeCase>()) throw std::runtime_error("no welcome");
    }

    ~DispatchRig() {
        clientChannel_->close();
        waitUntilHandlerGone();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    DispatchRig(const DispatchRig&) = delete;
    DispatchRig& operator=(const DispatchRig&) = delete;

    void send(const ClientMsg& message) { sendPlaintext(CBOREncoder().encode(message)); }
    // Any bytes, sealed: the host opens them as an authentic frame and decodes what it can.
    void sendPlaintext(std::span<const std::uint8_t> plaintext) {
        clientChannel_->send(session_->sealBytes(plaintext));
    }

    // The next message from the host, or none when it does not come in time or the channel ended.
    std::optional<HostMsg> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        std::unique_lock lock(inbox_->mutex);
        if (!inbox_->arrived.wait_for(lock, within,
                                      [&] { return !inbox_->messages.empty() || inbox_->ended; }))
            return std::nullopt;
        if (inbox_->messages.empty()) return std::nullopt;
        HostMsg message = std::move(inbox_->messages.front());
        inbox_->messages.pop_front();
        return message;
    }

    struct Exchange {
        std::vector<HostMsg> replies;
        bool answered = false; // the pong behind the message came back
    };
    // Sends `message` and a ping behind it; gives what came before the pong, and waits on past it
    // until `atLeast` replies are in (the answers of work that runs in a task of its own).
    Exchange exchangeRaw(std::span<const std::uint8_t> plaintext, std::size_t atLeast = 0) {
        sendPlaintext(plaintext);
        send(ClientMsg::ping());
        Exchange result;
        while (!result.answered || result.replies.size() < atLeast) {
            std::optional<HostMsg> reply = next();
            if (!reply) break;
            if (reply->is<HostMsg::Pong>() && !result.answered)
                result.answered = true;
            else
                result.replies.push_back(std::move(*reply));
        }
        return result;
    }
    Exchange exchangeMessage(const ClientMsg& message, std::size_t atLeast = 0) {
        const std::vector<std::uint8_t> plaintext = CBOREncoder().encode(message);
        return exchangeRaw(plaintext, atLeast);
    }

    void disconnect() { clientChannel_->close(); }
    bool ended() {
        std::lock_guard lock(inbox_->mutex);
        return inbox_->ended;
    }
    bool undecodableReply() {
        std::lock_guard lock(inbox_->mutex);
        return inbox_->undecodable;
    }

    bool waitUntilHandlerGone(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (!handler_.expired()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    // What the client end received, opened on the context's thread while the test seals on its
    // own: a session seals and opens on separate counters.
    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<HostMsg> messages;
        bool ended = false;
        bool undecodable = false;
    };

    static boost::asio::awaitable<std::unique_ptr<SecureSession>>
    open(std::shared_ptr<FrameChannel> channel, DeviceIdentity identity, std::vector<std::uint8_t> hostKey) {
        std::shared_ptr<FrameStream> inbound = channel->frames();
        co_return co_await ConnectionOpening::openAsClient(*channel, *inbound, identity, hostKey,
                                                           std::nullopt);
    }

    static boost::asio::awaitable<void> pump(std::shared_ptr<FrameStream> frames, SecureSession* session,
                                             std::shared_ptr<Inbox> inbox) {
        for (;;) {
            std::optional<std::vector<std::uint8_t>> frame = co_await frames->next();
            std::lock_guard lock(inbox->mutex);
            if (!frame) {
                inbox->ended = true;
                inbox->arrived.notify_all();
                co_return;
            }
            try {
                inbox->messages.push_back(session->open<HostMsg>(*frame));
            } catch (const std::exception&) {
                inbox->undecodable = true;
            }
            inbox->arrived.notify_all();
        }
    }

    // First: destroyed last, after everything that holds its executor.
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    DeviceIdentity hostIdentity_ = DeviceIdentity::generate();
    DeviceIdentity clientIdentity_ = DeviceIdentity::generate();

public:
    std::shared_ptr<RecordingBridge> bridge;
    std::shared_ptr<InMemoryPairedDeviceStore> store;
    const std::string deviceID;

    // The handler itself, while it runs, for deliveries the host would make.
    std::shared_ptr<ConnectionHandler> handler() const { return handler_.lock(); }
    boost::asio::io_context& context() { return io_; }

private:
    std::shared_ptr<FrameChannel> clientChannel_;
    std::unique_ptr<SecureSession> session_;
    std::weak_ptr<ConnectionHandler> handler_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::thread thread_;
};

} // namespace morvane::testing
