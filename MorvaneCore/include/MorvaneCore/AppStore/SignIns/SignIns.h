#pragma once

// The agents' sign-ins and the credentials the store keeps in step across the mesh: the Claude and
// Codex browser sign-ins, the sign-ins a paired device runs on this computer, what this device asks
// of and lands from the devices that link to it, a runner's refreshed sign-ins mirrored back, and
// deletions that travel to every device. What it writes is its own table (`SignInsState`: the
// sign-in flags, the devices' credential manifests, the mirror digests), read through it; beside
// it, the mesh's revocation service and where its progress lines go. Main thread, as the store is.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/SignIns/SignInsState.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"

namespace morvane {

class AppStoreState;
class MeshCredentialRevocation;
class OpenChat;
class RemoteAccess;
class Runners;
struct HostMsg;

class SignIns {
public:
    // `state`, `openChat` (where a sign-in's progress is noted) and `runners` (whose runner pool
    // adopts a mirrored credential) and `remoteAccess` (the sync host and the paired devices
    // credentials go to) outlive the sign-ins: the store owns them all. `meshRevocation` may be
    // null.
    SignIns(AppStoreState& state, OpenChat& openChat, const Runners& runners,
            const RemoteAccess& remoteAccess, std::shared_ptr<MeshCredentialRevocation> meshRevocation);
    ~SignIns();
    SignIns(const SignIns&) = delete;
    SignIns& operator=(const SignIns&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/SignIns/SignInsProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    SignInsState& stateForTesting() { return table_; }

    // Signs an agent tool in through its broker's browser sign-in, telling the open chat what
    // happens. At most one sign-in per tool runs at a time: a second request while one runs is
    // dropped without a word. A missing broker or a failed sign-in is shown in `lastError`.
    boost::asio::awaitable<void> loginClaude();
    boost::asio::awaitable<void> loginCodex();
    // `claudeCode` signs Claude in, `codex` and `codexExec` Codex; any other tool has no sign-in.
    boost::asio::awaitable<void> login(BackendID backend);

    // A paired device signs one of this computer's agent tools in: the sign-in runs in a task of
    // its own, which tells the device everything through `send`, so this returns before anything
    // has been sent. A success is noted in the open chat and the fresh sign-in states go to every
    // link. Main thread; never raises.
    boost::asio::awaitable<void> beginAgentLogin(WireAgentLoginBegin begin, std::string from,
                                                 std::function<boost::asio::awaitable<void>(HostMsg)> send);
    // The device's code for its waiting sign-in, and its cancel; a request that waits for
    // nothing is left alone. Main thread; never raise.
    boost::asio::awaitable<void> deliverAgentLoginCallback(WireAgentLoginCallback callback);
    boost::asio::awaitable<void> cancelAgentLogin(std::string requestID);
    // The sign-in state of every agent tool on this computer, in probe order, for the devices
    // that connect. Main thread; never raises.
    boost::asio::awaitable<std::vector<WireProviderAuthStatus>> providerAuthStatuses();

    // This device's name in the credential exchange: the sync host's id while remote access
    // runs, else the host name.
    std::string credentialDeviceID() const;
    // What this device asks of a device that links to it: a computer only its sealing key (no
    // kinds: it is never sent credentials this way), a cloud runner the kinds its vault lacks.
    // None without a usable sealing key.
    boost::asio::awaitable<std::optional<WireCredentialNeed>> credentialNeed();
    // Credentials a linked device sealed for this device. Only the kinds this device asked for
    // are landed, so a computer lands none.
    boost::asio::awaitable<void> receiveCredentialProvision(SealedCredentialEnvelope envelope,
                                                            std::string from);
    // A linked device's report: a runner keeps its sealing key and leases; its tombstones (the
    // host passes them from control-scope devices only) are applied on both roles.
    boost::asio::awaitable<void> receiveCredentialManifest(CredentialManifest manifest, std::string from);
    // The device elected to refresh the shared sign-in `kind` at `now`, by the reported leases.
    std::optional<std::string> credentialRefreshHolder(const CredentialKind& kind, Date now) const;
    // On a runner: sends the sign-ins whose landed files changed since they were last landed or
    // mirrored to every linked device that reported a sealing key.
    boost::asio::awaitable<void> mirrorRefreshedCredentials();
    // The kinds this computer holds and would seal for a runner that asks for them.
    boost::asio::awaitable<std::vector<CredentialKind>> credentialKindsSharedWithRunners();
    // A runner's refreshed sign-in landed here through the peer client.
    void noteCredentialUpdateLanded(const std::vector<CredentialKind>& kinds);
    // Keeps the offered runner pool credential when it is strictly newer than the stored one.
    boost::asio::awaitable<void> mergeRunnerPoolCredential(WireRunnerPoolCredential credential);
    // Applies mesh-wide deletions here and passes the ones new to this device on to every other
    // link but `excludingDevice`'s. Ends a tombstone's travel where nothing was new.
    boost::asio::awaitable<void> applyCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                           std::optional<std::string> excludingDevice);
    boost::asio::awaitable<void> receiveCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                             std::string from);
    // Every deletion recorded on this device.
    boost::asio::awaitable<std::vector<CredentialTombstone>> credentialTombstones();
    // The peer client's four credential handlers: the manifest for a host, the answer to a
    // host's need, a host's update landed, a host's revocation applied. The first three build a
    // fresh credential provider per call and do its work on the blocking executor; they hold the
    // store only weakly, for the notice after an update landed.
    struct PeerCredentialHandlers {
        std::function<boost::asio::awaitable<std::optional<CredentialManifest>>()> manifest;
        std::function<boost::asio::awaitable<std::optional<SealedCredentialEnvelope>>(WireCredentialNeed)>
            seal;
        std::function<boost::asio::awaitable<void>(SealedCredentialEnvelope)> landUpdate;
        std::function<boost::asio::awaitable<void>(std::vector<CredentialTombstone>, std::string)>
            landRevocation;
    };
    PeerCredentialHandlers peerCredentialHandlers();

    // Main thread. Whether deleting a credential reaches other devices: the mesh reports peers.
    bool credentialRevocationReachesPeers() const;
    // Deletes this computer's copy of the credential `kind` (a control API key, the Claude sign-in,
    // the Codex login file) and, when the mesh has peers, has it send the tombstone that makes
    // every other device drop its copy too. Does not fail towards the caller.
    boost::asio::awaitable<void> revokeCredentialMeshWide(CredentialKind kind);
    // This Mac's copy alone; a kind this computer keeps no copy of changes nothing.
    boost::asio::awaitable<void> deleteLocalCredential(CredentialKind kind);

private:
    friend struct SignInsAgentLoginBodies;
    friend struct SignInsRemoteAgentLoginBodies;
    friend struct SignInsCredentialMirrorBodies;
    // The mirror tests listen to the progress lines through it.
    friend struct SignInsTestAccess;

    // The note in the open chat and the broadcast of the sign-in states after a device signed a
    // provider in.
    boost::asio::awaitable<void> remoteAgentLoginSucceeded(AgentLoginProvider provider, std::string from);

    AppStoreState& state_;
    std::shared_ptr<MeshCredentialRevocation> meshCredentialRevocation_;
    OpenChat& openChat_;
    const Runners& runners_;
    const RemoteAccess& remoteAccess_;
    SignInsState table_;
    // Where the exchange's progress lines go; standard output when empty (tests listen here).
    std::function<void(const std::string&)> credentialProgressSink_;
};

} // namespace morvane
