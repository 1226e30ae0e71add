#pragma once

// The client end of one secure connection to a host Mac: the opening (preamble and Noise
// initiator handshake), the sealed hello and the host's welcome, the keepalive, and every later
// host message handed to the owner as an event. The owner reads the events until `closed`.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/DeviceScope.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/ReleaseChannel.h"
#include "MorvaneProtocol/SecureSession.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane {

class SyncClientConnection : public std::enable_shared_from_this<SyncClientConnection> {
public:
    // Which handshake to run: pairing proves the secret of a pairing code (XXpsk0), reconnecting
    // proves the host's known static key (IK).
    struct Mode {
        std::optional<std::vector<std::uint8_t>> pairingSecret;
        static Mode pair(std::vector<std::uint8_t> secret) { return Mode{std::move(secret)}; }
        static Mode reconnect() { return Mode{}; }
        bool isPair() const { return pairingSecret.has_value(); }
    };

    struct Connecting {};
    struct Ready {
        Welcome welcome;
    };
    struct WireErrorEvent {
        WireError error;
    };
    struct Failed {
        std::string description;
    };
    struct Closed {};
    // The host's user removed this device: the host said so in a session its own key opened.
    // The owner answers with `removalAcknowledged` once it has stopped deciding for the mesh;
    // the connection then ends.
    struct Removed {};
    // Every other host message, carried as it arrived (its case names the event).
    struct Host {
        HostMsg message;
    };
    using Event = std::variant<Connecting, Ready, WireErrorEvent, Failed, Closed, Host, Removed>;

    // The error a connection ends with after `Removed`.
    static constexpr const char* removedByHost = "Removed this computer from its devices";

    // The owner's side of the events: unbounded, so a slow reader holds nothing up; `next()`
    // gives nothing once `closed` has been taken.
    class EventStream {
    public:
        EventStream();
        ~EventStream();
        EventStream(const EventStream&) = delete;
        EventStream& operator=(const EventStream&) = delete;
        boost::asio::awaitable<std::optional<Event>> next();
        void push(Event event);
        void finish();

    private:
        struct Waiter;
        std::mutex mutex_;
        std::deque<Event> events_;
        bool finished_ = false;
        std::unique_ptr<Waiter> waiter_;
        void wake();
    };

    // A silent link closes at the first tick past the limit at which a ping sent since the last
    // frame has gone unanswered: a tick that finds the limit passed without having asked (this
    // side was held up for longer than the limit) pings instead. A link closes between
    // `silenceLimit` and `silenceLimit + keepaliveInterval` after its last frame: with the
    // standard 5 s and 10 s, a host whose traffic is all dropped is given up within 15 s, so
    // that a computer out of reach stops showing as connected and what waits on it (a lock
    // decision above all) learns it soon. Tests shorten both.
    struct Timing {
        std::chrono::steady_clock::duration keepaliveInterval;
        std::chrono::steady_clock::duration silenceLimit;
        std::chrono::steady_clock::duration probeTick;
        static Timing standard() {
            return {std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::milliseconds(50)};
        }
    };

    struct Settings {
        std::string deviceID;
        std::string deviceLabel;
        DeviceScope scopeClaim = DeviceScope::control;
        std::optional<std::string> pushToken;
        std::optional<std::string> pushTopic;
        std::optional<ReleaseChannel> releaseChannel;
        std::optional<std::string> deviceKind;
        std::optional<WireClientCapabilities> clientCaps;
        std::optional<PeerAddresses> addresses;
    };

    // The client owns the channel from here on and closes it at the end; nothing touches it
    // before `start()`.
    static std::shared_ptr<SyncClientConnection> make(boost::asio::any_io_executor executor,
                                                      std::shared_ptr<FrameChannel> channel,
                                                      DeviceIdentity identity,
                                                      std::vector<std::uint8_t> hostStaticKey, Mode mode,
                                                      Settings settings, Timing timing);

    // Runs the connection; called once. The first event is `Connecting`, the last `Closed`.
    std::shared_ptr<EventStream> start();

    // Sealed with the session; dropped without one, or when it cannot be encoded.
    boost::asio::awaitable<void> send(ClientMsg message);
    boost::asio::awaitable<void> disconnect();
    // Sends a ping and reports whether any frame arrives within `within`.
    boost::asio::awaitable<bool> probeAlive(std::chrono::steady_clock::duration within);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> hostKey();
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> handshakeHash();

    SyncClientConnection(boost::asio::any_io_executor executor, std::shared_ptr<FrameChannel> channel,
                         DeviceIdentity identity, std::vector<std::uint8_t> hostStaticKey, Mode mode,
                         Settings settings, Timing timing);

private:
    using Clock = std::chrono::steady_clock;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<FrameChannel> channel_;
    DeviceIdentity identity_;
    std::vector<std::uint8_t> hostStaticKey_;
    Mode mode_;
    Settings settings_;
    Timing timing_;

    std::unique_ptr<SecureSession> session_;
    std::shared_ptr<EventStream> emit_;
    // The pump's queue: frames received and not yet taken, and the end of the channel.
    std::shared_ptr<FrameStream> inbound_ = std::make_shared<FrameStream>();
    std::optional<Clock::time_point> lastInboundAt_;
    // A keepalive ping has gone out since the last inbound frame.
    bool pingedSinceInbound_ = false;
    std::shared_ptr<boost::asio::steady_timer> keepaliveTimer_;

    boost::asio::awaitable<void> run();
    void startPump();
    boost::asio::awaitable<void> helloWelcome();
    void startKeepalive();
    void cancelKeepalive();
    boost::asio::awaitable<void> messageLoop();
    void sendNow(const ClientMsg& message);
    void yield(Event event);
};

} // namespace morvane
