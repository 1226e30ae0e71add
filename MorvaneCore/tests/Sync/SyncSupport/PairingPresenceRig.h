#pragma once

// A peer client against scripted hosts, all on one io_context that the test thread runs: a
// dialer that connects each routed endpoint to a host over a socketpair (and fails the others),
// and a host that runs the real opening (preamble, XXpsk0 or IK) and then answers the hello as
// the test tells it, recording every message the client sends.
//
//   PairingRig rig;
//   auto host = rig.host();                       // pairing window open, welcomes by default
//   rig.dialer->route(lanEndpoint, host->serve());
//   auto result = rig.spawn(rig.client->pair(host->code()));
//   rig.runUntil([&] { return result->done; });

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/SecureSession.h"

namespace morvane::testing {

// Connects each routed endpoint to its host's end of a new socketpair; an endpoint without a
// route fails its dial. Records every dial in order.
class PairingRigDialer final : public PeerDialer {
public:
    using Serve = std::function<void(std::shared_ptr<FrameChannel> hostEnd)>;

    explicit PairingRigDialer(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    void route(PeerEndpoint endpoint, Serve serve) {
        routes_.emplace_back(std::move(endpoint), std::move(serve));
    }

    std::vector<PeerEndpoint> dialled;
    // False: a build without a tailnet.
    bool tailnet = true;

    bool reachesTailnet() const override { return tailnet; }

    boost::asio::awaitable<std::shared_ptr<FrameChannel>> dial(PeerEndpoint endpoint) override {
        dialled.push_back(endpoint);
        const Serve* serve = nullptr;
        for (const auto& [routed, server] : routes_)
            if (routed == endpoint) serve = &server;
        if (!serve) throw PeerDialError::unreachable("no route");
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw PeerDialError::unreachable("socketpair");
        const SyncTransportHint hint = hintOf(endpoint);
        auto clientEnd = std::make_shared<FDFrameChannel>(executor_, fds[0], "rig host", hint);
        auto hostEnd = std::make_shared<FDFrameChannel>(executor_, fds[1], "rig client", hint);
        (*serve)(hostEnd);
        co_return clientEnd;
    }

    static SyncTransportHint hintOf(const PeerEndpoint& endpoint) {
        if (std::holds_alternative<PeerEndpoint::Relay>(endpoint.value)) return SyncTransportHint::relay;
        if (std::holds_alternative<PeerEndpoint::Tailnet>(endpoint.value)) return SyncTransportHint::tailnet;
        return SyncTransportHint::lan;
    }

private:
    boost::asio::any_io_executor executor_;
    std::vector<std::pair<PeerEndpoint, Serve>> routes_;
};

// One host identity, serving every channel it is handed.
class PairingScriptedHost : public std::enable_shared_from_this<PairingScriptedHost> {
public:
    enum class Answer { welcome, refuse, silent };

    struct Connection {
        std::shared_ptr<FrameChannel> channel;
        std::optional<HandshakeMode> mode;
        std::optional<Hello> hello;
        std::vector<ClientMsg> received; // after the hello, pings left out
        bool ended = false;
    };

    explicit PairingScriptedHost(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {
        welcome.grantedScope = DeviceScope::control;
        welcome.host = HostInfo{identity.hostID(), "Studio"};
    }

    DeviceIdentity identity = DeviceIdentity::generate();
    // The open pairing window; none refuses pairing handshakes.
    std::optional<std::vector<std::uint8_t>> pairingSecret = PairingPayload::freshSecret();
    // Devices that may reconnect: device ID to the static key they prove.
    std::map<std::string, std::vector<std::uint8_t>> pairedKeys;

    Answer answer = Answer::welcome;
    Welcome welcome;
    WireError refusal{WireError::Code::unauthorized, "pairing declined on the host"};
    // Sent right after the welcome, in order.
    std::vector<HostMsg> afterWelcome;

    std::vector<std::shared_ptr<Connection>> connections;
    int failedOpenings = 0;

    // The payload of this host's pairing code; the test adds how to reach it.
    PairingPayload payload() const {
        PairingPayload code;
        code.hostName = welcome.host.hostName;
        code.hostStaticKey = identity.staticPublicKey();
        code.pairingSecret = pairingSecret.value_or(std::vector<std::uint8_t>(32, 0));
        return code;
    }

    PairingRigDialer::Serve serve() {
        std::weak_ptr<PairingScriptedHost> weak = weak_from_this();
        return [weak](std::shared_ptr<FrameChannel> hostEnd) {
            if (std::shared_ptr<PairingScriptedHost> self = weak.lock())
                boost::asio::co_spawn(self->executor_, serveOne(self, std::move(hostEnd)),
                                      boost::asio::detached);
        };
    }

    // Messages of one case the connections received, in order.
    template <class C> std::vector<decltype(C::payload)> receivedOf() const {
        std::vector<decltype(C::payload)> found;
        for (const auto& connection : connections)
            for (const ClientMsg& message : connection->received)
                if (const auto* payload = message.payloadIf<C>()) found.push_back(*payload);
        return found;
    }

    std::size_t readyConnections() const {
        std::size_t count = 0;
        for (const auto& connection : connections)
            if (connection->hello && !connection->ended) ++count;
        return count;
    }

private:
    boost::asio::any_io_executor executor_;

    static boost::asio::awaitable<void> serveOne(std::shared_ptr<PairingScriptedHost> self,
                                                 std::shared_ptr<FrameChannel> channel) {
        auto connection = std::make_shared<Connection>();
        connection->channel = channel;
        self->connections.push_back(connection);
        std::shared_ptr<FrameStream> inbound = channel->frames();
        std::weak_ptr<PairingScriptedHost> weak = self;
        ConnectionOpening::HostKeys keys{
            self->pairingSecret,
            [weak](const std::string& deviceID) -> std::optional<std::vector<std::uint8_t>> {
                std::shared_ptr<PairingScriptedHost> host = weak.lock();
                if (!host) return std::nullopt;
                auto found = host->pairedKeys.find(deviceID);
                if (found == host->pairedKeys.end()) return std::nullopt;
                return found->second;
            }};
        std::unique_ptr<SecureSession> session;
        try {
            ConnectionOpening::HostOpening opened =
                co_await ConnectionOpening::openAsHost(*channel, *inbound, self->identity, keys);
            connection->mode = opened.preamble.mode;
            session = std::move(opened.session);
        } catch (const std::exception&) {
            ++self->failedOpenings;
            connection->ended = true;
            channel->close();
            co_return;
        }
        for (;;) {
            std::optional<std::vector<std::uint8_t>> frame = co_await inbound->next();
            if (!frame) break;
            std::optional<ClientMsg> message;
            try {
                message.emplace(session->open<ClientMsg>(*frame));
            } catch (const std::exception&) {
                continue;
            }
            if (const Hello* hello = message->payloadIf<ClientMsg::HelloCase>()) {
                connection->hello = *hello;
                if (self->answer == Answer::welcome) {
                    channel->send(session->seal(HostMsg::welcome(self->welcome)));
                    for (const HostMsg& after : self->afterWelcome)
                        channel->send(session->seal(after));
                } else if (self->answer == Answer::refuse) {
                    channel->send(session->seal(HostMsg(HostMsg::Error{self->refusal})));
                    channel->close();
                }
                continue;
            }
            if (message->is<ClientMsg::Ping>()) {
                channel->send(session->seal(HostMsg(HostMsg::Pong{})));
                continue;
            }
            connection->received.push_back(std::move(*message));
        }
        connection->ended = true;
    }
};

// The outcome of one operation the test started.
template <class T> struct PairingRigResult {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};
template <> struct PairingRigResult<void> {
    bool done = false;
    std::exception_ptr error;
};

struct PairingRig {
    boost::asio::io_context io;
    // Without it the context stops once it runs out of work, and later runs return at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<InMemoryPairedDeviceStore> store = std::make_shared<InMemoryPairedDeviceStore>(
        std::vector<PairedDevice>{}, std::vector<MeshTombstone>{});
    std::shared_ptr<PairingRigDialer> dialer = std::make_shared<PairingRigDialer>(io.get_executor());
    MeshPeerClient::Config config = [this] {
        MeshPeerClient::Config made;
        made.deviceID = identity.hostID();
        made.deviceLabel = "Workbench";
        made.releaseChannel = ReleaseChannel::canary;
        return made;
    }();
    MeshPeerClient::Timing timing = [] {
        MeshPeerClient::Timing made = MeshPeerClient::Timing::standard();
        made.backoffStep = std::chrono::milliseconds(50);
        made.pairAttemptTimeout = std::chrono::milliseconds(400);
        made.welcomeTimeout = std::chrono::seconds(2);
        return made;
    }();
    std::shared_ptr<MeshPeerClient> client;

    PairingRig() { rebuild(); }
    ~PairingRig() {
        if (client) {
            auto stopped = spawn(client->stop());
            runUntil([&] { return stopped->done; }, std::chrono::seconds(2));
        }
        client.reset();
        io.run_for(std::chrono::milliseconds(20));
    }

    // A client with the current config and timing.
    void rebuild() {
        client = MeshPeerClient::make(io.get_executor(), identity, store, dialer, config, nullptr, timing);
    }

    std::shared_ptr<PairingScriptedHost> host() {
        return std::make_shared<PairingScriptedHost>(io.get_executor());
    }

    // Runs the context until `done` holds or the bound passes; true when it held.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    template <class T>
    std::shared_ptr<PairingRigResult<T>> spawn(boost::asio::awaitable<T> work,
                                               boost::asio::cancellation_signal* cancel = nullptr) {
        auto result = std::make_shared<PairingRigResult<T>>();
        auto finish = [result](std::exception_ptr error, auto... value) {
            result->error = error;
            if constexpr (sizeof...(value) > 0)
                if (!error) result->value.emplace(std::move(value)...);
            result->done = true;
        };
        if (cancel)
            boost::asio::co_spawn(io, std::move(work),
                                  boost::asio::bind_cancellation_slot(cancel->slot(), finish));
        else
            boost::asio::co_spawn(io, std::move(work), finish);
        return result;
    }

    // Runs `work` to its end (bounded) and gives its value; a raised error is raised here.
    template <class T> T await(boost::asio::awaitable<T> work) {
        auto result = spawn(std::move(work));
        if (!runUntil([&] { return result->done; })) throw std::runtime_error("operation did not finish");
        if (result->error) std::rethrow_exception(result->error);
        if constexpr (!std::is_void_v<T>) return std::move(*result->value);
    }
};

} // namespace morvane::testing
