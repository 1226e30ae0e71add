#pragma once

// Value types that the central store holds and that the subsystems owning them have not built
// yet. Each carries only the cases and fields the store's state needs today; its owner grows
// it (and may move it to its own file) without touching the store. All are plain values with
// field-by-field equality, which the store's comparing writes rely on.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Commands/CommandInterceptorEvent.h"
#include "MorvaneCore/Commands/ConflictMatch.h"
#include "MorvaneCore/Commands/GitInterceptorEvent.h"
#include "MorvaneCore/Commands/HostCommandConflicts.h"
#include "MorvaneCore/Containers/ContainerDownloadProgress.h"
#include "MorvaneCore/Containers/ImageUpdateStatus.h"
#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneCore/Guests/MacVMResourceSample.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneCore/Trunk/ShipStatus.h"
#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DeviceScope.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "MorvaneProtocol/WireModelCatalog.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

// --- Processes and command oversight ---

// A question about overlapping work, waiting for the user.
struct ConflictPrompt {
    std::string id;
    SessionID sessionID;
    std::optional<ProjectID> projectID;
    std::string sessionTitle;
    std::string task;
    std::vector<ConflictMatch> matches;
};
BOOST_DESCRIBE_STRUCT(ConflictPrompt, (), (id, sessionID, projectID, sessionTitle, task, matches))

// The user's answer to a question about overlapping work.
MORVANE_ENUM(ConflictChoice, defer, cancel, proceed, waitForAccess)

// `RunningHostCommand` and `QueuedHostCommand` are in Commands/HostCommandConflicts.h.

// --- Credentials, sign-in and providers ---

// `StatusProvider`, `StatusFeed` and `SubscriptionUsage` are in Credentials/StatusFeed.h and
// Credentials/SubscriptionUsage.h.

// The offered switch away from a model whose provider has an incident.
struct ModelFailover {
    std::string original;
    std::string alternative;
};
BOOST_DESCRIBE_STRUCT(ModelFailover, (), (original, alternative))

// --- On-device intelligence ---

MORVANE_ENUM(ToolSummaryScope, bashOnly, all)

// --- Mesh: wire messages, identity, peers ---

// `PeerKind` is in MorvaneProtocol/PeerKind.h.
// `CredentialKind` and `CredentialRefreshLease` are in MorvaneProtocol/CredentialManifest.h.

// `SyncTransportHint` is in MorvaneProtocol/SyncTransportHint.h.
// `ComposerTypingState` and `RunnerPresence` are in MorvaneProtocol/MeshMessage.h.
// `MeshRosterPush` is in MorvaneProtocol/MeshRoster.h.
// `IntelligenceWorkerProfile` is in MorvaneProtocol/WireIntelligence.h.
// `WireProjectCreated` is in MorvaneProtocol/RunnerPoolAndProjectCreation.h.
// `WireChatStarted` is in MorvaneProtocol/StartChatRequest.h.
// `ProjectDescriptor` is in MorvaneProtocol/ProjectDescriptor.h.
// `PairedDevice` is in Mesh/PairedDevice.h.
// A pairing request from another computer, waiting for the user's answer. Identified by `deviceID`.
struct MacPairRequest {
    std::string deviceID; // the Mac that asks to pair
    std::string label;    // its name as it presented itself
    // The fingerprint of the key it proved in the handshake: a name is only what it claims,
    // the fingerprint is what the user can compare with the asking computer's own.
    std::string keyFingerprint;
    const std::string& id() const { return deviceID; }
};
BOOST_DESCRIBE_STRUCT(MacPairRequest, (), (deviceID, label, keyFingerprint))
// A chat moved here from another computer, waiting to be opened or discarded. Identified by
// `transferID`.
struct ArrivedTransferPrompt {
    std::string transferID; // the inbound transfer
    std::string title;
    std::string sourceDeviceID; // the Mac it came from
    const std::string& id() const { return transferID; }
};
BOOST_DESCRIBE_STRUCT(ArrivedTransferPrompt, (), (transferID, title, sourceDeviceID))

// One paired Mac as the peer client sees it (the client's `PeerClient::PeerPresence`).
struct PeerPresence {
    std::string deviceID;
    bool connected = false;
    std::vector<wire::SessionSummary> sessions;
    std::optional<DashboardSnapshot> dashboard; // the Mac's last dashboard broadcast, if any
    std::string label;                          // the Mac's name as it presents itself; may be empty
    PeerKind kind = PeerKind::mac();
    std::optional<SyncTransportHint> transport; // the link's connection method while connected
    std::optional<DeviceScope> grantedScope;    // what the host grants this computer
    std::vector<PeerSummary> remotePeers;       // the devices the host reports
    bool canReceiveSessionTransfer = false;
    bool canAcknowledgeDispatch = false;
    bool canTransferOnRequest = false;
    std::optional<std::string> lastError; // why the last link attempt failed
};
BOOST_DESCRIBE_STRUCT(PeerPresence, (),
                      (deviceID, connected, sessions, dashboard, label, kind, transport, grantedScope,
                       remotePeers, canReceiveSessionTransfer, canAcknowledgeDispatch, canTransferOnRequest,
                       lastError))

} // namespace morvane
