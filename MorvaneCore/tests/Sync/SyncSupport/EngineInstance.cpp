/*
 * Runs one whole sync engine on a given machine: a host that serves paired devices over the LAN
 * and, when a relay URL is set, a relay room, plus a peer client that links to other hosts. Both
 * halves share one identity and one paired-device store. The constructor makes what outlasts a
 * restart, start builds listeners, host and peer client in that order, and stop drops those again.
 * Pairing and the queries go through the host or the peer client, so they belong between start and
 * stop. The waiting calls poll those queries until a state shows or a time bound passes.
 */
#include "SyncSupport/EngineInstance.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/SyncHost/CompositeSyncListener.h"
#include "MorvaneCore/Transport/LANBrowser.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/RelayWebSocket.h"

namespace morvane::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The room socket as the engine dials it: a "host" membership of this machine's own room, a
// connection token for it, then the WebSocket.
asio::awaitable<std::shared_ptr<RelayRoomSocket>> engineRelayRoomDial(std::shared_ptr<RelayAccess> access,
                                                                      std::shared_ptr<HTTPSClient> session,
                                                                      asio::any_io_executor executor) {
    const WireRelayMembership membership = co_await access->mintMembership(access->roomID(), "host");
    // A membership without a URL of its own falls back to the default relay. The token request and
    // the socket both use this one base, so they reach the same relay.
    const std::string base = membership.url.value_or(RelayAPI::defaultBaseURL());
    const std::string token = co_await RelayAPI::connectionToken(session, base, membership.token);
    co_return co_await RelayWebSocket::connect(executor, RelayAPI::webSocketURL(base, token), 15s);
}

// Reads the stream until it gives none and discards each value, since presences() asks the peer
// client directly. The stream is taken by value, so the coroutine frame owns it for as long as the
// loop runs.
asio::awaitable<void> engineDrainPresence(std::unique_ptr<MeshPeerClient::PresenceStream> stream) {
    for (;;) {
        std::optional<std::vector<MeshPeerClient::PeerPresence>> presences = co_await stream->next();
        if (!presences) break;
    }
}

} // namespace

EngineInstance::EngineInstance(NetnsMachine& machine, std::filesystem::path folder, Options options)
    : machine_(machine), folder_(std::move(folder)), options_(std::move(options)),
      identity_(DeviceIdentity::generate()), deviceID_(DeviceIdentity::hostID(identity_.staticPublicKey())) {
    std::filesystem::create_directories(folder_);
    bridge_ = std::make_shared<RecordingBridge>();
    bridge_->info = HostInfo{deviceID_, options_.label};
    bridge_->caps.canSyncRoster = true;
    bridge_->caps.canListPeers = true;
    bridge_->caps.canUpdateAddresses = true;
    PeerAddresses addresses;
    addresses.lanHint = options_.address + ":" + std::to_string(options_.lanPort);
    bridge_->addresses = std::optional<PeerAddresses>(addresses);
    machine_.call([this] {
        session_ = HTTPSClient::create(machine_.executor());
        // Without a relay URL relayAccess_ stays null, and that null is what start and pairingCode
        // test to tell whether this engine has a relay.
        if (options_.relayURL)
            relayAccess_ =
                RelayAccess::create(machine_.executor(), identity_, *options_.relayURL, session_,
                                    std::make_shared<KeychainOwnedAccess>(
                                        nullptr, std::make_shared<FileKeychain>(folder_ / "secrets")));
    });
}

// An exception leaving a destructor would end the process, so a failed stop is logged instead.
EngineInstance::~EngineInstance() {
    try {
        stop();
    } catch (...) {
        logDroppedError(LogCategory::platform, "Could not stop an engine");
    }
}

void EngineInstance::start() {
    // host_ marks a started engine. A start that threw after making it leaves it set, so another
    // start does nothing until stop has run.
    if (host_) return;
    // Each start opens the same path in folder_, while identity_ lives only in memory: a restarted
    // instance keeps its identity, a new instance on the same folder gets another.
    store_ = std::make_shared<FilePairedDeviceStore>(folder_ / "paired-devices.json");
    machine_.call([this] {
        // The DNS-SD clients are made on the machine's thread, which is on its own /run.
        lan_ = std::make_shared<LANListener>(machine_.executor(), options_.lanPort,
                                             DeviceIdentity::fingerprint(identity_.staticPublicKey()));
        std::vector<std::shared_ptr<SyncListener>> listeners{lan_};
        if (relayAccess_) {
            // The captures are copies of shared pointers and the executor, so a dial does not
            // depend on this object. The lambda only calls the coroutine, which takes its
            // arguments by value into its own frame.
            RelayListener::Dial dial = [access = relayAccess_, session = session_,
                                        executor = machine_.executor()] {
                return engineRelayRoomDial(access, session, executor);
            };
            // The delay ignores its argument, so redials do not back off.
            relay_ = RelayListener::create(machine_.executor(), std::move(dial), 45s,
                                           [](int) { return std::chrono::nanoseconds(200ms); });
            listeners.push_back(relay_);
        }
        listener_ = std::make_shared<CompositeSyncListener>(machine_.executor(), std::move(listeners));
        browser_ = std::make_shared<LANBrowser>();
        browser_->start();
    });

    // The room socket is up before the host serves, so a code handed out at once can be used. A
    // first dial that fails (a relay slow to answer on a loaded machine) is left to the listener's
    // own redial, as the application leaves it, and waited for once the host serves.
    bool relayUp = !relay_;
    if (relay_) {
        try {
            run(relay_->connect());
            relayUp = true;
        } catch (const std::exception& error) {
            logDebug(LogCategory::mesh, options_.label + ": first relay dial failed: " + error.what());
        }
    }

    SyncHostDurations durations;
    durations.connectionLivenessDeadline = options_.hostLiveness;
    SyncHost::RelayMembershipHook hook;
    // This lambda is itself a coroutine, so access lives in the closure and not in the frame: the
    // hook object has to outlive any call still running.
    if (relayAccess_)
        hook = [access = relayAccess_](
                   std::string deviceID) -> asio::awaitable<std::optional<WireRelayMembership>> {
            co_return co_await access->mintMembership(std::move(deviceID), "client");
        };
    host_ =
        SyncHost::make(machine_.executor(), identity_, bridge_, store_, nullptr, std::move(hook), durations);
    run(host_->start(listener_));
    // Read only after the host has started with the listener; if no port is reported, the
    // configured one stands.
    boundLANPort_ = lan_->assignedPort().value_or(options_.lanPort);
    // A bound only a hang reaches. The listener redials every 200 ms, but a first dial whose
    // enrolment request timed out holds every enrolment back for the relay's gate after it.
    const auto relayDeadline =
        std::chrono::steady_clock::now() + RelayAccess::requestTimeout + RelayAccess::enrollGate + 60s;
    // Without a relay relayUp began as true, so relay_ is not touched here. The assignment inside
    // the condition records the result that ends the loop.
    while (!relayUp && !(relayUp = relay_->isConnected())) {
        if (std::chrono::steady_clock::now() > relayDeadline)
            throw std::runtime_error(options_.label + ": the relay room socket never came up");
        std::this_thread::sleep_for(20ms);
    }

    MeshPeerClient::Config config;
    config.deviceID = deviceID_;
    config.deviceLabel = options_.label;
    config.maxReconnectDelay = options_.maxReconnectDelay;
    config.idleRecheckDelay = 2s;
    MeshPeerClient::Timing timing = MeshPeerClient::Timing::standard();
    timing.backoffStep = options_.backoffStep;
    timing.link = options_.link;
    timing.pairAttemptTimeout = 20s;
    timing.requestTimeout = 10s;
    auto dialer =
        std::make_shared<MacPeerDialer>(machine_.executor(), 4s, MacPeerDialer::Services{session_, nullptr});
    // The peer client gets the same store object as the host, so both work on one set of paired
    // devices.
    peer_ = MeshPeerClient::make(machine_.executor(), identity_, store_, dialer, config, browser_, timing);
    PeerAddresses addresses;
    addresses.lanHint = options_.address + ":" + std::to_string(lanPort());
    // Set before the peer client starts, so it has this engine's address from the outset.
    run(peer_->setLocalAddresses(addresses));
    auto presence = run(peer_->start());
    asio::co_spawn(machine_.context(), engineDrainPresence(std::move(presence)), asio::detached);
}

void EngineInstance::stop() {
    // Makes stop harmless on an engine that never started or has already stopped, which the
    // destructor relies on.
    if (!host_) return;
    // A start that failed half-way has a host and no peer client yet.
    if (peer_) run(peer_->stop());
    run(host_->stop());
    machine_.call([this] {
        if (listener_) listener_->stop();
        if (browser_) browser_->stop();
    });
    // Clearing host_ is what lets start build everything anew. If a step above throws, host_ stays
    // set and start still returns at once.
    peer_.reset();
    host_.reset();
    listener_.reset();
    lan_.reset();
    relay_.reset();
    browser_.reset();
    store_.reset();
}

std::string EngineInstance::pairingCode(bool overLAN, bool overRelay) {
    std::optional<std::string> lanHost;
    std::optional<std::uint16_t> lanPort;
    std::optional<SyncTransportHint> transport;
    if (overLAN) {
        lanHost = options_.address;
        // The class name is needed because the local lanPort hides the method of the same name.
        lanPort = EngineInstance::lanPort();
        transport = SyncTransportHint::lan;
    }
    std::optional<WireRelayMembership> relay;
    if (overRelay) {
        if (!relayAccess_) throw std::logic_error(options_.label + " has no relay");
        // A device ID beginning "abcdef0123" gives "pairing-abcdef01". The role is "client", where
        // the engine's own room socket asks for "host".
        relay = run(relayAccess_->mintMembership("pairing-" + deviceID_.substr(0, 8), "client"));
        // LAN wins as the transport when both are asked for, and the relay membership still goes
        // into the code. Relay alone names the relay and leaves host and port empty.
        if (!overLAN) transport = SyncTransportHint::relay;
    }
    PairingPayload payload =
        run(host_->beginPairing(lanHost, lanPort, transport, std::nullopt, std::nullopt, std::move(relay)));
    return payload.qrString();
}

EngineInstance::Presence EngineInstance::pair(const std::string& code) {
    // The 60 s leaves room for more than one pairAttemptTimeout of 20 s set in start.
    return run(peer_->pair(code), 60s);
}

std::vector<EngineInstance::Presence> EngineInstance::presences() {
    return run(peer_->presences());
}

std::vector<PairedDevice> EngineInstance::pairedDevices() {
    return run(host_->pairedDevices());
}

std::set<std::string> EngineInstance::connectedDevices() {
    return run(host_->connectedDeviceIDs());
}

EngineInstance::Presence EngineInstance::waitForLink(const std::string& hostID,
                                                     std::optional<SyncTransportHint> transport,
                                                     std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::optional<Presence> last;
    // The deadline is tested before each poll, so a bound of zero throws without looking once.
    while (std::chrono::steady_clock::now() < deadline) {
        for (const Presence& presence : presences()) {
            if (presence.deviceID != hostID) continue;
            last = presence;
            // No transport accepts any connected link. With one given, a link that reports another
            // transport, or none, keeps the wait going.
            if (presence.connected && (!transport || presence.transport == transport)) return presence;
        }
        std::this_thread::sleep_for(100ms);
    }
    // last is the latest presence seen for this host, kept even if later polls no longer list it.
    // It serves only this message, for example "disconnected: no error".
    throw std::runtime_error(
        options_.label + ": no link to " + hostID.substr(0, 8) + " in time; last seen " +
        (last ? (last->connected ? "connected over " +
                                       std::string(last->transport ? rawValue(*last->transport) : "nothing")
                                 : "disconnected: " + last->lastError.value_or("no error"))
              : "no presence"));
}

// The host must be listed and disconnected. One that is missing from the presences does not end
// the wait.
EngineInstance::Presence EngineInstance::waitForNoLink(const std::string& hostID,
                                                       std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const Presence& presence : presences())
            if (presence.deviceID == hostID && !presence.connected) return presence;
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error(options_.label + ": the link to " + hostID.substr(0, 8) + " stayed up");
}

void EngineInstance::waitForRegistered(const std::string& deviceID, bool registered,
                                       std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // This asks the host side, where waitForLink asks the peer client. With registered false,
        // a device that never connected satisfies it on the first poll.
        if (connectedDevices().contains(deviceID) == registered) return;
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error(options_.label + ": " + deviceID.substr(0, 8) +
                             (registered ? " never registered" : " stayed registered"));
}

} // namespace morvane::testing
