#pragma once

// What every member of the user's mesh knows about the others: one member per paired device and
// one tombstone per device removed from the mesh, travelling together as the sender's full
// roster; and the lighter peer list a host gives a client for display. These records carry data
// only: the merge into the paired-device store is the store's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/PeerKind.h"

namespace morvane {

// One paired device as the roster carries it. "deviceID", "label" and "staticPublicKey" are
// required; a missing kind reads as iphone, missing capabilities as none and a missing
// "pairedAt" as 1970-01-01 (written on as -978307200.0).
struct MeshMember {
    std::string deviceID; // the identifier it announces in its hello
    std::string label;
    PeerKind kind = PeerKind::iphone();
    PeerCapabilities capabilities;
    std::vector<std::uint8_t> staticPublicKey; // raw key its secure sessions are checked against
    std::optional<PeerAddresses> addresses;
    Date pairedAt = Date::fromUnixSeconds(0);
    std::optional<Date> lastSeenAt;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "kind" || key == "capabilities" || key == "pairedAt" ? FieldRule::defaultWhenMissing
                                                                           : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(MeshMember, (),
                      (deviceID, label, kind, capabilities, staticPublicKey, addresses, pairedAt, lastSeenAt))

// One device in a host's peer list, with the host's view of whether it is connected now.
struct PeerSummary {
    std::string deviceID;
    std::string label;
    PeerKind kind = PeerKind::iphone();
    PeerCapabilities capabilities;
    bool online = false;
    std::optional<Date> lastSeenAt;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "kind" || key == "capabilities" || key == "online" ? FieldRule::defaultWhenMissing
                                                                         : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(PeerSummary, (), (deviceID, label, kind, capabilities, online, lastSeenAt))

// A device removed from the mesh; both keys are required.
struct MeshTombstone {
    std::string deviceID;
    Date revokedAt;
};
BOOST_DESCRIBE_STRUCT(MeshTombstone, (), (deviceID, revokedAt))

// A full roster as the sender sees it. Both lists are required (either may be empty), and one
// member that does not read fails the whole push. Lists compare in order.
struct MeshRosterPush {
    std::vector<MeshMember> members;
    std::vector<MeshTombstone> tombstones;
};
BOOST_DESCRIBE_STRUCT(MeshRosterPush, (), (members, tombstones))

} // namespace morvane
