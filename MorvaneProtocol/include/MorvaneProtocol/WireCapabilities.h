#pragma once

// The optional services a host announces in its welcome. A flag that is missing from the map
// reads as false, so a host that sends fewer flags is read as offering less.

#include <string_view>
#include <vector>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct WireCapabilities {
    bool canModifyToolInput = false;            // takes decisions that replace a tool call's input
    std::vector<AlwaysScope> allowAlwaysScopes; // the always-allow scopes it accepts
    bool canFetchDiff = false;
    bool canListPeers = false;
    bool canUpdateAddresses = false;
    bool canReceiveSessionTransfer = false;
    bool canSyncRoster = false;
    bool canSyncTranscripts = false;
    bool canPushLiveActivity = false;
    bool canPushToStartLiveActivity = false;
    bool canMintPairingCode = false;
    bool canReceiveForegroundState = false;
    bool canDelegateIntelligence = false;
    bool canReceiveSealedCredentials = false;
    bool canCreateProjects = false;
    bool canCast = false;
    bool canStreamComposer = false;
    bool canAcknowledgeDispatch = false;
    bool canSyncSettings = false;
    bool canDirectConnect = false;
    bool canBrokerAgentLogin = false; // can sign one of its agent tools in on the client's behalf
    bool canRevokeCredentials = false;
    bool canResolveProcessStall = false;
    bool canTransferOnRequest = false;
    bool canServeDaveva = false; // answers replicated-history fetches and file-lock requests

    // Every flag is always written; only the first two are required of older hosts.
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "canModifyToolInput" || key == "allowAlwaysScopes" ? FieldRule::standard
                                                                         : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(WireCapabilities, (),
                      (canModifyToolInput, allowAlwaysScopes, canFetchDiff, canListPeers, canUpdateAddresses,
                       canReceiveSessionTransfer, canSyncRoster, canSyncTranscripts, canPushLiveActivity,
                       canPushToStartLiveActivity, canMintPairingCode, canReceiveForegroundState,
                       canDelegateIntelligence, canReceiveSealedCredentials, canCreateProjects, canCast,
                       canStreamComposer, canAcknowledgeDispatch, canSyncSettings, canDirectConnect,
                       canBrokerAgentLogin, canRevokeCredentials, canResolveProcessStall,
                       canTransferOnRequest, canServeDaveva))

// The parts of a Mac host's state that some of its flags follow when it announces them.
struct MacHostCapabilityState {
    bool delegatesIntelligence = false; // the host's setting that it hands model work to clients
    bool canKeepCasts = false;          // its metadata store can keep casts
    bool directPathsEnabled = false;
    bool hasAgentLoginBroker = false; // a sign-in broker exists for at least one agent tool
};

// What a Mac host announces: it takes replaced tool input and all three always-scopes, four
// flags follow its state (casts govern two), and it offers every other service.
WireCapabilities macHostCapabilities(const MacHostCapabilityState& state);

} // namespace morvane
