#pragma once

// One device of the user's mesh as the others see it: what kind of device it is, what it can do
// as a member, how to reach it, and which optional parts of the mesh protocol a connecting
// client takes part in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane {

// The kind of a device. Any text is a kind and is kept exactly as received, so a kind a newer
// device introduces travels on unchanged; letter case counts.
class PeerKind : public Identifier<PeerKind> {
public:
    using Identifier::Identifier;
    static PeerKind mac() { return PeerKind("mac"); }
    static PeerKind iphone() { return PeerKind("iphone"); }
    static PeerKind cloud() { return PeerKind("cloud"); }

    // Macs and cloud runners own chats; phones and every other kind do not.
    bool canOwnSessions() const { return rawValue() == "mac" || rawValue() == "cloud"; }
    // "Computer" for the mac kind, "iPhone", "Cloud", "Device" for the empty kind; any other kind with each
    // word's first character in upper case and the rest in lower case.
    std::string displayName() const;
};

// What a device can do as a mesh member. Both keys are always written; a missing one reads false.
struct PeerCapabilities {
    bool canHost = false;      // serves chats to other devices as a sync host
    bool canRunAgents = false; // runs agent sessions

    static PeerCapabilities none() { return {}; }
    static PeerCapabilities hostAndAgents() { return {true, true}; }

    static constexpr FieldRule fieldRule(std::string_view) { return FieldRule::defaultWhenMissing; }
};
BOOST_DESCRIBE_STRUCT(PeerCapabilities, (), (canHost, canRunAgents))

// Reachability hints of one device; every hint is optional, so a fresh value is empty.
struct PeerAddresses {
    std::optional<std::string> lanHint; // "host:port" of its sync listener on the local network
    std::optional<std::string> tailnet; // its host name or address on the user's tailnet
    std::optional<std::string> relayRoomID;
    std::optional<Date> updatedAt; // when the sending device gathered these hints

    // No hint is present; the time alone does not count, an empty hint does.
    bool isEmpty() const { return !lanHint && !tailnet && !relayRoomID; }
    // Each field from `newer` when present there, else from this value. The times are not
    // compared: the caller passes the side it takes as newer.
    PeerAddresses merged(const PeerAddresses& newer) const;
};
BOOST_DESCRIBE_STRUCT(PeerAddresses, (), (lanHint, tailnet, relayRoomID, updatedAt))

// The optional protocol features a connecting client declares in its hello. Every key but the
// profile is always written, and a missing one reads as 0 or false, so a client that knows
// fewer features is read as declaring none of them.
struct WireClientCapabilities {
    std::int64_t mesh = 0; // mesh protocol level; a Mac sends 1
    bool canHost = false;
    bool canRunAgents = false;
    bool canSyncRoster = false;
    bool canProvideIntelligence = false;
    std::optional<IntelligenceWorkerProfile> intelligenceProfile;
    bool canCast = false;
    bool canDirectConnect = false;
    bool canMirrorDaveva = false;
    bool alwaysOn = false;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "intelligenceProfile" ? FieldRule::standard : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(WireClientCapabilities, (),
                      (mesh, canHost, canRunAgents, canSyncRoster, canProvideIntelligence,
                       intelligenceProfile, canCast, canDirectConnect, canMirrorDaveva, alwaysOn))

} // namespace morvane

template <> struct std::hash<morvane::PeerCapabilities> {
    std::size_t operator()(const morvane::PeerCapabilities& c) const noexcept {
        return (c.canHost ? 1u : 0u) | (c.canRunAgents ? 2u : 0u);
    }
};
template <> struct std::hash<morvane::PeerAddresses> {
    std::size_t operator()(const morvane::PeerAddresses& a) const noexcept;
};
