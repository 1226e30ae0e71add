// Keeping the mesh consistent when its membership changes: the store's copy of the paired
// devices, the retirement of identities a computer left behind when it re-paired under a new
// key, the roster gossip (sent again only when more than sighting times changed), what follows a
// removal (the removed devices cut off, the projects sealed with new keys), leaving the mesh of
// computers and starting remote access over under a new identity.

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

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/RelayAccess.h"

namespace morvane {

namespace asio = boost::asio;

// Stateless helpers shared by the members below. The coroutines take their pointers and strings by
// value, so each frame owns what it uses and a suspension cannot leave it with a dangling
// reference.
struct RemoteAccessMembershipBodies {
    // The trimmed, lower-cased name under which two identities of one computer are matched.
    static std::string identityKey(std::string_view label) {
        // The classification functions are undefined for negative values, hence the unsigned char.
        // "  Studio Mac " becomes "studio mac". A label made only of spaces becomes an empty key,
        // which the caller must not treat as a match.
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
        // An identifier shorter than 8 characters is used whole, since substr clamps the length.
        const std::string name = device.label.empty() ? device.deviceID.substr(0, 8) : device.label;
        return name + " (" + device.kind.displayName() + ")";
    }

    // A departed device's copies here: its mirrored transcripts and its casts. Neither failure
    // stops the caller.
    static asio::awaitable<void> dropDeviceData(std::shared_ptr<AppStoreState> store, std::string deviceID) {
        // Both stores are fetched before the hop, so the work on the blocking executor never
        // touches the app state. The cast gives null when the database does not keep casts, and
        // that half is then skipped.
        std::shared_ptr<TranscriptMirrorStore> mirrors = store->mirrorStore();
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
        co_await callOn(store->blockingExecutor(), std::move(drop));
    }

    // Does nothing when there is no peer client or it is of another type.
    static asio::awaitable<void> reconcilePeerLinks(std::shared_ptr<AppStoreState> store) {
        if (auto client = std::dynamic_pointer_cast<MeshPeerClient>(store->peerClient()))
            co_await client->reconcile();
    }

    // Keeps `reconcilingSupersededIdentities` true for one run, whichever way the run ends.
    struct SupersedeRun {
        // Plain references: whoever opens a run must keep the store alive until the run is
        // destroyed. The one caller does so with a shared pointer declared earlier in the same
        // frame.
        AppStoreState& store;
        RemoteAccessState& table;
        SupersedeRun(AppStoreState& s, RemoteAccessState& t) : store(s), table(t) {
            table.setReconcilingSupersededIdentities(true);
        }
        ~SupersedeRun() {
            // A coroutine frame can be destroyed on another thread. The flag is written here only
            // when the main executor is current, so that the table is not changed from elsewhere.
            if (store.mainExecutor()->isCurrent()) table.setReconcilingSupersededIdentities(false);
        }
        // Destroying a copy would clear the flag while the first run was still going.
        SupersedeRun(const SupersedeRun&) = delete;
        SupersedeRun& operator=(const SupersedeRun&) = delete;
    };

    // The store may be gone by the time the task runs, and then there is nothing to do. Once
    // locked, the pointer lives until the awaited event has finished.
    static asio::awaitable<void> recoverTransfers(std::weak_ptr<AppStoreState> weak) {
        if (auto state = weak.lock()) co_await state->events().peerLinksReconciled();
    }
};

using MembershipOps = RemoteAccessMembershipBodies;

// The order matters: the device list is refreshed first because the search for superseded
// identities reads it, links are then matched to what is left, and the roster goes out last so
// that it reflects the removals. If the search already gossiped, the second call sends nothing
// unless the roster has changed again.
asio::awaitable<void> RemoteAccess::meshPeersChanged() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!table_.syncHost()) co_return;
    co_await refreshPairedDevices();
    co_await reconcileSupersededMacIdentities();
    co_await MembershipOps::reconcilePeerLinks(alive);
    co_await gossipRosterIfChanged();
    // Work that waited for a peer may find one now.
    auto recover = [weak = state_.weakState()](TaskHandle) { return MembershipOps::recoverTransfers(weak); };
    // Started as a task of its own, so this call does not wait for it, and with a weak pointer, so
    // the task does not keep the store alive while it is queued.
    state_.startMainTask(std::move(recover));
}

asio::awaitable<void> RemoteAccess::leaveMesh() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // A copy, because the table's list may be replaced while the loop is suspended.
    const std::vector<PairedDevice> devices = table_.pairedDevices();
    for (const PairedDevice& device : devices) {
        // Only devices that can own sessions leave; the other paired devices are kept.
        if (!device.kind.canOwnSessions()) continue;
        // Read anew on each pass, since the host may be stopped during an await. Without a host no
        // tombstone is written, but the device's data is still dropped.
        if (std::shared_ptr<SyncHost> host = table_.syncHost()) {
            auto burying = host->tombstone(device.deviceID, state_.now()());
            co_await std::move(burying);
        }
        auto dropping = MembershipOps::dropDeviceData(alive, device.deviceID);
        co_await std::move(dropping);
    }
    // Called here as well because meshPeersChanged returns at once when there is no host, and the
    // links must be reconciled in that case too.
    co_await MembershipOps::reconcilePeerLinks(alive);
    co_await meshPeersChanged();
}

// A device that cannot own sessions counts only if it was paired with the control scope.
bool RemoteAccess::mayHoldProjectKeys(const PairedDevice& device) {
    return device.kind.canOwnSessions() || device.scope == DeviceScope::control;
}

// The links are closed before the event is raised, so the removed devices are already cut off when
// its handlers run. The caller decides mayHoldKeys.
asio::awaitable<void> RemoteAccess::revokeRemovedDevices(bool mayHoldKeys) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (std::shared_ptr<SyncHost> host = table_.syncHost()) {
        auto closing = host->closeLinksOfRemovedDevices();
        co_await std::move(closing);
    }
    if (mayHoldKeys) co_await state_.events().keyHolderRemoved();
}

// Logs the difference between two sets of connected identifiers. From {A, B} to {B, C} it records
// C as connected and A as disconnected, and says nothing of B.
void RemoteAccess::recordInboundDeviceChanges(const std::set<std::string>& from,
                                              const std::set<std::string>& to) {
    if (from == to) return;
    // The pointers aim into the table's list. They hold because this function never suspends and
    // does not change the list.
    std::map<std::string, const PairedDevice*> byID;
    for (const PairedDevice& device : table_.pairedDevices())
        byID.insert_or_assign(device.deviceID, &device);
    // Gives null for an identifier no longer in the list and for devices that can own sessions, so
    // neither is logged here.
    const auto phone = [&](const std::string& id) -> const PairedDevice* {
        const auto found = byID.find(id);
        if (found == byID.end() || found->second->kind.canOwnSessions()) return nullptr;
        return found->second;
    };
    for (const std::string& id : to) {
        if (from.contains(id)) continue;
        if (const PairedDevice* device = phone(id))
            state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                             "device connected: " + MembershipOps::deviceLabel(*device),
                                             std::nullopt, state_.now()());
    }
    for (const std::string& id : from) {
        if (to.contains(id)) continue;
        if (const PairedDevice* device = phone(id))
            state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                             "device disconnected: " + MembershipOps::deviceLabel(*device),
                                             std::nullopt, state_.now()());
    }
}

asio::awaitable<void> RemoteAccess::reconcileSupersededMacIdentities() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The removal loop suspends, so another membership change can arrive here halfway through; it
    // turns back at the flag. No await lies between this test and the setting of the flag, so two
    // calls on the main executor cannot both pass.
    if (!table_.syncHost() || table_.reconcilingSupersededIdentities()) co_return;

    // An identity counts as live if it is connected inbound or is listed as a connected peer.
    std::set<std::string> live = table_.inboundConnectedDeviceIDs();
    for (const PeerPresence& peer : state_.meshPeers())
        if (peer.connected) live.insert(peer.deviceID);
    // With nobody connected there is no identity that could supersede another.
    if (live.empty()) co_return;

    std::vector<const PairedDevice*> candidates;
    for (const PairedDevice& device : table_.pairedDevices())
        if (device.kind.canOwnSessions()) candidates.push_back(&device);

    // Identifiers are copied out because the candidate pointers must not be used after the first
    // await, when the device list may change.
    std::vector<std::string> stale;
    for (const PairedDevice* current : candidates) {
        if (!live.contains(current->deviceID)) continue;
        const std::string key = MembershipOps::identityKey(current->label);
        // Otherwise all unnamed computers would count as one and the same.
        if (key.empty()) continue;
        // With the connected identity last seen at 100, a namesake seen at 90 or at 100 is stale
        // and one seen at 120 stays. A missing time counts as the distant past.
        const Date liveAt = current->lastSeenAt.value_or(distantPast);
        for (const PairedDevice* other : candidates) {
            // Two connected computers that share a name are both kept.
            if (other->deviceID == current->deviceID || live.contains(other->deviceID)) continue;
            // Seen later than the connected one, it may be the newer identity: it stays.
            if (other->lastSeenAt.value_or(distantPast) > liveAt) continue;
            if (MembershipOps::identityKey(other->label) != key) continue;
            // Two live identities with the same name can point at the same leftover, which must be
            // retired only once.
            if (std::find(stale.begin(), stale.end(), other->deviceID) == stale.end())
                stale.push_back(other->deviceID);
        }
    }
    if (stale.empty()) co_return;

    MembershipOps::SupersedeRun run(state_, table_);
    for (const std::string& id : stale) {
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                         "superseding a stale identity of " + meshHostLabel(id),
                                         "re-paired under a new key \xE2\x80\x94 dropping the leftover " +
                                             id.substr(0, 8),
                                         state_.now()());
        state_.modifyRunnerPresenceByHost([&](auto& presence) { presence.erase(id); });
        if (std::shared_ptr<SyncHost> host = table_.syncHost()) {
            auto burying = host->tombstone(id, state_.now()());
            co_await std::move(burying);
        }
        auto dropping = MembershipOps::dropDeviceData(alive, id);
        co_await std::move(dropping);
    }
    // The list is reread once all tombstones are written, so that the links and the roster are
    // worked out without the retired identities.
    co_await refreshPairedDevices();
    co_await MembershipOps::reconcilePeerLinks(alive);
    co_await gossipRosterIfChanged();
}

// Reduces a roster to what is worth sending again. A member seen five minutes later gives the same
// signature, while a new tombstone or a changed address gives a different one.
MeshRosterPush RemoteAccess::rosterSignature(const MeshRosterPush& roster) {
    MeshRosterPush signature;
    signature.tombstones = roster.tombstones;
    signature.members.reserve(roster.members.size());
    // Taken by value, so the times are cleared in the copy and stay in the roster that is sent.
    for (MeshMember member : roster.members) {
        member.lastSeenAt.reset();
        if (member.addresses) member.addresses->updatedAt.reset();
        signature.members.push_back(std::move(member));
    }
    return signature;
}

asio::awaitable<void> RemoteAccess::gossipRosterIfChanged() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<SyncHost> host = table_.syncHost();
    if (!host) co_return;
    MeshRosterPush roster = co_await meshRoster();
    // A stop while the roster was read reset what was sent; the next start sends afresh.
    if (table_.syncHost() != host) co_return;
    MeshRosterPush signature = rosterSignature(roster);
    if (table_.lastGossipedRoster() == signature) co_return;
    // Stored before the sends suspend, so that a second call with the same roster in the meantime
    // does not send it again.
    table_.setLastGossipedRoster(std::move(signature));
    auto sending = host->broadcastMeshRoster(roster);
    co_await std::move(sending);
    if (auto client = std::dynamic_pointer_cast<MeshPeerClient>(state_.peerClient())) {
        // The last use of the roster, so it can be moved; the broadcast above still needed it
        // intact.
        auto pushing = client->pushRoster(std::move(roster));
        co_await std::move(pushing);
    }
}

// Takes the first name found: this computer's own, the peer's label, the host name from runner
// presence, then the first 8 characters of the identifier. Empty peer and runner names are passed
// over.
std::string RemoteAccess::meshHostLabel(const std::string& hostID) const {
    if (table_.syncHostID() && *table_.syncHostID() == hostID) return table_.syncHostName();
    for (const PeerPresence& peer : state_.meshPeers())
        if (peer.deviceID == hostID && !peer.label.empty()) return peer.label;
    if (const auto found = state_.runnerPresenceByHost().find(hostID);
        found != state_.runnerPresenceByHost().end() && !found->second.hostName.empty())
        return found->second.hostName;
    return hostID.substr(0, 8);
}

asio::awaitable<void> RemoteAccess::resetSpanfieldMeshConfig() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The server is stopped before its device file and identity are deleted, so that it does not
    // run on with them.
    co_await stopSyncServer();

    // The devices the store listed and those only the file still names (remote access may have
    // been off) both leave their copies behind otherwise.
    const std::filesystem::path pairedFile = FilePairedDeviceStore::defaultURL(state_.transcriptsDir());
    auto readFile = [pairedFile] {
        std::vector<std::string> ids;
        std::error_code missing;
        // The error_code form does not throw; a file that is absent or cannot be checked gives an
        // empty list.
        if (!std::filesystem::exists(pairedFile, missing)) return ids;
        for (const PairedDevice& device : FilePairedDeviceStore(pairedFile).all())
            ids.push_back(device.deviceID);
        return ids;
    };
    std::vector<std::string> ids;
    for (const PairedDevice& device : table_.pairedDevices())
        ids.push_back(device.deviceID);
    std::vector<std::string> fileIDs = co_await callOn(state_.blockingExecutor(), std::move(readFile));
    // Merged without duplicates: {A, B} in the table and {B, C} in the file give A, B, C.
    for (std::string& id : fileIDs)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    for (const std::string& id : ids) {
        auto dropping = MembershipOps::dropDeviceData(alive, id);
        co_await std::move(dropping);
    }
    table_.setPairedDevices({});

    // Runs after the file has been read and the copies dropped, since the identifiers came from
    // it. The file is removed even when there is no keychain.
    auto forget = [pairedFile, keychain = state_.secrets()] {
        std::error_code ignored;
        std::filesystem::remove(pairedFile, ignored);
        if (!keychain) return;
        HostIdentityStore(keychain).reset();
        keychain->remove(RelayRoomCredentialStore::identity());
    };
    co_await callOn(state_.blockingExecutor(), std::move(forget));
    // Cleared before the restart, so that the old identifier is not taken for this computer's own
    // while the server comes up.
    table_.setSyncHostID(std::nullopt);
    co_await startSyncServer();
}

} // namespace morvane
