#pragma once

// The services the central store holds, by declaration only: the store keeps them behind
// shared pointers, so their headers (and their owners' dependencies) stay out of every file
// that includes the store. Where a service's owner has not built it yet, StoreServices.h gives
// the store what it constructs of it.

#include <functional>
#include <memory>

namespace morvane {

struct Session;

// Records and metadata store, worktrees, agent contract, command oversight.
class SessionMetadataStore;
class WorktreeManaging;
class AgentBackend;
class ConflictCoordinator;

// Session controller and transcripts.
class SessionController;
class SessionUIProjector;
class TranscriptMirrorStore;
class TranscriptSyncCoordinator;

// Linux containers, macOS guests, credentials.
class ContainerManager;
class MacVMManager;
class ClaudeCredentialBroker;
class CodexCredentialBroker;
class AgentLoginCoordinator;
class MoveLog;

// Daveva, trunk and merge queue, orchestration.
class DavevaService;
class DavevaLockManager;
class MergeQueue;
class SkerrowTrunk;
class SkerrowReleaseGovernor;
class SkerrowIntegration;
class SkerrowPromotion;
class OrchestraWorkerCoordinator;

// Dashboard, subscription usage and provider status.
class DashboardService;
class ProviderStatusService;

// Intelligence.
class IntelligenceProviding;
class HeuristicIntelligence;
class MeshIntelligenceQueue;

// Mesh: sync host, transports, peers, transfers, cloud runners, logs.
class SyncHost;
class SyncListener;
class LANListener;
class TailnetListener;
class RelayListener;
class LANBrowser;
class MeshPathMonitor;
class RelayAccess;
class PeerClient;
class PairedDeviceStore;
class SessionTransferImporter;
class RunnerPoolClient;
class RunnerCredentialVault;
class SpanfieldSessionMirrorStore;
class SpanfieldRebalancer;
class MeshDiagnosticsLog;
class TolmEventLog;
class HostShellEventListener;
// The feeding end of the sync host's broadcast stream.
class HostBroadcastContinuation;

// Makes the agent backend of a chat.
using BackendFactory = std::function<std::shared_ptr<AgentBackend>(const Session&)>;

} // namespace morvane
