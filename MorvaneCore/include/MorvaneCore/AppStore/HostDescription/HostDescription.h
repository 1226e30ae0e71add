#pragma once

// How this computer describes itself to the devices that connect to it: its identity and name, the
// services it announces, its release channel, the paired devices with their online state, the one
// setting it shares with them, and the device fingerprint it signs its answers with. Its state is
// the store's (`syncHostID`, `syncHostName`, `pairedDevices`, `meshPeers`, the shared setting in
// `userDefaults`); it keeps none of its own. Main thread, as the store is.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/ReleaseChannel.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/WireCapabilities.h"

namespace morvane {

class AppStoreState;
class Keychain;
class RemoteAccess;
struct HostBroadcast;

class HostDescription {
public:
    // What the store says of the services above this one: whether the casts' service has the
    // operations behind the casts flag.
    struct StoreServes {
        bool casts = false;
    };

    // `state` and `remoteAccess` outlive the description: the store owns all three.
    HostDescription(AppStoreState& state, RemoteAccess& remoteAccess, StoreServes storeServes);
    HostDescription(const HostDescription&) = delete;
    HostDescription& operator=(const HostDescription&) = delete;

    // How this computer describes itself to the devices that connect to it. `capabilities`
    // announces only what this build serves.
    HostInfo hostInfo() const;
    WireCapabilities capabilities() const;
    std::optional<ReleaseChannel> releaseChannel() const;
    // Every paired device, online when connected in either direction.
    boost::asio::awaitable<std::vector<PeerSummary>> peerSummaries();
    SyncedSettings syncedSettings() const;
    // Stores the setting, forces the relay on for cloud approvals and tells every device.
    boost::asio::awaitable<void> updateSyncedSettings(SyncedSettings settings);
    // The builder of `localDeviceFingerprint`: this computer's identity from `keychain` (made
    // and stored when there is none); empty when the keychain cannot keep one.
    static std::function<std::string()> deviceFingerprintBuilder(std::shared_ptr<Keychain> keychain);

private:
    void enforceRelayForCloudApprovals();

    AppStoreState& state_;
    RemoteAccess& remoteAccess_;
    StoreServes storeServes_;
};

} // namespace morvane
