#pragma once

// One machine of the mesh as the engine runs it, inside a namespace of the rig: this machine's
// identity, its paired-device file in a data folder of its own, a sync host serving on the local
// network (and on its relay room when a relay is given) and a peer client that pairs with and
// keeps links to the other machines. Everything runs on the machine's own thread, so every socket
// lives in its namespace and every DNS-SD client reaches its own avahi-daemon. `stop` and `start`
// again are a restart: new host, client and stores read back from the same files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "Support/NetnsRig.h"
#include "SyncSupport/RecordingBridge.h"

namespace morvane {
class FilePairedDeviceStore;
class HTTPSClient;
class LANBrowser;
class LANListener;
class RelayAccess;
class RelayListener;
class SyncListener;
} // namespace morvane

namespace morvane::testing {

class EngineInstance {
public:
    using Presence = MeshPeerClient::PeerPresence;

    struct Options {
        std::string label;
        // This machine's address on the shared network, given in pairing codes and hellos.
        std::string address;
        std::uint16_t lanPort = 0;
        // The relay's base URL ("https://<address>:<port>"); none serves the local network only.
        std::optional<std::string> relayURL;
        // Shortened so that a dropped link is noticed and redialled within seconds.
        SyncClientConnection::Timing link{std::chrono::seconds(1), std::chrono::seconds(4),
                                          std::chrono::milliseconds(50)};
        BootClock::duration backoffStep = std::chrono::milliseconds(300);
        BootClock::duration maxReconnectDelay = std::chrono::seconds(3);
        std::chrono::steady_clock::duration hostLiveness = std::chrono::seconds(4);
    };

    EngineInstance(NetnsMachine& machine, std::filesystem::path folder, Options options);
    ~EngineInstance();
    EngineInstance(const EngineInstance&) = delete;
    EngineInstance& operator=(const EngineInstance&) = delete;

    void start();
    void stop();
    bool running() const { return host_ != nullptr; }

    const std::string& deviceID() const { return deviceID_; }
    const std::string& label() const { return options_.label; }
    // The port the host's listener took: the one asked for unless it was taken already.
    std::uint16_t lanPort() const { return boundLANPort_ ? boundLANPort_ : options_.lanPort; }
    const DeviceIdentity& identity() const { return identity_; }
    RecordingBridge& bridge() { return *bridge_; }
    NetnsMachine& machine() { return machine_; }
    std::shared_ptr<SyncHost> host() { return host_; }
    std::shared_ptr<MeshPeerClient> peer() { return peer_; }

    // Opens this host's pairing window and gives the code: the local network's address and port,
    // and this host's relay room when `overRelay` (then without the local-network address).
    std::string pairingCode(bool overLAN = true, bool overRelay = false);
    // Pairs this machine's client with the host of `code`.
    Presence pair(const std::string& code);
    std::vector<Presence> presences();
    std::vector<PairedDevice> pairedDevices();
    std::set<std::string> connectedDevices();

    // Waits until this machine's client shows `hostID` linked (over `transport` when given), or
    // not linked; the last presence seen, or std::runtime_error with it after `bound`.
    Presence waitForLink(const std::string& hostID, std::optional<SyncTransportHint> transport,
                         std::chrono::milliseconds bound = std::chrono::seconds(30));
    Presence waitForNoLink(const std::string& hostID,
                           std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Waits until this machine's host has `deviceID` registered, or no longer.
    void waitForRegistered(const std::string& deviceID, bool registered,
                           std::chrono::milliseconds bound = std::chrono::seconds(30));

    // Runs a coroutine on the machine's thread and waits for it, at most `bound`.
    template <class T>
    T run(boost::asio::awaitable<T> work, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        auto future = boost::asio::co_spawn(machine_.context(), std::move(work), boost::asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error(options_.label + ": bounded wait exceeded");
        return future.get();
    }

private:
    NetnsMachine& machine_;
    std::filesystem::path folder_;
    Options options_;
    DeviceIdentity identity_;
    std::string deviceID_;
    std::shared_ptr<RecordingBridge> bridge_;
    std::shared_ptr<HTTPSClient> session_;
    std::shared_ptr<RelayAccess> relayAccess_;
    std::shared_ptr<FilePairedDeviceStore> store_;
    std::shared_ptr<LANListener> lan_;
    std::shared_ptr<RelayListener> relay_;
    std::shared_ptr<SyncListener> listener_;
    std::shared_ptr<LANBrowser> browser_;
    std::shared_ptr<SyncHost> host_;
    std::shared_ptr<MeshPeerClient> peer_;
    std::shared_ptr<std::vector<Presence>> latest_;
    std::uint16_t boundLANPort_ = 0;
};

} // namespace morvane::testing
