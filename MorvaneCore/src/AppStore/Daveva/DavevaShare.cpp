/*
 * Decides whether this computer takes a Daveva chain. The host and its paired devices become
 * placement candidates, and the chain is taken if the replica set computed from such a list
 * contains this host. Neither step keeps state between calls.
 */
#include "MorvaneCore/AppStore/Daveva/DavevaShare.h"

#include <stdexcept>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

std::vector<DavevaPlacement::Member> DavevaShare::members(std::string_view selfHostID,
                                                          const PeerKind& selfKind,
                                                          const std::vector<PairedDevice>& paired) {
    std::vector<DavevaPlacement::Member> members;
    // Asked only for a project whose key this computer holds.
    members.push_back(DavevaPlacement::Member{.hostID = std::string(selfHostID),
                                              .canMirrorDaveva = true,
                                              .holdsProjectKey = true,
                                              .alwaysOn = selfKind == PeerKind::cloud()});
    for (const PairedDevice& device : paired) {
        // This host already leads the list, so a paired entry with its ID would make it a
        // candidate twice.
        if (device.deviceID == selfHostID) continue;
        const bool computer = device.kind.canOwnSessions();
        // A device that cannot own sessions but has control scope gets holdsProjectKey true and
        // canMirrorDaveva false; with any other scope both are false.
        members.push_back(
            DavevaPlacement::Member{.hostID = device.deviceID,
                                    .canMirrorDaveva = computer,
                                    .holdsProjectKey = computer || device.scope == DeviceScope::control,
                                    .alwaysOn = device.kind == PeerKind::cloud()});
    }
    return members;
}

bool DavevaShare::fetches(const DavevaSettings& settings, std::string_view projectUUID,
                          std::string_view ownerHostID, std::string_view selfHostID,
                          const std::vector<DavevaPlacement::Member>& members) {
    // Settled before placement, so a chain owned here is taken even when its project has no usable
    // UUID.
    if (settings.keepsAll || ownerHostID == selfHostID) return true;
    try {
        return DavevaPlacement::replicaSet(projectUUID, members, ownerHostID)
            .contains(std::string(selfHostID));
    } catch (const std::invalid_argument&) {
        // No placement without a project UUID: taking the chain keeps what it holds safe.
        logDroppedError(LogCategory::store,
                        "A Daveva chain's project has no UUID to place it by; it is taken");
        return true;
    }
}

} // namespace morvane
