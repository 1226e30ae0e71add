/*
 * Merges a roster pushed by another paired device into the local store of paired devices. apply()
 * first checks the sender's scope, then applies the push's tombstones, and only then its members,
 * so a revocation in a push already holds for the members beside it. A member that passes the
 * checks goes through the store's own update or upsert, and the returned bool tells whether
 * something that counts as a roster change was altered.
 */
#include "MorvaneCore/Mesh/MeshRosterMerge.h"

#include <limits>
#include <map>

#include "MorvaneProtocol/DeviceIdentity.h"

namespace morvane::MeshRosterMerge {

namespace {

// A lone updatedAt does not count: without one of these three fields there is nothing to merge.
bool rosterHasDialFields(const std::optional<PeerAddresses>& addresses) {
    return addresses && (addresses->lanHint || addresses->tailnet || addresses->relayRoomID);
}

// An absent time counts as the distant past.
double rosterAddressTime(const PeerAddresses& addresses) {
    return addresses.updatedAt ? addresses.updatedAt->secondsSinceReferenceDate()
                               : -std::numeric_limits<double>::infinity();
}

bool applyRosterTombstones(const MeshRosterPush& push, PairedDeviceStore& store,
                           const std::string& selfDeviceID) {
    // The store's tombstone() returns nothing, so a change is read from the state before and
    // after. A newer date for a device already revoked is stored but not reported.
    bool changed = false;
    for (const auto& tombstone : push.tombstones) {
        // This machine never applies a revocation of itself.
        if (tombstone.deviceID == selfDeviceID) continue;
        const bool storedBefore = store.device(tombstone.deviceID).has_value();
        const bool tombstonedBefore = store.isTombstoned(tombstone.deviceID);
        store.tombstone(tombstone);
        if (store.device(tombstone.deviceID).has_value() != storedBefore ||
            store.isTombstoned(tombstone.deviceID) != tombstonedBefore)
            changed = true;
    }
    return changed;
}

std::optional<Date> laterSighting(const std::optional<Date>& a, const std::optional<Date>& b) {
    // Sightings at 10 and 12 give 12; equal ones keep a.
    if (a && b) return *a < *b ? b : a;
    return a ? a : b;
}

bool mergeRosterMember(const MeshMember& member, PairedDeviceStore& store,
                       const std::map<std::string, MeshTombstone>& tombstones) {
    // Revoked at 100 and paired at 100 is skipped; paired at 101 goes on.
    if (auto revoked = tombstones.find(member.deviceID);
        revoked != tombstones.end() && revoked->second.revokedAt >= member.pairedAt)
        return false;
    // Merged into the device as stored at that moment, so a field written meanwhile by another
    // thread (a relay membership) stays.
    bool changed = false;
    // update() returns true for a known device even if the callback declines, so a key mismatch
    // ends here and never reaches the upsert below.
    const bool known = store.update(member.deviceID, [&](PairedDevice& stored) {
        // A roster never changes a device's key.
        if (stored.staticPublicKey != member.staticPublicKey) return false;
        PairedDevice updated = stored;
        updated.label = member.label;
        updated.kind = member.kind;
        updated.capabilities = member.capabilities;
        updated.addresses = mergedAddresses(member.addresses, stored.addresses);
        updated.lastSeenAt = laterSighting(stored.lastSeenAt, member.lastSeenAt);
        // Worked out before updated is moved from. A newer lastSeenAt is saved but not reported as
        // a change.
        changed = !(member.label == stored.label) || !(member.kind == stored.kind) ||
                  !(member.capabilities == stored.capabilities) ||
                  !dialFieldsEqual(updated.addresses, stored.addresses);
        // An identical record is not written again.
        if (updated == stored) return false;
        stored = std::move(updated);
        return true;
    });
    if (known) return changed;
    // A device this machine learnt of second-hand gets the lowest scope: only the user, on the
    // host, grants a device more.
    store.upsert(PairedDevice{member.deviceID, member.label, member.staticPublicKey, DeviceScope::view,
                              std::nullopt, member.pairedAt, member.lastSeenAt, member.kind,
                              member.capabilities, member.addresses, std::nullopt, std::nullopt});
    return true;
}

} // namespace

bool apply(const MeshRosterPush& push, PairedDeviceStore& store, const std::string& selfDeviceID,
           DeviceScope senderScope) {
    if (senderScope != DeviceScope::control) return false;
    bool changed = applyRosterTombstones(push, store, selfDeviceID);

    // Read back from the store, so revocations it held before this push count too.
    std::map<std::string, MeshTombstone> tombstones;
    for (const auto& tombstone : store.tombstones())
        tombstones.try_emplace(tombstone.deviceID, tombstone);
    for (const auto& member : push.members) {
        if (member.deviceID == selfDeviceID) continue;
        // Pairing binds every device's identifier to its key; a member that breaks the binding
        // would let a roster plant a key under another device's name.
        if (DeviceIdentity::hostID(member.staticPublicKey) != member.deviceID) continue;
        if (mergeRosterMember(member, store, tombstones)) changed = true;
    }
    return changed;
}

bool dialFieldsEqual(const std::optional<PeerAddresses>& a, const std::optional<PeerAddresses>& b) {
    const PeerAddresses none;
    // No addresses equal addresses with all three fields empty; updatedAt is not compared.
    const PeerAddresses& x = a ? *a : none;
    const PeerAddresses& y = b ? *b : none;
    return x.lanHint == y.lanHint && x.tailnet == y.tailnet && x.relayRoomID == y.relayRoomID;
}

std::optional<PeerAddresses> mergedAddresses(const std::optional<PeerAddresses>& pushed,
                                             const std::optional<PeerAddresses>& stored) {
    if (!rosterHasDialFields(pushed)) return stored;
    if (!rosterHasDialFields(stored)) return pushed;
    // A tie goes to the pushed side, also when neither has a time. Pushed addresses without a time
    // lose to stored ones at 500.
    const bool pushedWins = rosterAddressTime(*pushed) >= rosterAddressTime(*stored);
    return pushedWins ? stored->merged(*pushed) : pushed->merged(*stored);
}

// The scope is left out: mergeRosterMember picks one itself for a new device.
MeshMember pinnedMember(const PairedDevice& device) {
    return MeshMember{device.deviceID,        device.label,     device.kind,     device.capabilities,
                      device.staticPublicKey, device.addresses, device.pairedAt, device.lastSeenAt};
}

} // namespace morvane::MeshRosterMerge
