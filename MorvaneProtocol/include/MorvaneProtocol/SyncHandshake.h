#pragma once

// The first two messages of every secure session between a client device and a host: the
// client's hello and the host's welcome, the host's name in it, the protocol version both send,
// and the rules each end applies to the other's message before anything else is exchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DeviceScope.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/ReleaseChannel.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/WireCapabilities.h"
#include "MorvaneProtocol/WireError.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "MorvaneProtocol/WireModelCatalog.h"

namespace morvane {

namespace SyncProtocol {
// The one version both ends speak; a host accepts exactly this one, with no range and no
// negotiation.
inline constexpr std::int64_t version = 1;
} // namespace SyncProtocol

struct HostInfo {
    std::string hostID; // stable identifier of the host device
    std::string hostName;
};
BOOST_DESCRIBE_STRUCT(HostInfo, (), (hostID, hostName))

struct Hello {
    std::int64_t protocolVersion = SyncProtocol::version;
    std::string deviceID;
    std::string deviceLabel;
    DeviceScope scopeClaim = DeviceScope::view; // what the client asks for; it can only lower the grant
    std::optional<std::string> pushToken;
    std::optional<std::string> pushTopic;
    std::optional<ReleaseChannel> channel;
    std::optional<std::string> deviceKind; // raw text of the client's kind; absent means "iphone"
    std::optional<WireClientCapabilities> clientCaps;
    std::optional<PeerAddresses> addresses;

    // The kind the client says it is, verbatim. A claim only: the host takes a device's kind
    // from its paired-device record (`acceptHello`).
    PeerKind kind() const { return deviceKind ? PeerKind(*deviceKind) : PeerKind::iphone(); }
};
BOOST_DESCRIBE_STRUCT(Hello, (),
                      (protocolVersion, deviceID, deviceLabel, scopeClaim, pushToken, pushTopic, channel,
                       deviceKind, clientCaps, addresses))

struct Welcome {
    std::int64_t protocolVersion = SyncProtocol::version;
    DeviceScope grantedScope = DeviceScope::view;
    HostInfo host;
    WireCapabilities capabilities;
    WireModelCatalog modelCatalog =
        WireModelCatalog::empty(); // always written; an older host may leave it out
    std::optional<ReleaseChannel> channel;
    std::optional<PeerAddresses> addresses;
    std::optional<std::string> hostKind; // raw text of the host's kind; absent means "mac"
    std::optional<SyncedSettings> settings;

    PeerKind kind() const { return hostKind ? PeerKind(*hostKind) : PeerKind::mac(); }

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "modelCatalog" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(Welcome, (),
                      (protocolVersion, grantedScope, host, capabilities, modelCatalog, channel, addresses,
                       hostKind, settings))

// What the host knows of the connecting device without asking it: for a paired device, the
// kind and scope stored at pairing; for a device that pairs during this handshake, the kind it
// is recorded with and the scope the pairing (the host's user or its pairing code) allows.
struct HelloPeerTerms {
    PeerKind kind;
    DeviceScope scope = DeviceScope::view;
};

// What the host keeps of an accepted hello for the life of the connection.
struct AcceptedHello {
    PeerKind kind;
    DeviceScope grantedScope = DeviceScope::view;
    bool canSyncRoster = false;
    bool canCast = false;
    bool canMirrorDaveva = false;
    // Present only when the client offers model work: its own profile, or one made from its kind.
    std::optional<IntelligenceWorkerProfile> intelligenceProfile;
};

// The scope a host grants: what the device's terms allow, lowered to its claim when it asks for
// less. A claim never raises it.
DeviceScope grantedScope(DeviceScope allowed, DeviceScope claimed);

// The host's version and channel rules on a hello: the error it ends the connection with, or
// nothing when the hello passes. The channel rule is skipped when either side has none.
std::optional<WireError> helloRefusal(const Hello& hello, std::optional<ReleaseChannel> hostChannel);

// What the host keeps of a hello that passed `helloRefusal`. The kind and the scope come from
// the terms, never from the hello's claims.
AcceptedHello acceptHello(const Hello& hello, const HelloPeerTerms& terms);

// The host's answer. It carries its synced settings exactly when it announces that it syncs
// them.
Welcome makeWelcome(DeviceScope grantedScope, HostInfo host, WireCapabilities capabilities,
                    WireModelCatalog modelCatalog, std::optional<ReleaseChannel> channel,
                    std::optional<PeerAddresses> addresses, std::optional<std::string> hostKind,
                    const SyncedSettings& settings);

// The client's rules on the welcome: the error it fails the connection with, or nothing. It
// checks the protocol version too, so a host of another version is caught at either end.
std::optional<WireError> welcomeRefusal(const Welcome& welcome, std::optional<ReleaseChannel> ownChannel);

} // namespace morvane
