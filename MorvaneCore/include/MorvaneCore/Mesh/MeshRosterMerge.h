#pragma once

// Folds a roster that another computer pushed into this machine's paired-device store: the
// revocations first, then the members, adopting Macs it did not know and refreshing the label,
// kind, capabilities, addresses and last sighting of those it knows. A roster never changes a
// device's key or scope. Each store call runs in turn; the whole is not atomic.

#include <optional>
#include <string>

#include "MorvaneCore/Mesh/PairedDevice.h"

namespace morvane {

namespace MeshRosterMerge {

// True when the store changed in a way that matters for dialling or showing peers (a device
// added or removed, a tombstone added, a label, kind, capability or dial address changed); an
// advance of `lastSeenAt` or of the addresses' time alone is stored but gives false.
//
// Only a sender this machine grants `control` may change the store through its roster: its new
// members become devices of this machine with the lowest scope, `view`, and its tombstones
// remove devices. A
// push from any lower scope changes nothing. A member, of any kind, whose identifier is not the
// host identifier of its key is skipped, as pairing requires of every device.
bool apply(const MeshRosterPush& push, PairedDeviceStore& store, const std::string& selfDeviceID,
           DeviceScope senderScope);

// The three dial fields (`lanHint`, `tailnet`, `relayRoomID`) equal pairwise, an absent value
// counting as all three absent; `updatedAt` is not compared.
bool dialFieldsEqual(const std::optional<PeerAddresses>& a, const std::optional<PeerAddresses>& b);

// The stored address hints combined with pushed ones: the side with the later `updatedAt` (an
// absent one counting as the earliest, the pushed side winning ties) supplies each hint it has.
std::optional<PeerAddresses> mergedAddresses(const std::optional<PeerAddresses>& pushed,
                                             const std::optional<PeerAddresses>& stored);

// A stored device as a roster member: scope, push token and relay token are not carried.
MeshMember pinnedMember(const PairedDevice& device);

} // namespace MeshRosterMerge

} // namespace morvane
