/*
 * Carries both ends of the connection handshake. The side that receives a Hello runs helloRefusal,
 * then acceptHello, and answers with makeWelcome; the side that receives the Welcome runs
 * welcomeRefusal. No state is kept between these calls. The two building functions repeat none of
 * the refusal checks, so the caller must make them first.
 */
#include "MorvaneProtocol/SyncHandshake.h"

#include <algorithm>
#include <utility>

namespace morvane {

// The lower of the two scopes wins, so a claim can narrow what the host allows but never widen it.
// This rests on the order in which DeviceScope compares.
DeviceScope grantedScope(DeviceScope allowed, DeviceScope claimed) {
    return std::min(allowed, claimed);
}

std::optional<WireError> helloRefusal(const Hello& hello, std::optional<ReleaseChannel> hostChannel) {
    if (hello.protocolVersion != SyncProtocol::version)
        return WireError(WireError::Code::protocolVersion, "protocol mismatch");
    // Channels are compared only when both sides name one; a peer or host without a channel
    // passes.
    if (hello.channel && hostChannel && !isCompatible(*hello.channel, *hostChannel))
        return WireError(WireError::Code::channelMismatch,
                         helloChannelMismatchMessage(*hello.channel, *hostChannel));
    return std::nullopt;
}

AcceptedHello acceptHello(const Hello& hello, const HelloPeerTerms& terms) {
    AcceptedHello accepted;
    accepted.kind = terms.kind;
    accepted.grantedScope = grantedScope(terms.scope, hello.scopeClaim);
    // Without clientCaps the capability fields keep the defaults of AcceptedHello.
    if (const auto& caps = hello.clientCaps) {
        accepted.canSyncRoster = caps->canSyncRoster;
        accepted.canCast = caps->canCast;
        accepted.canMirrorDaveva = caps->canMirrorDaveva;
        // A profile is recorded only for a peer that offers intelligence. If it sends none, its
        // kind picks the device class: desktop when it can own sessions, mobile otherwise.
        if (caps->canProvideIntelligence)
            accepted.intelligenceProfile =
                caps->intelligenceProfile ? *caps->intelligenceProfile
                                          : IntelligenceWorkerProfile(terms.kind.canOwnSessions()
                                                                          ? IntelligenceDeviceClass::desktop()
                                                                          : IntelligenceDeviceClass::mobile(),
                                                                      std::nullopt);
    }
    return accepted;
}

Welcome makeWelcome(DeviceScope grantedScope, HostInfo host, WireCapabilities capabilities,
                    WireModelCatalog modelCatalog, std::optional<ReleaseChannel> channel,
                    std::optional<PeerAddresses> addresses, std::optional<std::string> hostKind,
                    const SyncedSettings& settings) {
    Welcome welcome;
    welcome.protocolVersion = SyncProtocol::version;
    welcome.grantedScope = grantedScope;
    welcome.host = std::move(host);
    welcome.capabilities = std::move(capabilities);
    welcome.modelCatalog = std::move(modelCatalog);
    welcome.channel = channel;
    welcome.addresses = std::move(addresses);
    welcome.hostKind = std::move(hostKind);
    // Tests the welcome's own copy because the capabilities parameter has already been moved from.
    if (welcome.capabilities.canSyncSettings) welcome.settings = settings;
    return welcome;
}

std::optional<WireError> welcomeRefusal(const Welcome& welcome, std::optional<ReleaseChannel> ownChannel) {
    if (welcome.protocolVersion != SyncProtocol::version)
        return WireError(WireError::Code::protocolVersion, "protocol mismatch");
    if (welcome.channel && ownChannel && !isCompatible(*welcome.channel, *ownChannel))
        return WireError(WireError::Code::channelMismatch,
                         welcomeChannelMismatchMessage(*welcome.channel, *ownChannel));
    return std::nullopt;
}

} // namespace morvane
