/*
 * Builds the set of capabilities a Mac host announces. Most are fixed; those for intelligence,
 * casts, the composer, direct connection and agent login follow the state passed in, so the result
 * is a snapshot that must be rebuilt when that state changes.
 */
#include "MorvaneProtocol/WireCapabilities.h"

namespace morvane {

WireCapabilities macHostCapabilities(const MacHostCapabilityState& state) {
    WireCapabilities caps;
    caps.canModifyToolInput = true;
    caps.allowAlwaysScopes = {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern};
    caps.canFetchDiff = true;
    caps.canListPeers = true;
    caps.canUpdateAddresses = true;
    caps.canReceiveSessionTransfer = true;
    caps.canSyncRoster = true;
    caps.canSyncTranscripts = true;
    caps.canPushLiveActivity = true;
    caps.canPushToStartLiveActivity = true;
    caps.canMintPairingCode = true;
    caps.canReceiveForegroundState = true;
    caps.canDelegateIntelligence = state.delegatesIntelligence;
    caps.canReceiveSealedCredentials = true;
    caps.canCreateProjects = true;
    caps.canCast = state.canKeepCasts;
    caps.canStreamComposer = state.canKeepCasts;
    caps.canAcknowledgeDispatch = true;
    // When these capabilities are passed to makeWelcome, this flag is what makes it attach the
    // synced settings.
    caps.canSyncSettings = true;
    caps.canDirectConnect = state.directPathsEnabled;
    caps.canBrokerAgentLogin = state.hasAgentLoginBroker;
    caps.canRevokeCredentials = true;
    caps.canResolveProcessStall = true;
    caps.canTransferOnRequest = true;
    caps.canServeDaveva = true;
    return caps;
}

} // namespace morvane
