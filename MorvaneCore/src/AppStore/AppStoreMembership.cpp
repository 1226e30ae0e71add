// Keeping the mesh consistent when its membership changes: the store's copy of the paired
// devices, the retirement of identities a computer left behind when it re-paired under a new
// key, the roster gossip (sent again only when more than sighting times changed), leaving the
// mesh of computers and starting remote access over under a new identity.

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/RelayAccess.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

// The coroutines here take the store by value, so their frames keep it alive across each
// suspension. `recoverTransfers` is the exception: it owns the store only once it has locked it.
struct AppStoreMembershipBodies {
    // The trimmed, lower-cased name under which two identities of one computer are matched.
    static std::string identityKey(std::string_view label) {
        // The character functions are undefined for negative values, hence the unsigned char here
        // and the casts below. "  Studio Mac " becomes "studio mac"; a label of spaces alone
        // becomes empty, which the caller must not treat as a match.
        const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
        while (!label.empty() && isSpace(static_cast<unsigned char>(label.front())))
            label.remove_prefix(1);
        while (!label.empty() && isSpace(static_cast<unsigned char>(label.back())))
            label.remove_suffix(1);
        std::string key(label);
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    }

    // "<label> (<kind>)", the label falling back to the first 8 characters of the identifier.
    static std::string deviceLabel(const PairedDevice& device) {
        // An identifier shorter than 8 characters is used whole.
        const std::string name = device.label.empty() ? device.deviceID.substr(0, 8) : device.label;
        return name + " (" + device.kind.displayName() + ")";
    }

    // A departed device's copies here: its mirrored transcripts and its casts. Neither failure
    // stops the caller.
    static asio::awaitable<void> dropDeviceData(std::shared_ptr<AppStore> store, std::string deviceID) {
        std::shared_ptr<TranscriptMirrorStore> mirrors = store->mirrorStore();
        // Null when the database does not persist casts; that half of the work is then skipped.
        // Both pointers are fetched before the hop, so the blocking work never touches the store.
        auto casts = std::dynamic_pointer_cast<CastPersisting>(store->database());
        auto drop = [mirrors, casts, deviceID] {
            try {
                if (mirrors) mirrors->removeSource(deviceID);
            } catch (const std::exception& error) {
                logError(LogCategory::mesh,
                         "Could not delete the mirrored transcripts of a departed device: " +
                             std::string(error.what()));
            }
            // A separate try, so that a failure with the transcripts still lets the casts be
            // deleted.
            try {
                if (casts) casts->removeCasts(deviceID);
            } catch (const std::exception& error) {
                logError(LogCategory::mesh,
                         "Could not delete the casts of a departed device: " + std::string(error.what()));
            }
        };
        co_await onBlocking(store->blockingExecutor(), std::move(drop));
    }

    static asio::awaitable<void> reconcilePeerLinks(std::shared_ptr<AppStore> store) {
        // A peer client of another kind, or none, has no links to reconcile and the call does
        // nothing.
        if (auto client = std::dynamic_pointer_cast<MeshPeerClient>(store->peerClient()))
            co_await client->reconcile();
    }

    // Keeps `reconcilingSupersededIdentities` true for one run, whichever way the run ends.
    struct SupersedeRun {
        // A plain reference is enough because the coroutine using this guard declares its owning
        // pointer to the store first, and locals are destroyed in reverse order.
        AppStore& store;
        explicit SupersedeRun(AppStore& s) : store(s) { store.setReconcilingSupersededIdentities(true); }
        ~SupersedeRun() {
            // The flag is written only on the main executor; a frame destroyed elsewhere leaves it
            // untouched.
            if (store.mainExecutor()->isCurrent()) store.setReconcilingSupersededIdentities(false);
        }
        // A copy would clear the flag when it died, while the first run was still going.
        SupersedeRun(const SupersedeRun&) = delete;
        SupersedeRun& operator=(const SupersedeRun&) = delete;
    };

    static asio::awaitable<void> recoverTransfers(std::weak_ptr<AppStore> weak) {
        if (auto store = weak.lock()) co_await store->recoverInterruptedTransfers();
    }
};

using MembershipOps = AppStoreMembershipBodies;

// The order matters: the paired devices are refreshed first because the search for superseded
// identities reads that list, and the roster goes out last, after any retirement. If the
// retirement already gossiped, the second gossip finds the same signature and sends nothing.
asio::awaitable<void> AppStore::meshPeersChanged() {
    auto self = shared_from_this();
    if (!syncHost()) co_return;
    co_await refreshPairedDevices();
    co_await reconcileSupersededMacIdentities();
    co_await MembershipOps::reconcilePeerLinks(self);
    co_await gossipRosterIfChanged();
    // Work that waited for a peer may find one now.
    auto recover = [weak = weak_from_this()](TaskHandle) { return MembershipOps::recoverTransfers(weak); };
    // Started as a task of its own, so the caller does not wait for the transfers; the weak
    // pointer keeps a pending task from prolonging the store's life.
    startMainTask(std::move(recover));
}

asio::awaitable<void> AppStore::leaveMesh() {
    auto self = shared_from_this();
    // A list of its own, since the store's may change while the loop is suspended.
    const std::vector<PairedDevice> devices = pairedDevices();
    for (const PairedDevice& device : devices) {
        // Devices that cannot own sessions, such as phones, stay paired.
        if (!device.kind.canOwnSessions()) continue;
        // Read anew on each pass, as the server may stop during a suspension. Without a host there
        // is no tombstone, but the device's data is still dropped.
        if (std::shared_ptr<SyncHost> host = syncHost()) {
            auto burying = host->tombstone(device.deviceID, now()());
            co_await std::move(burying);
        }
        auto dropping = MembershipOps::dropDeviceData(self, device.deviceID);
        co_await std::move(dropping);
    }
    co_await MembershipOps::reconcilePeerLinks(self);
    co_await meshPeersChanged();
}

// Logs the difference between two sets of connected devices. From {A, B} to {B, C}, C is recorded
// as connected and A as disconnected, while B gives no entry.
void AppStore::recordInboundDeviceChanges(const std::set<std::string>& from,
                                          const std::set<std::string>& to) {
    if (from == to) return;
    // The pointers hold only while the store's list is unchanged, which is why this function must
    // not suspend.
    std::map<std::string, const PairedDevice*> byID;
    for (const PairedDevice& device : pairedDevices())
        byID.insert_or_assign(device.deviceID, &device);
    // Null for an unknown identifier and for a computer, so neither is logged here.
    const auto phone = [&](const std::string& id) -> const PairedDevice* {
        const auto found = byID.find(id);
        if (found == byID.end() || found->second->kind.canOwnSessions()) return nullptr;
        return found->second;
    };
    for (const std::string& id : to) {
        if (from.contains(id)) continue;
        if (const PairedDevice* device = phone(id))
            meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                      "device connected: " + MembershipOps::deviceLabel(*device),
                                      std::nullopt, now()());
    }
    for (const std::string& id : from) {
        if (to.contains(id)) continue;
        if (const PairedDevice* device = phone(id))
            meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                      "device disconnected: " + MembershipOps::deviceLabel(*device),
                                      std::nullopt, now()());
    }
}

// Retires a paired computer that is offline when a connected one bears the same name and was seen
// no earlier. For example, with "Studio" connected and last seen at 12:00, an offline "studio"
// seen at 10:00 is retired, but one seen at 12:05 is kept.
asio::awaitable<void> AppStore::reconcileSupersededMacIdentities() {
    auto self = shared_from_this();
    // Nothing suspends between this check and the guard that sets the flag, so a call arriving
    // during a run's later suspensions returns here.
    if (!syncHost() || reconcilingSupersededIdentities()) co_return;

    // A device counts as live if it connected to this computer or is listed as a connected peer;
    // either direction is enough.
    std::set<std::string> live = inboundConnectedDeviceIDs();
    for (const PeerPresence& peer : meshPeers())
        if (peer.connected) live.insert(peer.deviceID);
    if (live.empty()) co_return;

    std::vector<const PairedDevice*> candidates;
    for (const PairedDevice& device : pairedDevices())
        if (device.kind.canOwnSessions()) candidates.push_back(&device);

    std::vector<std::string> stale;
    for (const PairedDevice* current : candidates) {
        if (!live.contains(current->deviceID)) continue;
        const std::string key = MembershipOps::identityKey(current->label);
        // Without this, all computers with blank names would pass for one another.
        if (key.empty()) continue;
        // A missing time counts as the distant past. If both are missing they are equal, and the
        // offline identity is still retired.
        const Date liveAt = current->lastSeenAt.value_or(distantPast);
        for (const PairedDevice* other : candidates) {
            // Two computers of the same name that are both connected are therefore both kept.
            if (other->deviceID == current->deviceID || live.contains(other->deviceID)) continue;
            // Seen later than the connected one, it may be the newer identity: it stays.
            if (other->lastSeenAt.value_or(distantPast) > liveAt) continue;
            if (MembershipOps::identityKey(other->label) != key) continue;
            // Two live computers sharing a name can each point at the same leftover, which must be
            // buried only once.
            if (std::find(stale.begin(), stale.end(), other->deviceID) == stale.end())
                stale.push_back(other->deviceID);
        }
    }
    if (stale.empty()) co_return;

    MembershipOps::SupersedeRun run(*this);
    // Identifiers, not pointers, are kept for this loop, because the paired list may change while
    // it is suspended.
    for (const std::string& id : stale) {
        meshDiagnostics()->record(
            MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
            "superseding a stale identity of " + meshHostLabel(id),
            "re-paired under a new key \xE2\x80\x94 dropping the leftover " + id.substr(0, 8), now()());
        // Erased only after the record above, since `meshHostLabel` may take the name from this
        // very entry.
        modifyRunnerPresenceByHost([&](auto& presence) { presence.erase(id); });
        if (std::shared_ptr<SyncHost> host = syncHost()) {
            auto burying = host->tombstone(id, now()());
            co_await std::move(burying);
        }
        auto dropping = MembershipOps::dropDeviceData(self, id);
        co_await std::move(dropping);
    }
    co_await refreshPairedDevices();
    co_await MembershipOps::reconcilePeerLinks(self);
    co_await gossipRosterIfChanged();
}

// Reduces a roster to what is worth sending again. If only a member's last sighting moves from
// 10:00 to 10:05, the signature stays equal; a new label, member or tombstone changes it.
MeshRosterPush AppStore::rosterSignature(const MeshRosterPush& roster) {
    MeshRosterPush signature;
    signature.tombstones = roster.tombstones;
    signature.members.reserve(roster.members.size());
    // Taken by value, so the times are cleared in a copy and the roster to be sent keeps them.
    for (MeshMember member : roster.members) {
        member.lastSeenAt.reset();
        if (member.addresses) member.addresses->updatedAt.reset();
        signature.members.push_back(std::move(member));
    }
    return signature;
}

asio::awaitable<void> AppStore::gossipRosterIfChanged() {
    auto self = shared_from_this();
    std::shared_ptr<SyncHost> host = syncHost();
    if (!host) co_return;
    MeshRosterPush roster = co_await meshRoster();
    // A stop while the roster was read reset what was sent; the next start sends afresh.
    if (syncHost() != host) co_return;
    MeshRosterPush signature = rosterSignature(roster);
    if (lastGossipedRoster() == signature) co_return;
    // Stored before the sends suspend, so that a second call meanwhile with the same roster
    // returns early.
    setLastGossipedRoster(std::move(signature));
    // Peers get the full roster, times included, not the signature. This send comes before the one
    // below, which moves the roster away.
    auto sending = host->broadcastMeshRoster(roster);
    co_await std::move(sending);
    if (auto client = std::dynamic_pointer_cast<MeshPeerClient>(peerClient())) {
        auto pushing = client->pushRoster(std::move(roster));
        co_await std::move(pushing);
    }
}

// Tries this computer's own name, then the peer's label, then the name in the runner presence, and
// last the first 8 characters of the identifier. An empty label or presence name falls through to
// the next source.
std::string AppStore::meshHostLabel(const std::string& hostID) const {
    if (syncHostID() && *syncHostID() == hostID) return syncHostName();
    for (const PeerPresence& peer : meshPeers())
        if (peer.deviceID == hostID && !peer.label.empty()) return peer.label;
    if (const auto found = runnerPresenceByHost().find(hostID);
        found != runnerPresenceByHost().end() && !found->second.hostName.empty())
        return found->second.hostName;
    return hostID.substr(0, 8);
}

// The server is stopped before the pairing file is read and removed, and started again only once
// the old identity is gone. The identifiers must be collected first, because afterwards nothing
// here names the devices whose data is to be dropped.
asio::awaitable<void> AppStore::resetSpanfieldMeshConfig() {
    auto self = shared_from_this();
    co_await stopSyncServer();

    // The devices the store listed and those only the file still names (remote access may have
    // been off) both leave their copies behind otherwise.
    const std::filesystem::path pairedFile = FilePairedDeviceStore::defaultURL(transcriptsDir());
    auto readFile = [pairedFile] {
        std::vector<std::string> ids;
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code missing;
        if (!std::filesystem::exists(pairedFile, missing)) return ids;
        for (const PairedDevice& device : FilePairedDeviceStore(pairedFile).all())
            ids.push_back(device.deviceID);
        return ids;
    };
    std::vector<std::string> ids;
    for (const PairedDevice& device : pairedDevices())
        ids.push_back(device.deviceID);
    std::vector<std::string> fileIDs = co_await onBlocking(blockingExecutor(), std::move(readFile));
    // Adds only what the store did not list: {A, B} with a file naming {B, C} gives A, B, C, so no
    // device is dropped twice.
    for (std::string& id : fileIDs)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    for (const std::string& id : ids) {
        auto dropping = MembershipOps::dropDeviceData(self, id);
        co_await std::move(dropping);
    }
    setPairedDevices({});

    // Captures the path and the keychain rather than the store, as it runs on the blocking
    // executor. Without a keychain only the file is removed.
    auto forget = [pairedFile, keychain = secrets()] {
        std::error_code ignored;
        std::filesystem::remove(pairedFile, ignored);
        if (!keychain) return;
        HostIdentityStore(keychain).reset();
        keychain->remove(RelayRoomCredentialStore::identity());
    };
    co_await onBlocking(blockingExecutor(), std::move(forget));
    // The old identifier must not outlast its identity; while it is unset, `meshHostLabel` takes
    // no identifier for this computer's own.
    setSyncHostID(std::nullopt);
    co_await startSyncServer();
}

} // namespace morvane
