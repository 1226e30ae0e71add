// Which computer decides a project's file locks: the one that wrote the newest entry of the
// project's lock ledger, as far as this computer's copy of the ledger tells.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/Text.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// What a computer writes as the owner before it has a mesh identity. Nobody can be asked under
// that name; only the computer itself can have written it while it had none, so its entries are
// decided where they are read.
constexpr std::string_view unnamedOwner = "local";

// How often, and how far apart, the computers on a live link are asked whether they hold a take
// of the lock authority: at most about 10 s (and the time their answers take).
constexpr int confirmationRounds = 40;
constexpr std::uint64_t confirmationPauseNanos = 250'000'000;

} // namespace

asio::awaitable<std::optional<std::string>> FileLocks::remoteLockAuthority(std::string projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaShardStore> store = daveva ? daveva->store() : nullptr;
    if (!store) co_return std::nullopt;
    std::optional<DavevaManifest> newest;
    try {
        const DavevaShardStore::HeadsTable heads = co_await store->heads(projectUUID);
        const auto head = heads.find(DavevaLockLedger::streamKey(projectUUID));
        if (head == heads.end()) co_return std::nullopt;
        newest = co_await store->manifest(projectUUID, head->second.manifestID);
    } catch (const std::exception& error) {
        // A ledger this computer cannot read names nobody it could ask either.
        logNotice(LogCategory::locks,
                  "LOCKTRACE authority unreadable project=" + projectUUID + " error=" + error.what());
        co_return std::nullopt;
    }
    if (!newest || newest->ownerDeviceID.empty() || newest->ownerDeviceID == unnamedOwner)
        co_return std::nullopt;
    const std::optional<std::string>& self = remoteAccess_.syncHostID();
    if (self && *self == newest->ownerDeviceID) co_return std::nullopt;
    co_return std::move(newest->ownerDeviceID);
}

asio::awaitable<std::optional<std::string>> FileLocks::decidingLockAuthority(std::string projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Decided here until a computer that holds its ledger removed this one: the ledger here still
    // names this computer, though the computers that removed it may have taken over since. Nothing
    // is decided here until their entries have replaced it, and the chats wait as for the computer
    // that told this one. A project nobody else holds stays this computer's, removed or not.
    if (const std::optional<std::string> gaveTo = givenUpAuthority(projectUUID)) {
        std::optional<std::string> now = co_await remoteLockAuthority(projectUUID);
        if (!now) co_return gaveTo;
        noteAuthorityGivenUp(projectUUID, std::nullopt);
        co_return now;
    }
    // A take still being confirmed decides nothing yet: the chat waits as for the authority it
    // replaces, and asks again.
    if (const auto confirming = lockAuthorityConfirming_.find(projectUUID);
        confirming != lockAuthorityConfirming_.end())
        co_return confirming->second;
    // A take made here earlier, in this run or the one before, that a computer still following
    // the old authority has not confirmed: it is asked again before anything is decided here.
    if (const std::optional<std::string> replaced = unconfirmedTake(projectUUID)) {
        lockAuthorityConfirming_[projectUUID] = *replaced;
        const TakeConfirmation confirmation = co_await confirmLockAuthorityTake(projectUUID);
        lockAuthorityConfirming_.erase(projectUUID);
        if (confirmation == TakeConfirmation::confirmed) {
            noteTakeSettled(projectUUID);
            co_await carryOverLockAuthority(projectUUID);
            co_return std::nullopt;
        }
        if (confirmation == TakeConfirmation::unconfirmed) co_return replaced;
        noteTakeSettled(projectUUID);
        std::optional<std::string> winner = co_await remoteLockAuthority(projectUUID);
        if (!winner) lockAuthorityYielded_[projectUUID] = *replaced;
        co_return winner ? winner : replaced;
    }
    std::optional<std::string> authority = co_await remoteLockAuthority(projectUUID);
    // A take that lost to a head not taken in here yet: the chat waits as for the authority it
    // replaced, and asks again, until the winner's head names the winner.
    if (const auto yielded = lockAuthorityYielded_.find(projectUUID);
        yielded != lockAuthorityYielded_.end()) {
        if (!authority) co_return yielded->second;
        lockAuthorityYielded_.erase(yielded);
    }
    if (!authority || !lockAuthorityUnpaired(*authority)) co_return authority;
    // Removed here while it may still be deciding where it is, out of reach: its chats may be
    // editing what it granted them, and it may grant more. Nothing is taken over until it has
    // said, in answer to being told of its removal, that it decides nothing any more.
    if (!removedAuthorityTold(*authority)) co_return authority;
    lockAuthorityConfirming_[projectUUID] = *authority;
    const bool taken = co_await takeLockAuthority(projectUUID);
    lockAuthorityConfirming_.erase(projectUUID);
    if (taken) co_return std::nullopt;
    if (unconfirmedTake(projectUUID)) co_return authority;
    // Another computer that took over first is asked at once; while its head has not replaced
    // the take here, the take names this computer still, and nothing may be decided here.
    std::optional<std::string> winner = co_await remoteLockAuthority(projectUUID);
    if (!winner) lockAuthorityYielded_[projectUUID] = *authority;
    if (winner && *winner != *authority) co_return winner;
    co_return authority;
}

bool FileLocks::lockAuthorityUnpaired(const std::string& authority) const {
    // Without the paired devices (remote access never started) nothing tells a removal from a
    // computer that is only out of reach.
    const std::shared_ptr<PairedDeviceStore> paired = remoteAccess_.syncPairedStore();
    if (!paired) return false;
    return paired->isTombstoned(authority) && !paired->device(authority);
}

asio::awaitable<bool> FileLocks::takeLockAuthority(std::string projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const std::optional<DavevaService::ProjectInput> project = projectInput(projectUUID);
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!project || !daveva) co_return false;
    const std::optional<std::string> replaced = co_await remoteLockAuthority(projectUUID);
    const std::optional<DavevaHead> taken = co_await daveva->takeLockAuthority(*project);
    if (!taken) co_return false;
    // Kept before anything is asked: a take left unconfirmed by a restart is confirmed at the next
    // start before this computer decides on it, though its head names this computer.
    noteTakeUnconfirmed(projectUUID, replaced.value_or(std::string()));
    const TakeConfirmation confirmation = co_await confirmLockAuthorityTake(projectUUID);
    if (confirmation == TakeConfirmation::unconfirmed) co_return false;
    noteTakeSettled(projectUUID);
    if (confirmation == TakeConfirmation::lost) co_return false;
    co_await carryOverLockAuthority(projectUUID);
    co_return true;
}

asio::awaitable<FileLocks::TakeConfirmation> FileLocks::confirmLockAuthorityTake(std::string projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!daveva) co_return TakeConfirmation::unconfirmed;
    std::optional<DavevaHead> taken;
    if (std::shared_ptr<DavevaShardStore> store = daveva->store()) {
        try {
            const DavevaShardStore::HeadsTable local = co_await store->heads(projectUUID);
            if (const auto head = local.find(DavevaLockLedger::streamKey(projectUUID)); head != local.end())
                taken = head->second;
        } catch (const std::exception&) {
            logDroppedError(LogCategory::locks,
                            "LOCKTRACE lock heads unreadable before a take's confirmation");
        }
    }
    if (!taken) co_return TakeConfirmation::unconfirmed;

    // The take is confirmed over the mesh before anything is decided here. Every computer on a
    // live link that serves Copies and holds the project's ledger is asked for the project's lock
    // heads, round after round, until each holds this very take (it took it in, and so will not
    // take over itself) or one holds a head ahead of it: another computer's take at the same time
    // with the greater head, or a later one. That head then replaces the take here, as it does
    // everywhere, and this computer asks the winner like every other; until it has, its chats
    // wait. Of two takes at once only one is confirmed: a computer holds the other's only once its
    // own lost. A computer that still holds the old head at the end of the rounds (it cannot open
    // the take yet, or has not fetched it) leaves the take unconfirmed: nothing is decided here,
    // and the next request asks again. A computer that was never one of the ledger's holders
    // cannot follow the old authority, and is not waited for.
    std::vector<std::string> peers;
    if (std::shared_ptr<PeerClient> peer = state_.peerClient()) {
        const std::map<std::string, std::shared_ptr<SyncClient>> live = co_await peer->liveClients();
        const std::map<std::string, WireCapabilities> serving = co_await peer->peerCapabilities();
        for (const auto& [deviceID, client] : live) {
            const auto capabilities = serving.find(deviceID);
            if (capabilities != serving.end() && capabilities->second.canServeDaveva &&
                !lockAuthorityUnpaired(deviceID))
                peers.push_back(deviceID);
        }
    }
    std::shared_ptr<MonotonicClock> clock = state_.sharedMonotonicClock();
    const DavevaStreamKey ledgerKey = DavevaLockLedger::streamKey(projectUUID);
    bool behind = false;
    bool unconfirmed = false;
    for (int round = 0; !peers.empty(); ++round) {
        co_await daveva->reconcile(peers, projectUUID);
        if (std::optional<std::string> winner = co_await remoteLockAuthority(projectUUID)) {
            logNotice(LogCategory::locks,
                      "LOCKTRACE lost the lock authority take project=" + projectUUID + " to=" + *winner);
            co_return TakeConfirmation::lost;
        }
        // The head here names this computer still, and may have moved past the take: a chat of
        // another computer that lost its own take to this one may have been granted here since.
        DavevaHead own = *taken;
        if (std::shared_ptr<DavevaShardStore> store = daveva->store()) {
            try {
                const DavevaShardStore::HeadsTable local = co_await store->heads(projectUUID);
                if (const auto head = local.find(DavevaLockLedger::streamKey(projectUUID));
                    head != local.end())
                    own = head->second;
            } catch (const std::exception&) {
                // The take itself stands for the head then.
                logDroppedError(LogCategory::locks, "LOCKTRACE lock heads unreadable during a take");
            }
        }
        // Only a computer that has shown a head of the ledger holds it; one that never did is
        // left out of the answer, and of the count.
        const std::map<std::string, DavevaHead> heads = co_await daveva->peerHeads(ledgerKey, peers);
        std::size_t holding = 0;
        behind = false;
        for (const auto& [deviceID, head] : heads) {
            if (head.manifestID == own.manifestID) ++holding;
            behind = behind || head.isNewer(own);
        }
        if (behind || holding == heads.size()) break;
        if (round + 1 == confirmationRounds) {
            logNotice(LogCategory::locks, "LOCKTRACE lock authority take unconfirmed by " +
                                              std::to_string(heads.size() - holding) +
                                              " computers project=" + projectUUID);
            unconfirmed = true;
            break;
        }
        co_await sleepFor(*clock, confirmationPauseNanos);
    }
    if (behind) {
        logNotice(LogCategory::locks,
                  "LOCKTRACE lost the lock authority take project=" + projectUUID + " to a newer head");
        co_return TakeConfirmation::lost;
    }
    co_return unconfirmed ? TakeConfirmation::unconfirmed : TakeConfirmation::confirmed;
}

asio::awaitable<void> FileLocks::carryOverLockAuthority(std::string projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const std::optional<DavevaService::ProjectInput> project = projectInput(projectUUID);
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!project || !daveva) co_return;
    logNotice(LogCategory::locks, "LOCKTRACE took the lock authority project=" + projectUUID);

    // What the old authority granted stays granted: a chat that holds a path keeps editing it,
    // whichever computer decides. Not for a chat of a computer the user removed, though: nothing
    // would ever give its paths back here, so they are let go in the ledger, where that computer
    // reads on its return which of its chats lost which paths. A table that does not fold leaves
    // nothing to carry over.
    const std::optional<DavevaLockFold> table = co_await daveva->lockFold(projectUUID);
    if (!table) co_return;
    const std::string self = remoteAccess_.syncHostID().value_or(std::string());
    std::vector<PersistedLock> held;
    std::map<std::pair<std::string, std::string>, DavevaLockLedgerRecord> letGo;
    std::map<std::pair<std::string, std::string>, std::string> letGoDevice;
    for (const auto& [ref, domain] : table->domains)
        for (const auto& [path, holder] : domain.held) {
            SessionID session(holder.sessionID);
            if (!holder.deviceID.empty() && holder.deviceID != self &&
                lockAuthorityUnpaired(holder.deviceID)) {
                DavevaLockLedgerRecord& record = letGo[{ref, holder.sessionID}];
                record.kind = DavevaLockEvent::Kind::released;
                record.domain = LockDomain{ref};
                record.session = session;
                record.paths.push_back(path);
                letGoDevice[{ref, holder.sessionID}] = holder.deviceID;
                continue;
            }
            if (holder.deviceID != self && !state_.controllers().contains(session) &&
                !state_.remoteLockSessions().contains(session))
                state_.modifyRemoteLockSessions([&](auto& all) {
                    all[session] = AppStoreState::RemoteLockSession{.deviceID = holder.deviceID,
                                                                    .projectUUID = projectUUID};
                });
            held.push_back(PersistedLock{ref, path, std::move(session)});
        }
    // The fences move too: a path released with heads stays closed here until those heads are.
    // The releasing chat holds it for a moment and gives it back fenced, as it did there. The
    // fence of a removed computer's chat goes with its other paths: the heads it waits for may
    // never come.
    std::map<std::pair<std::string, std::string>,
             std::pair<std::vector<std::string>, std::vector<DavevaHead>>>
        fences;
    for (const auto& [ref, domain] : table->domains)
        for (const auto& [path, fence] : domain.releasing) {
            if (!fence.sessionID || fence.requiredHeads.empty() || domain.held.contains(path)) continue;
            if (!fence.deviceID.empty() && fence.deviceID != self && lockAuthorityUnpaired(fence.deviceID)) {
                DavevaLockLedgerRecord& record = letGo[{ref, *fence.sessionID}];
                record.kind = DavevaLockEvent::Kind::released;
                record.domain = LockDomain{ref};
                record.session = SessionID(*fence.sessionID);
                record.paths.push_back(path);
                letGoDevice[{ref, *fence.sessionID}] = fence.deviceID;
                continue;
            }
            auto& [paths, heads] = fences[{ref, *fence.sessionID}];
            paths.push_back(path);
            for (const DavevaHead& head : fence.requiredHeads)
                if (std::find(heads.begin(), heads.end(), head) == heads.end()) heads.push_back(head);
            held.push_back(PersistedLock{ref, path, SessionID(*fence.sessionID)});
        }
    for (auto& [key, record] : letGo) {
        logNotice(LogCategory::locks, "LOCKTRACE hand-over lets go session=" + key.second +
                                          " device=" + letGoDevice[key] + " domain=" + key.first +
                                          " paths=" + text::joined(record.paths, ","));
        co_await daveva->appendLockEvent(std::move(record), *project, letGoDevice[key]);
    }
    if (held.empty()) co_return;
    std::shared_ptr<DavevaLockManager> manager = state_.lockManager();
    co_await manager->restore(std::move(held));
    for (auto& [key, fence] : fences) {
        auto& [paths, heads] = fence;
        co_await manager->release(SessionID(key.second), std::move(paths), std::move(heads));
    }
    startLockReconcileIfNeeded();
    co_return;
}

namespace {

// A take waiting for its confirmation is kept in the settings, with the authority it replaced
// (empty when that was this computer's own unnamed entries); so is each project whose authority
// this computer gave up, with the computer that told it of its removal.
constexpr std::string_view unconfirmedTakesKey = "morvane.lockAuthorityTakesUnconfirmed";
constexpr std::string_view givenUpKey = "morvane.lockAuthorityGivenUp";

// The entry of `projectUUID` in the map kept under `key`.
std::optional<std::string> projectEntry(const SettingsStore& settings, std::string_view key,
                                        const std::string& projectUUID) {
    const std::optional<JSONValue> map = settings.jsonValue(key);
    const JSONValue* entry = map ? (*map)[projectUUID] : nullptr;
    if (!entry || !entry->stringValue()) return std::nullopt;
    return *entry->stringValue();
}

// Sets the entry, or takes it out without a value; the key goes with its last entry. A setting
// that cannot be written is logged as `what`: this run goes on as if it had been.
void setProjectEntry(SettingsStore& settings, std::string_view key, const std::string& projectUUID,
                     const std::optional<std::string>& value, std::string_view what) {
    JSONObject map;
    if (const std::optional<JSONValue> stored = settings.jsonValue(key); stored && stored->objectValue())
        map = *stored->objectValue();
    if (value)
        map.set(projectUUID, JSONValue(*value));
    else if (!map.erase(projectUUID))
        return;
    try {
        if (map.empty())
            settings.remove(key);
        else
            settings.set(key, JSONValue(std::move(map)));
    } catch (const std::exception& error) {
        logError(LogCategory::locks, "Could not keep " + std::string(what) + ": " + error.what());
    }
}

} // namespace

std::optional<std::string> FileLocks::unconfirmedTake(const std::string& projectUUID) const {
    return projectEntry(state_.userDefaults(), unconfirmedTakesKey, projectUUID);
}

void FileLocks::noteTakeUnconfirmed(const std::string& projectUUID, const std::string& replaced) {
    // Kept in this run all the same when it cannot be written: until the take is confirmed here,
    // nothing is decided.
    setProjectEntry(state_.userDefaults(), unconfirmedTakesKey, projectUUID, replaced,
                    "a lock authority take");
}

void FileLocks::noteTakeSettled(const std::string& projectUUID) {
    setProjectEntry(state_.userDefaults(), unconfirmedTakesKey, projectUUID, std::nullopt,
                    "a lock authority take's settling");
}

std::optional<std::string> FileLocks::givenUpAuthority(const std::string& projectUUID) const {
    return projectEntry(state_.userDefaults(), givenUpKey, projectUUID);
}

void FileLocks::noteAuthorityGivenUp(const std::string& projectUUID, const std::optional<std::string>& to) {
    setProjectEntry(state_.userDefaults(), givenUpKey, projectUUID, to, "a lock authority given up");
}

bool FileLocks::removedAuthorityTold(const std::string& authority) const {
    const std::shared_ptr<PairedDeviceStore> paired = remoteAccess_.syncPairedStore();
    if (!paired) return false;
    const std::optional<RemovedDevice> removed = paired->removedDevice(authority);
    return removed && removed->told;
}

std::optional<RemovedBy> FileLocks::removedFromTheMesh() const {
    const std::shared_ptr<PairedDeviceStore> paired = remoteAccess_.syncPairedStore();
    if (!paired) return std::nullopt;
    const std::vector<RemovedBy> removals = paired->removedBy();
    if (removals.empty()) return std::nullopt;
    return removals.front();
}

asio::awaitable<bool> FileLocks::ledgerHeldElsewhere(std::string projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const std::string self = remoteAccess_.syncHostID().value_or(std::string());
    const auto another = [&](const std::string& deviceID) {
        return !deviceID.empty() && deviceID != self && deviceID != unnamedOwner;
    };
    // A chat of another computer took or waits for a path of the project here.
    for (const auto& [session, remote] : state_.remoteLockSessions())
        if (remote.projectUUID == projectUUID) {
            logNotice(LogCategory::locks, "LOCKTRACE ledger held elsewhere project=" + projectUUID +
                                              ": a chat of " + remote.deviceID + " locks in it");
            co_return true;
        }
    // A computer paired here that has not yet said which projects it holds may hold this one.
    if (const std::shared_ptr<PairedDeviceStore> paired = remoteAccess_.syncPairedStore())
        for (const PairedDevice& device : paired->all())
            if (another(device.deviceID) && device.kind.canOwnSessions() &&
                !state_.runnerPresenceByHost().contains(device.deviceID)) {
                logNotice(LogCategory::locks,
                          "LOCKTRACE ledger may be held elsewhere project=" + projectUUID + ": " +
                              device.deviceID + " has not offered its projects");
                co_return true;
            }
    // Another computer offers the project in its presence card, which is kept while it is out of
    // reach and across restarts.
    for (const auto& [host, presence] : state_.runnerPresenceByHost()) {
        if (!another(host)) continue;
        for (const ProjectDescriptor& project : presence.projects)
            if (DavevaService::projectUUID(project.projectID.rawValue()) == projectUUID) {
                logNotice(LogCategory::locks, "LOCKTRACE ledger held elsewhere project=" + projectUUID +
                                                  ": " + host + " offers the project");
                co_return true;
            }
    }
    // Another computer lists the project, or a chat of it, as it last told this one.
    for (const PeerPresence& peer : state_.meshPeers()) {
        bool lists = false;
        if (peer.dashboard)
            for (const WireProject& project : peer.dashboard->projects)
                lists = lists || DavevaService::projectUUID(project.id.rawValue()) == projectUUID;
        for (const wire::SessionSummary& chat : peer.sessions)
            lists = lists || DavevaService::projectUUID(chat.projectID) == projectUUID;
        if (lists) {
            logNotice(LogCategory::locks, "LOCKTRACE ledger held elsewhere project=" + projectUUID + ": " +
                                              peer.deviceID + " holds the project");
            co_return true;
        }
    }
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaShardStore> store = daveva ? daveva->store() : nullptr;
    if (!store) co_return false;
    try {
        // Copies of a chat this computer does not run: another computer works in the project.
        const DavevaShardStore::HeadsTable heads = co_await store->heads(projectUUID);
        for (const auto& [key, head] : heads)
            if (key.sessionID &&
                !state_.controllers().contains(SessionID(davevaStreamChat(*key.sessionID)))) {
                logNotice(LogCategory::locks, "LOCKTRACE ledger held elsewhere project=" + projectUUID +
                                                  ": Copies of session " + *key.sessionID);
                co_return true;
            }
    } catch (const std::exception& error) {
        // What cannot be read may be anything: the project is taken for one the others hold.
        logNotice(LogCategory::locks, "LOCKTRACE heads unreadable while stopping project=" + projectUUID +
                                          " error=" + error.what());
        co_return true;
    }
    // The ledger's table names a chat of another computer.
    const std::optional<DavevaLockFold> table = co_await daveva->lockFold(projectUUID);
    if (!table) co_return true;
    for (const auto& [ref, domain] : table->domains) {
        bool named = false;
        for (const auto& [path, holder] : domain.held)
            named = named || another(holder.deviceID);
        for (const auto& [path, fence] : domain.releasing)
            named = named || another(fence.deviceID);
        for (const DavevaLockFold::Waiter& waiter : domain.waiters)
            named = named || another(waiter.deviceID);
        if (named) {
            logNotice(LogCategory::locks, "LOCKTRACE ledger held elsewhere project=" + projectUUID +
                                              ": its table names another computer's chat");
            co_return true;
        }
    }
    co_return false;
}

asio::awaitable<void> FileLocks::stopDecidingForTheMesh(std::string remover) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    if (!locks) co_return;
    std::string label = remover.substr(0, 8);
    if (const std::optional<RemovedBy> removal = removedFromTheMesh(); removal && !removal->label.empty())
        label = removal->label;
    // The projects this computer decided whose ledger another computer holds: that computer may
    // take them over once this one has answered, so nothing of them is decided here from now on,
    // and once paired again this computer waits for the ledger of the computers that took over
    // rather than deciding on its own old entries. A project nobody else holds, and one with no
    // ledger yet, nobody else can decide: it stays this computer's.
    const std::string self = remoteAccess_.syncHostID().value_or(std::string());
    std::set<std::string> projects;
    for (const auto& [id, project] : state_.projectsByID())
        projects.insert(DavevaService::projectUUID(project.id.rawValue()));
    std::set<std::string> kept;
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaShardStore> store = daveva ? daveva->store() : nullptr;
    for (const std::string& uuid : projects) {
        if (givenUpAuthority(uuid)) continue;
        std::optional<DavevaManifest> newest;
        bool unreadable = false;
        if (store) {
            try {
                const DavevaShardStore::HeadsTable heads = co_await store->heads(uuid);
                if (const auto head = heads.find(DavevaLockLedger::streamKey(uuid)); head != heads.end()) {
                    newest = co_await store->manifest(uuid, head->second.manifestID);
                    unreadable = !newest;
                }
            } catch (const std::exception&) {
                logDroppedError(LogCategory::locks, "LOCKTRACE a lock ledger unreadable while stopping");
                unreadable = true;
            }
        }
        // Another computer's entry heads the ledger: that computer decides, and this one asks it as
        // before.
        if (newest && !newest->ownerDeviceID.empty() && newest->ownerDeviceID != self &&
            newest->ownerDeviceID != unnamedOwner)
            continue;
        // No ledger yet, or one that never left this computer.
        bool elsewhere = unreadable;
        if (newest) elsewhere = co_await ledgerHeldElsewhere(uuid);
        if (!elsewhere) {
            kept.insert(uuid);
            continue;
        }
        logNotice(LogCategory::locks, "LOCKTRACE removed from the mesh by " + remover.substr(0, 8) +
                                          ": stops deciding project=" + uuid);
        noteAuthorityGivenUp(uuid, remover);
    }
    const DavevaLockManager::RawState raw = co_await locks->rawState();
    // What this computer still decides it keeps: those are its own chats' paths.
    std::set<SessionID> sessions;
    for (const DavevaLockManager::RawWait& wait : raw.waits)
        sessions.insert(wait.session);
    for (const DavevaLockManager::RawHold& hold : raw.holds)
        sessions.insert(hold.session);
    std::set<SessionID> keeping;
    for (const SessionID& session : sessions) {
        const auto found = state_.controllers().find(session);
        if (found == state_.controllers().end()) continue;
        std::shared_ptr<SessionController> controller = found->second;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        if (kept.contains(DavevaService::projectUUID(snapshot.session.projectID.rawValue())))
            keeping.insert(session);
    }
    // The waiters go first: a holder's release would otherwise grant the next in line.
    std::vector<SessionID> order;
    std::set<SessionID> listed;
    for (const DavevaLockManager::RawWait& wait : raw.waits)
        if (!keeping.contains(wait.session) && listed.insert(wait.session).second)
            order.push_back(wait.session);
    std::map<SessionID, std::vector<std::string>> held;
    for (const DavevaLockManager::RawHold& hold : raw.holds) {
        if (keeping.contains(hold.session)) continue;
        held[hold.session].push_back(hold.path);
        if (listed.insert(hold.session).second) order.push_back(hold.session);
    }
    for (const SessionID& session : order) {
        logNotice(LogCategory::locks, "LOCKTRACE removed from the mesh by " + remover.substr(0, 8) +
                                          ": lets go session=" + session.rawValue());
        co_await locks->releaseAll(session, {});
        if (table_.materializedLockWork().contains(session))
            table_.modifyMaterializedLockWork([&](auto& all) { all.erase(session); });
        if (state_.remoteLockSessions().contains(session))
            state_.modifyRemoteLockSessions([&](auto& all) { all.erase(session); });
        const auto paths = held.find(session);
        const auto found = state_.controllers().find(session);
        if (paths == held.end() || found == state_.controllers().end()) continue;
        std::vector<std::string> sorted = paths->second;
        std::sort(sorted.begin(), sorted.end());
        std::string note = "Lost the lock on " + lockPathList(sorted) + " \u2014 " + label +
                           " removed this computer from its devices, so file locks are no longer decided "
                           "here. Edits to locked files wait until this computer is paired with " +
                           label + " again.";
        std::shared_ptr<SessionController> controller = found->second;
        co_await controller->note(std::move(note), std::optional<std::string>("lock.open"));
    }
    co_await locks->ledgerQuiesce();
}

asio::awaitable<std::optional<DavevaLockFold>> FileLocks::davevaLockFold(ProjectID projectID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const auto project = state_.projectsByID().find(projectID);
    if (project == state_.projectsByID().end()) co_return std::nullopt;
    const std::string projectUUID = DavevaService::projectUUID(project->second.id.rawValue());
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!daveva) co_return std::nullopt;
    std::optional<DavevaLockFold> fold = co_await daveva->lockFold(projectUUID);
    co_return fold;
}

} // namespace morvane
