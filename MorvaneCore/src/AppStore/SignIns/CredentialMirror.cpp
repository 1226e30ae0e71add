// Keeping the user's agent sign-ins and API keys in step across the mesh: what this device asks
// of a device that links to it, landing what a cloud runner was sent, mirroring a runner's
// refreshed sign-ins back, and deletions that travel to every device. The sealing, opening and
// storing is the credential provider's (a computer) and the runner vault's; these operations
// decide when and for whom, keep the bookkeeping and tell the other devices.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Cloud/CredentialProvider.h"
#include "MorvaneCore/Cloud/RunnerCredentialVault.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

// Helpers behind the SignIns operations below. Those that take a SignIns or the store read it
// directly; the handler coroutines instead carry copies to the blocking executor and come back to
// the main thread for whatever needs the store.
struct SignInsCredentialMirrorBodies {
    // Main thread: what a provider of this store is built over.
    static CredentialProviderServices services(const AppStoreState& store) {
        // Gathered before any hop, so that a job on the blocking executor works from this bundle
        // and does not read the store from another thread.
        CredentialProviderServices services;
        services.keychain = store.secrets();
        if (const std::shared_ptr<ClaudeCredentialBroker>& broker = store.claudeCredentialBroker())
            services.claudeLogins = broker->logins();
        // A pointer, not a copy: the settings object has to outlive each job that is given these
        // services.
        services.settings = &store.userDefaults();
        services.home = homeDirectory();
        services.now = store.now();
        return services;
    }

    static void progress(const SignIns& signIns, const std::string& line) {
        // A sink, when set, replaces standard output and does not add to it. Without one the line
        // is flushed at once, since output to a pipe or file is usually buffered and would show up
        // late.
        if (signIns.credentialProgressSink_) {
            signIns.credentialProgressSink_(line);
            return;
        }
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    // An ID shorter than eight characters comes back whole, since substr only throws for a start
    // past the end: "ab12cd34-9f" gives "ab12cd34", and "mac" stays "mac".
    static std::string shortID(const std::string& deviceID) { return deviceID.substr(0, 8); }

    static std::string joined(const std::vector<CredentialKind>& kinds) {
        std::vector<std::string> names;
        for (const CredentialKind& kind : kinds)
            names.push_back(kind.rawValue());
        return text::joined(names, ", ");
    }

    static Date wallClock(const AppStoreState& store) {
        const std::function<Date()>& clock = store.now();
        return clock ? clock() : Date::now();
    }

    // The fresh sign-in states go to every link while the host runs.
    static asio::awaitable<void> broadcastAuthStatuses(SignIns& signIns) {
        // Checked before gathering as well, so that the statuses are not collected when there is
        // no host to send them through.
        if (!signIns.remoteAccess_.syncHost()) co_return;
        std::vector<WireProviderAuthStatus> statuses = co_await signIns.providerAuthStatuses();
        // Read again: remote access may have stopped meanwhile.
        std::shared_ptr<SyncHost> host = signIns.remoteAccess_.syncHost();
        if (!host) co_return;
        asio::awaitable<void> broadcast = host->broadcastAgentAuthStatus(std::move(statuses));
        co_await std::move(broadcast);
    }

    // Lands the records of the kinds the runner asked for, one after the other.
    static bool landOnRunner(SignIns& signIns, const SealedCredentialEnvelope& envelope,
                             const std::string& from) {
        AppStoreState& store = signIns.state_;
        // Used without a null check: the caller must have made sure that there is a vault, as
        // receiveCredentialProvision does.
        const std::shared_ptr<RunnerCredentialVault> vault = store.runnerCredentialVault();
        // Taken once, before anything lands. Landing a record does not shrink this list, so two
        // records of one asked-for kind in the same envelope both pass the filter and are landed
        // in their order.
        const std::vector<CredentialKind> asked = vault->missingKinds();
        bool anyLanded = false;
        for (const SealedCredentialRecord& record : envelope.records) {
            // Only what this runner asked for: a device does not get to overwrite what it has.
            if (std::find(asked.begin(), asked.end(), record.kind) == asked.end()) continue;
            std::string description;
            try {
                // A record that fails to land is reported and skipped; the records after it still
                // get their turn, and the failure alone does not make the result true.
                description = vault->land(record);
            } catch (const std::exception& error) {
                progress(signIns, "morvaned: credential " + record.kind.rawValue() +
                                      " failed to land: " + error.what());
                continue;
            }
            anyLanded = true;
            // Noting the digest of what just landed makes mirrorRefreshedCredentials see the kind
            // as unchanged, so it is not sent back out as if this runner had refreshed it. With no
            // digest to note, the old entry goes, and the next digest of the kind counts as a
            // change.
            const std::optional<std::string> digest = vault->digest(record.kind);
            signIns.table_.modifyCredentialMirrorDigests([&](std::map<CredentialKind, std::string>& digests) {
                if (digest)
                    digests[record.kind] = *digest;
                else
                    digests.erase(record.kind);
            });
            progress(signIns, "morvaned: credential " + record.kind.rawValue() + " landed at " + description +
                                  " (from " + shortID(from) + ")");
            if (record.kind == CredentialKind::githubToken() && vault->adoptGitHubTokenFallback())
                progress(signIns,
                         "morvaned: adopted landed github token as the Managed Git credential (token mode)");
        }
        // True once at least one record has landed, even if others failed; the caller announces
        // new sign-in states on that alone.
        return anyLanded;
    }

    // The handlers' provider work, off the main thread.
    static std::optional<CredentialManifest> manifestFor(const std::string& deviceID,
                                                         const CredentialProviderServices& services) {
        return CredentialProvider(deviceID, services).manifest({});
    }

    // The parameters are taken by value because an asio::awaitable does not start until it is
    // awaited: a reference could be left dangling by then, while values live in the coroutine's
    // own frame.
    static asio::awaitable<std::optional<CredentialManifest>>
    manifestHandler(std::string deviceID, CredentialProviderServices services,
                    asio::any_io_executor blocking) {
        auto build = [deviceID, services] { return manifestFor(deviceID, services); };
        co_return co_await callOn(blocking, std::move(build));
    }

    static asio::awaitable<std::optional<SealedCredentialEnvelope>>
    sealHandler(std::string deviceID, CredentialProviderServices services, asio::any_io_executor blocking,
                WireCredentialNeed need) {
        auto seal = [deviceID, services, need = std::move(need)] {
            return CredentialProvider(deviceID, services).sealedEnvelope(need);
        };
        co_return co_await callOn(blocking, std::move(seal));
    }

    // Has to run on the main thread. The raw SignIns pointer is used only after the weak pointer
    // has locked, which the code takes as proof that it is still valid, and `alive` holds the
    // store until the call returns.
    static asio::awaitable<void> noteLanded(std::weak_ptr<AppStoreState> weak, SignIns* signIns,
                                            std::vector<CredentialKind> kinds) {
        if (auto alive = weak.lock()) signIns->noteCredentialUpdateLanded(kinds);
        co_return;
    }

    // The credentials land whether or not the store is still there; only the notice needs it.
    static asio::awaitable<void> landUpdateHandler(std::string deviceID, CredentialProviderServices services,
                                                   asio::any_io_executor blocking, asio::any_io_executor main,
                                                   std::weak_ptr<AppStoreState> weak, SignIns* signIns,
                                                   SealedCredentialEnvelope envelope) {
        auto land = [deviceID, services, envelope = std::move(envelope)] {
            return CredentialProvider(deviceID, services).landUpdate(envelope);
        };
        std::vector<CredentialKind> landed = co_await callOn(blocking, std::move(land));
        // Nothing landed means no notice, so the store's last error is left as it is.
        if (landed.empty()) co_return;
        // Creating the coroutine here runs none of it; its body, including the lock of the weak
        // pointer, starts on the main executor.
        asio::awaitable<void> noting = noteLanded(std::move(weak), signIns, std::move(landed));
        co_await runOn(main, std::move(noting));
    }

    static asio::awaitable<void> applyRevocation(std::weak_ptr<AppStoreState> weak, SignIns* signIns,
                                                 std::vector<CredentialTombstone> tombstones,
                                                 std::string hostID) {
        // The strong pointer stays in this frame across the wait below, so the store cannot go
        // away while the revocation is suspended. If the store is already gone, the tombstones are
        // dropped here.
        auto alive = weak.lock();
        if (!alive) co_return;
        // The host that sent the tombstones becomes the excluded device, which keeps this device's
        // own broadcast from returning them to it.
        std::optional<std::string> excluding = std::move(hostID);
        asio::awaitable<void> applying =
            signIns->applyCredentialRevocation(std::move(tombstones), std::move(excluding));
        co_await std::move(applying);
    }

    static asio::awaitable<void> landRevocationHandler(asio::any_io_executor main,
                                                       std::weak_ptr<AppStoreState> weak, SignIns* signIns,
                                                       std::vector<CredentialTombstone> tombstones,
                                                       std::string hostID) {
        asio::awaitable<void> applying =
            applyRevocation(std::move(weak), signIns, std::move(tombstones), std::move(hostID));
        co_await runOn(main, std::move(applying));
    }
};

using MirrorBodies = SignInsCredentialMirrorBodies;

// Falls back to the host's name while it has no ID, so the answer can change during a run. The
// operations below ask for it anew, but the handlers from peerCredentialHandlers keep the value of
// the moment they were built.
std::string SignIns::credentialDeviceID() const {
    if (const std::optional<std::string>& id = remoteAccess_.syncHostID()) return *id;
    return remoteAccess_.syncHostName();
}

asio::awaitable<std::optional<WireCredentialNeed>> SignIns::credentialNeed() {
    // Holds the store while this coroutine is suspended, since its members are reached through
    // `this` after a wait. The other coroutines here begin the same way for the same reason.
    auto self = state_.sharedState();
    // Having a vault is what marks this device as a runner. It names the kinds it lacks, along
    // with the key they are to be sealed to.
    if (const std::shared_ptr<RunnerCredentialVault> vault = state_.runnerCredentialVault()) {
        std::vector<std::uint8_t> key = vault->sealingPublicKey();
        // Without a public key nothing could be sealed for this device, so there is no need to
        // state, even if kinds are missing.
        if (key.empty()) co_return std::nullopt;
        co_return WireCredentialNeed{vault->missingKinds(), std::move(key)};
    }
    // The device ID and services are read while the closure is being made, on the calling thread;
    // only the key lookup runs on the blocking executor.
    auto read = [deviceID = credentialDeviceID(), services = MirrorBodies::services(state_)] {
        return CredentialProvider(deviceID, services).sealingPublicKey();
    };
    std::vector<std::uint8_t> key = co_await callOn(state_.blockingExecutor(), std::move(read));
    if (key.empty()) co_return std::nullopt;
    // A computer asks for nothing: credentials flow from computers to runners.
    co_return WireCredentialNeed{{}, std::move(key)};
}

asio::awaitable<void> SignIns::receiveCredentialProvision(SealedCredentialEnvelope envelope,
                                                          std::string from) {
    auto self = state_.sharedState();
    // A computer's need names no kinds, so anything a device sends it this way is unasked for,
    // and would overwrite the user's own sign-ins and keys: it is not landed.
    if (!state_.runnerCredentialVault()) co_return;
    // Landing has no wait in it, so the references into this frame stay valid throughout. The
    // statuses go out only if something landed.
    if (MirrorBodies::landOnRunner(*this, envelope, from))
        co_await MirrorBodies::broadcastAuthStatuses(*this);
}

asio::awaitable<void> SignIns::receiveCredentialManifest(CredentialManifest manifest, std::string from) {
    auto self = state_.sharedState();
    // Only a runner keeps the sender's key and leases: the key to seal mirrored credentials to
    // that device, the leases to work out who refreshes a kind. Tombstones are handled on either
    // sort of device.
    if (state_.runnerCredentialVault()) {
        // Copies the two fields it needs, leaving the manifest whole for its tombstones to be
        // moved out further down.
        app_store::DeviceCredentialRecord record{manifest.sealingPublicKey, manifest.leases};
        table_.modifyDeviceCredentialManifests(
            [&](std::map<std::string, app_store::DeviceCredentialRecord>& records) {
                // The latest manifest replaces the sender's whole record, so a lease that it no
                // longer lists is forgotten.
                records[from] = std::move(record);
            });
    }
    if (manifest.tombstones.empty()) co_return;
    // The sender is left out of the onward broadcast, as these tombstones came from it.
    std::optional<std::string> excluding = from;
    asio::awaitable<void> applying =
        applyCredentialRevocation(std::move(manifest.tombstones), std::move(excluding));
    co_await std::move(applying);
}

// Folds the recorded leases of one kind into a single winner. With leases A and B on two devices,
// the first step merges nothing with A, the second merges that result with B, and `now` is passed
// to both. Nullopt means that no recorded device listed a lease for the kind.
std::optional<std::string> SignIns::credentialRefreshHolder(const CredentialKind& kind, Date now) const {
    std::optional<CredentialRefreshLease> elected;
    for (const auto& [deviceID, record] : table_.deviceCredentialManifests())
        for (const CredentialRefreshLease& lease : record.leases)
            if (lease.kind == kind) elected = CredentialRefreshLease::merged(elected, lease, now);
    if (!elected) return std::nullopt;
    return elected->holderDeviceID;
}

// Sends the kinds whose digest differs from the last one noted to the connected devices. Digests
// are noted per kind, not per device, so one digest makes for one round of pushes, to the devices
// connected at that moment. Does nothing without both a vault and a running host.
asio::awaitable<void> SignIns::mirrorRefreshedCredentials() {
    auto self = state_.sharedState();
    std::shared_ptr<RunnerCredentialVault> vault = state_.runnerCredentialVault();
    if (!vault || !remoteAccess_.syncHost()) co_return;
    std::vector<CredentialKind> changed;
    // A working copy: the table itself is written only if something changed.
    std::map<CredentialKind, std::string> digests = table_.credentialMirrorDigests();
    for (const CredentialKind& kind : RunnerCredentialVault::mirrorableKinds()) {
        const std::optional<std::string> digest = vault->digest(kind);
        if (!digest) continue;
        // If the noted digest is "a1" and the vault now gives "b2", the kind is listed as changed
        // and "b2" is noted; a later pass that still finds "b2" skips it.
        if (auto found = digests.find(kind); found != digests.end() && found->second == *digest) continue;
        changed.push_back(kind);
        digests[kind] = *digest;
    }
    if (changed.empty()) co_return;
    // Before the first wait, so that a second call meanwhile finds nothing changed.
    table_.setCredentialMirrorDigests(std::move(digests));

    // There is no wait between the check at the top and this read, so the host is still there.
    std::shared_ptr<SyncHost> host = remoteAccess_.syncHost();
    asio::awaitable<std::set<std::string>> listing = host->connectedDeviceIDs();
    // A snapshot owned by this frame, so the loop's reference stays valid through the waits even
    // as devices come and go.
    const std::set<std::string> connected = co_await std::move(listing);
    for (const std::string& deviceID : connected) {
        // The key is copied out instead of keeping the iterator, since the table may change during
        // a push. A device that has sent no manifest has no key here and is passed over.
        std::optional<std::vector<std::uint8_t>> key;
        if (auto found = table_.deviceCredentialManifests().find(deviceID);
            found != table_.deviceCredentialManifests().end())
            key = found->second.sealingKey;
        if (!key) continue;
        // Read again for each device, because the push for the previous one waited and either may
        // have gone meanwhile; the remaining devices are then given up.
        vault = state_.runnerCredentialVault();
        host = remoteAccess_.syncHost();
        if (!vault || !host) co_return;
        // Sealed anew for each device, to that device's own key. Where no envelope results, only
        // this device is skipped.
        std::optional<SealedCredentialEnvelope> envelope = vault->mirrorBackEnvelope(changed, *key);
        if (!envelope) continue;
        std::string target = deviceID;
        asio::awaitable<bool> pushing = host->pushCredentialUpdate(std::move(target), std::move(*envelope));
        const bool sent = co_await std::move(pushing);
        // Said only of an update that went out: a link below approve scope, or one whose channel is
        // not open, gets nothing, and the log must not claim otherwise.
        if (sent)
            MirrorBodies::progress(*this, "morvaned: mirrored " + MirrorBodies::joined(changed) +
                                              " \u2192 device " + MirrorBodies::shortID(deviceID));
    }
}

asio::awaitable<std::vector<CredentialKind>> SignIns::credentialKindsSharedWithRunners() {
    auto self = state_.sharedState();
    // The host's ID is copied here, and the slower lookup of a stored identity is left to the
    // blocking executor.
    auto read = [hostID = remoteAccess_.syncHostID(), services = MirrorBodies::services(state_)] {
        std::string deviceID;
        if (hostID) {
            // The running host's ID comes first, then the identity in the keychain, which is
            // created if there is none yet. With neither, the ID stays empty and the kinds are
            // still listed.
            deviceID = *hostID;
        } else if (services.keychain) {
            try {
                deviceID = HostIdentityStore(services.keychain).loadOrCreate().hostID();
            } catch (const std::exception&) {
                // Without an identity the kinds are still this computer's; only their provenance
                // is unnamed, and nothing here sends it.
            }
        }
        std::vector<CredentialKind> kinds;
        for (const CredentialRecordDescriptor& record :
             CredentialProvider(deviceID, services).manifest({}).records)
            kinds.push_back(record.kind);
        return kinds;
    };
    co_return co_await callOn(state_.blockingExecutor(), std::move(read));
}

// Call on the main thread, as noteLanded does. A landed update clears the store's last error,
// whatever that error was about.
void SignIns::noteCredentialUpdateLanded(const std::vector<CredentialKind>& kinds) {
    state_.setLastError(std::nullopt);
    MirrorBodies::progress(*this,
                           "morvane: credential update landed from runner: " + MirrorBodies::joined(kinds));
}

asio::awaitable<void> SignIns::mergeRunnerPoolCredential(WireRunnerPoolCredential credential) {
    auto self = state_.sharedState();
    // The credential is copied into the job, not moved, because the original is still needed for
    // the pool client afterwards.
    auto merge = [secrets = state_.secrets(), credential] {
        const RunnerPoolCredentialStore store(secrets);
        const std::optional<RunnerPoolCredential> stored = store.load();
        // Only a strictly newer credential replaces the stored one. With 100 stored, an incoming
        // 100 is turned away and 101 is saved, so receiving the same credential twice does not
        // disturb the client again. With nothing stored, any credential is saved.
        if (stored && !(credential.updatedAt > stored->updatedAt)) return false;
        store.save(credential);
        return true;
    };
    const bool kept = co_await callOn(state_.blockingExecutor(), std::move(merge));
    if (!kept) co_return;
    // Told only after the save succeeded, and looked up after the wait, so that it is the pool
    // client of this moment.
    if (std::shared_ptr<RunnerPoolClient> client = runners_.runnerPool()) {
        asio::awaitable<void> adopting = client->adopt(std::move(credential));
        co_await std::move(adopting);
    }
}

// The common path for deletions, whether from a manifest, a linked device or the user on this one.
// It applies the tombstones, keeps those that were new here, and passes only these on. In a ring
// A, B, C, a deletion made at A comes back to A as already known and stops there.
asio::awaitable<void> SignIns::applyCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                         std::optional<std::string> excludingDevice) {
    auto self = state_.sharedState();
    // The job owns all it uses, including a share of the vault, and does not touch `this` from the
    // blocking executor.
    auto apply = [deviceID = credentialDeviceID(), services = MirrorBodies::services(state_),
                  vault = state_.runnerCredentialVault(), tombstones = std::move(tombstones)] {
        std::vector<CredentialTombstone> fresh =
            CredentialProvider(deviceID, services).applyTombstones(tombstones);
        // Only new tombstones clear the vault, so one that arrives a second time does not remove a
        // credential that has landed since.
        if (vault)
            for (const CredentialTombstone& tombstone : fresh)
                vault->remove(tombstone.kind);
        return fresh;
    };
    std::vector<CredentialTombstone> fresh = co_await callOn(state_.blockingExecutor(), std::move(apply));
    // Nothing new here: the tombstones' travel through the mesh ends at this device.
    if (fresh.empty()) co_return;

    std::vector<CredentialKind> kinds;
    for (const CredentialTombstone& tombstone : fresh)
        kinds.push_back(tombstone.kind);
    // With its digest forgotten, a kind that turns up again in the vault counts as changed, even
    // if its content is the same as before.
    table_.modifyCredentialMirrorDigests([&](std::map<CredentialKind, std::string>& digests) {
        for (const CredentialKind& kind : kinds)
            digests.erase(kind);
    });
    MirrorBodies::progress(*this, "morvane: credential deleted mesh-wide: " + MirrorBodies::joined(kinds));

    if (std::shared_ptr<SyncHost> host = remoteAccess_.syncHost()) {
        // A copy, since the same list is needed again for the peer client below.
        std::vector<CredentialTombstone> passing = fresh;
        std::optional<std::string> excluding = excludingDevice;
        asio::awaitable<void> broadcast =
            host->broadcastCredentialRevocation(std::move(passing), std::move(excluding));
        co_await std::move(broadcast);
    }
    // This covers the link that this device opened itself, where the host above covers those
    // opened to it. The cast gives null both for no client and for a client of another type, and
    // the push is then skipped. It takes no excluded device.
    if (auto client = std::dynamic_pointer_cast<MeshPeerClient>(state_.peerClient())) {
        std::vector<CredentialTombstone> passing = fresh;
        asio::awaitable<void> push = client->pushCredentialRevocation(std::move(passing));
        co_await std::move(push);
    }
    // Last, once the copies are gone, so that the states gathered reflect the deletion.
    co_await MirrorBodies::broadcastAuthStatuses(*this);
}

asio::awaitable<void> SignIns::receiveCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                           std::string from) {
    auto self = state_.sharedState();
    // The sender becomes the excluded device, so that the broadcast does not echo the tombstones
    // to it.
    std::optional<std::string> excluding = std::move(from);
    asio::awaitable<void> applying = applyCredentialRevocation(std::move(tombstones), std::move(excluding));
    co_await std::move(applying);
}

asio::awaitable<std::vector<CredentialTombstone>> SignIns::credentialTombstones() {
    auto self = state_.sharedState();
    // The job holds only a pointer to the settings, which has to stay valid until the read is
    // done; `self` keeps the store for that time.
    auto read = [settings = &state_.userDefaults()] { return CredentialTombstoneStore(*settings).all(); };
    co_return co_await callOn(state_.blockingExecutor(), std::move(read));
}

// Builds the callbacks for a link to another device. All that they need from the store is read
// now, so calling one later does not reach into the store from whatever thread the call comes on.
SignIns::PeerCredentialHandlers SignIns::peerCredentialHandlers() {
    using Weak = std::weak_ptr<AppStoreState>;
    PeerCredentialHandlers handlers;
    const std::string deviceID = credentialDeviceID();
    const CredentialProviderServices services = MirrorBodies::services(state_);
    const asio::any_io_executor blocking = state_.blockingExecutor();
    const asio::any_io_executor main = state_.mainExecutor()->asioExecutor();
    // Weak, so that holding the handlers does not keep the store alive.
    const Weak weak = state_.weakState();
    // Not to be used before `weak` has locked; noteLanded and applyRevocation both do that first,
    // on the main thread.
    SignIns* const self = this;
    // Each handler only copies what it holds into a coroutine of its own, which therefore does
    // not depend on the handler outliving the call.
    handlers.manifest = [deviceID, services, blocking] {
        return MirrorBodies::manifestHandler(deviceID, services, blocking);
    };
    handlers.seal = [deviceID, services, blocking](WireCredentialNeed need) {
        return MirrorBodies::sealHandler(deviceID, services, blocking, std::move(need));
    };
    handlers.landUpdate = [deviceID, services, blocking, main, weak,
                           self](SealedCredentialEnvelope envelope) {
        return MirrorBodies::landUpdateHandler(deviceID, services, blocking, main, weak, self,
                                               std::move(envelope));
    };
    // Carries no services: the revocation runs as a SignIns operation on the main thread, which
    // gathers its own there.
    handlers.landRevocation = [main, weak, self](std::vector<CredentialTombstone> tombstones,
                                                 std::string hostID) {
        return MirrorBodies::landRevocationHandler(main, weak, self, std::move(tombstones),
                                                   std::move(hostID));
    };
    return handlers;
}

} // namespace morvane
