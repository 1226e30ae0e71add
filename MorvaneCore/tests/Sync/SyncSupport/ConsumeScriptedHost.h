#pragma once

// A host played by the test over a socketpair, for the client side of one link: it takes the
// opening as the accepting side (reconnect by the client's known key), reads the hello, then
// answers with the welcome it was given (or with nothing, or with an error), records every
// client message, and sends whatever host message the test hands it. Its end of the pair and
// its session are touched only on its own strand.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SecureSession.h"
#include "MorvaneProtocol/SyncHandshake.h"

namespace morvane::testing {

class ConsumeScriptedHost : public std::enable_shared_from_this<ConsumeScriptedHost> {
public:
    // How the host answers the hello: the welcome, an error in its place, or silence.
    struct Answer {
        std::optional<Welcome> welcome;
        std::optional<WireError> error;
    };

    static std::shared_ptr<ConsumeScriptedHost> make(boost::asio::any_io_executor executor,
                                                     const DeviceIdentity& client,
                                                     SyncTransportHint transport = SyncTransportHint::lan) {
        auto host = std::shared_ptr<ConsumeScriptedHost>(new ConsumeScriptedHost(executor));
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        host->clientEnd_ = std::make_shared<FDFrameChannel>(executor, fds[0], "scripted host", transport);
        host->hostEnd_ = std::make_shared<FDFrameChannel>(executor, fds[1], "scripted client", transport);
        host->clientID_ = client.hostID();
        host->clientKey_ = client.staticPublicKey();
        return host;
    }

    const DeviceIdentity& identity() const { return identity_; }
    std::string deviceID() const { return identity_.hostID(); }
    std::vector<std::uint8_t> staticKey() const { return identity_.staticPublicKey(); }
    // The end the client's connection runs over.
    std::shared_ptr<FrameChannel> clientChannel() const { return clientEnd_; }

    // A welcome that grants `control` and announces `capabilities`.
    Welcome welcome(WireCapabilities capabilities, std::string hostName = "Studio") const {
        Welcome w;
        w.grantedScope = DeviceScope::control;
        w.host = HostInfo{deviceID(), std::move(hostName)};
        w.capabilities = capabilities;
        return w;
    }

    void serve(Answer answer) {
        boost::asio::co_spawn(strand_, run(shared_from_this(), std::move(answer)), boost::asio::detached);
    }

    void send(HostMsg message) {
        boost::asio::post(strand_, [self = shared_from_this(), message = std::move(message)] {
            if (!self->session_) return;
            self->hostEnd_->send(self->session_->seal(message));
        });
    }
    // Ends the connection from the host's side.
    void close() {
        boost::asio::post(strand_, [self = shared_from_this()] { self->hostEnd_->close(); });
    }

    std::vector<ClientMsg> received() {
        std::lock_guard guard(mutex_);
        return received_;
    }
    // The tags of what the client sent, pings left out.
    std::vector<std::string> receivedTags() {
        std::vector<std::string> tags;
        for (const ClientMsg& message : received())
            if (!message.is<ClientMsg::Ping>()) tags.emplace_back(message.tag());
        return tags;
    }
    // Waits until `ready` holds for what the client sent, or `limit` passes.
    bool waitForReceived(const std::function<bool(const std::vector<ClientMsg>&)>& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return ready(received_); });
    }
    bool waitForTag(const std::string& tag, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return waitForReceived(
            [&](const std::vector<ClientMsg>& all) {
                for (const ClientMsg& m : all)
                    if (m.tag() == tag) return true;
                return false;
            },
            limit);
    }
    bool waitForSessionOpen(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return opened_; });
    }
    bool connectionEnded(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return ended_; });
    }

private:
    explicit ConsumeScriptedHost(const boost::asio::any_io_executor& executor)
        : strand_(boost::asio::make_strand(executor)), identity_(DeviceIdentity::generate()) {}

    static boost::asio::awaitable<void> run(std::shared_ptr<ConsumeScriptedHost> self, Answer answer) {
        std::shared_ptr<FrameStream> inbound = self->hostEnd_->frames();
        ConnectionOpening::HostKeys keys;
        keys.pairedStaticKey = [id = self->clientID_, key = self->clientKey_](
                                   const std::string& deviceID) -> std::optional<std::vector<std::uint8_t>> {
            if (deviceID != id) return std::nullopt;
            return key;
        };
        try {
            ConnectionOpening::HostOpening opening =
                co_await ConnectionOpening::openAsHost(*self->hostEnd_, *inbound, self->identity_, keys);
            self->session_ = std::move(opening.session);
            std::optional<std::vector<std::uint8_t>> hello = co_await inbound->next();
            if (!hello) throw std::runtime_error("no hello");
            self->record(self->session_->open<ClientMsg>(*hello), true);
            if (answer.error) {
                self->hostEnd_->send(self->session_->seal(HostMsg::error(*answer.error)));
            } else if (answer.welcome) {
                self->hostEnd_->send(self->session_->seal(HostMsg::welcome(*answer.welcome)));
            }
            for (;;) {
                std::optional<std::vector<std::uint8_t>> frame = co_await inbound->next();
                if (!frame) break;
                self->record(self->session_->open<ClientMsg>(*frame), false);
            }
        } catch (const std::exception&) {
            // The client went away or sent what the host cannot open: the connection is over.
        }
        self->hostEnd_->close();
        std::lock_guard guard(self->mutex_);
        self->ended_ = true;
        self->changed_.notify_all();
    }

    void record(ClientMsg message, bool first) {
        std::lock_guard guard(mutex_);
        if (first)
            opened_ = true;
        else
            received_.push_back(std::move(message));
        changed_.notify_all();
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    DeviceIdentity identity_;
    std::string clientID_;
    std::vector<std::uint8_t> clientKey_;
    std::shared_ptr<FDFrameChannel> clientEnd_;
    std::shared_ptr<FDFrameChannel> hostEnd_;
    std::unique_ptr<SecureSession> session_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ClientMsg> received_; // after the hello
    bool opened_ = false;
    bool ended_ = false;
};

} // namespace morvane::testing
