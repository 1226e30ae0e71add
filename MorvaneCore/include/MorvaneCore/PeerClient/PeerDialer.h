#pragma once

// How the peer client opens a frame channel to one endpoint of a host: a TCP connection on the
// local network (to a host and port, or to a DNS-SD service it resolves first), a TCP
// connection over the tailnet, or a relay socket with a freshly minted connection token. What
// runs over the channel (the secure session) is not the dialer's business.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/PeerEndpoint.h"
#include "MorvaneProtocol/FrameChannel.h"

namespace morvane {

class HTTPSClient;
class TailnetNode;

// The failures of a local-network dial. Diagnostic only: it carries no sentence for the user.
class PeerDialError : public std::runtime_error {
public:
    enum class Kind { unreachable, timedOut };

    // The connection failed (the network error's text), was cancelled before it was ready
    // ("cancelled"), or the port was refused ("bad port " and the port).
    static PeerDialError unreachable(std::string reason) {
        return PeerDialError(Kind::unreachable, std::move(reason));
    }
    static PeerDialError timedOut() { return PeerDialError(Kind::timedOut, {}); }

    Kind kind() const { return kind_; }
    // Empty for timedOut.
    const std::string& reason() const { return reason_; }

    friend bool operator==(const PeerDialError& a, const PeerDialError& b) {
        return a.kind_ == b.kind_ && a.reason_ == b.reason_;
    }

private:
    PeerDialError(Kind kind, std::string reason)
        : std::runtime_error(kind == Kind::timedOut ? std::string("timed out") : reason), kind_(kind),
          reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

class PeerDialer {
public:
    virtual ~PeerDialer() = default;

    // An open channel to the endpoint, or the failure of the dial raised unchanged. Any
    // executor may await it.
    virtual boost::asio::awaitable<std::shared_ptr<FrameChannel>> dial(PeerEndpoint endpoint) = 0;

    // True when `dial` gives a channel, which is closed at once; every failure is false. A relay
    // endpoint is tested by minting a token and opening a relay socket.
    virtual boost::asio::awaitable<bool> isReachable(PeerEndpoint endpoint);

    // False when this build cannot dial over the tailnet at all: a tailnet address another
    // computer gives is then kept but never tried.
    virtual bool reachesTailnet() const { return true; }
};

// Resolved once, by whichever side comes first: the connection's outcome or the dial's time-out.
// Any thread may resolve it; one caller waits, and resumes on its own executor, never inside
// the lock.
class ReadyGate {
public:
    ReadyGate();
    ~ReadyGate();
    ReadyGate(const ReadyGate&) = delete;
    ReadyGate& operator=(const ReadyGate&) = delete;

    // `failure` null is success. True when this call resolved the gate; later calls change
    // nothing.
    bool resolve(std::exception_ptr failure = nullptr);
    // Returns on success and raises the failure; at once when resolved already.
    boost::asio::awaitable<void> wait();

private:
    struct Waiter;
    std::mutex lock_;
    std::optional<std::exception_ptr> outcome_;
    std::unique_ptr<Waiter> waiter_;
};

// One TCP connection on the local network carrying length-prefixed frames (at most 16 MiB; a
// longer one ends the channel), with TCP keep-alive (15 s idle, 15 s apart, 3 probes) so that a
// vanished peer ends the link without traffic from above. No TLS: the secure session above
// encrypts. Its transport is always absent: the peer client knows the link's transport itself.
class LANDialChannel final : public FrameChannel {
public:
    static constexpr const char* serviceType = "_morvane._tcp";

    // Connects to a host name or address and port within `timeout`. Raises PeerDialError.
    static boost::asio::awaitable<std::shared_ptr<LANDialChannel>> dial(boost::asio::any_io_executor executor,
                                                                        std::string host, std::uint16_t port,
                                                                        BootClock::duration timeout);
    // Resolves the DNS-SD instance through the Avahi daemon, then connects; `timeout` bounds
    // both. Raises PeerDialError.
    static boost::asio::awaitable<std::shared_ptr<LANDialChannel>> dial(boost::asio::any_io_executor executor,
                                                                        std::string serviceName,
                                                                        std::string domain,
                                                                        BootClock::duration timeout);

    LANDialChannel(std::shared_ptr<FrameChannel> socket, std::string peerDescription);

    std::string peerDescription() const override { return peerDescription_; }
    std::optional<SyncTransportHint> transport() const override { return std::nullopt; }
    std::shared_ptr<FrameStream> frames() override { return socket_->frames(); }
    void send(std::span<const std::uint8_t> payload) override { socket_->send(payload); }
    void close() override { socket_->close(); }

private:
    std::shared_ptr<FrameChannel> socket_;
    std::string peerDescription_;
};

// The dialer of this machine.
class MacPeerDialer final : public PeerDialer {
public:
    static constexpr std::chrono::seconds tailnetTimeout{20};

    struct Services {
        // The relay's HTTPS client; none makes one of the dialer's own.
        std::shared_ptr<HTTPSClient> relaySession;
        // None: the process's shared node.
        std::shared_ptr<TailnetNode> tailnet;
    };

    // `lanTimeout` bounds every local-network dial (the engine passes 4 s).
    MacPeerDialer(boost::asio::any_io_executor executor, BootClock::duration lanTimeout,
                  Services services = {});

    BootClock::duration lanTimeout() const { return lanTimeout_; }

    boost::asio::awaitable<std::shared_ptr<FrameChannel>> dial(PeerEndpoint endpoint) override;
    bool reachesTailnet() const override;

private:
    boost::asio::any_io_executor executor_;
    BootClock::duration lanTimeout_;
    Services services_;
};

} // namespace morvane
