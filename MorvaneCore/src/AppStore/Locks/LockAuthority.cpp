// Which computer decides a project's file locks: the one that wrote the newest entry of the
// project's lock ledger, as far as this computer's copy of the ledger tells.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneProtocol/Text.h"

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
    // A take still being confirmed decides nothing yet: the chat waits as for the authority it
    // replaces, and asks again.
    if (const auto confirming = lockAuthorityConfirming_.find(projectUUID);
        confirming != lockAuthorityConfirming_.end())
        co_return confirming->second;
    std::optional<std::string> authority = co_await remoteLockAuthority(projectUUID);
    // A take that lost to a head not taken in here yet: the chat waits as for the authority it
    // replaced, and asks again, until the winner's head names the winner.
    if (const auto yielded = lockAuthorityYielded_.find(projectUUID);
        yielded != lockAuthorityYielded_.end()) {
        if (!authority) co_return yielded->second;
        lockAuthorityYielded_.erase(yielded);
    }
    if (!authority || !lockAuthorityUnpaired(*authority)) co_return authority;
    lockAuthorityConfirming_[projectUUID] = *authority;
    const bool taken = co_await takeLockAuthority(projectUUID);
    lockAuthorityConfirming_.erase(projectUUID);
    if (taken) co_return std::nullopt;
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
    const std::optional<DavevaHead> taken = co_await daveva->takeLockAuthority(*project);
    if (!taken) co_return false;

    // The take is confirmed over the mesh before anything is decided here. Every computer on a
    // live link that serves Copies is asked for the project's lock heads, round after round,
    // until each holds this very take (it took it in, and so will not take over itself) or one
    // holds a head ahead of it: another computer's take at the same time with the greater head,
    // or a later one. That head then replaces the take here, as it does everywhere, and this
    // computer asks the winner like every other; until it has, its chats wait. Of two takes at
    // once only one is confirmed: a computer holds the other's only once its own lost. One that
    // takes nothing in within the rounds does not hold the take up.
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
    bool behind = false;
    for (int round = 0; !peers.empty(); ++round) {
        co_await daveva->reconcile(peers, projectUUID);
        if (std::optional<std::string> winner = co_await remoteLockAuthority(projectUUID)) {
            logNotice(LogCategory::locks,
                      "LOCKTRACE lost the lock authority take project=" + projectUUID + " to=" + *winner);
            co_return false;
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
        const std::map<std::string, DavevaHead> heads =
            co_await daveva->peerHeads(DavevaLockLedger::streamKey(projectUUID), peers);
        std::size_t holding = 0;
        behind = false;
        for (const auto& [deviceID, head] : heads) {
            if (head.manifestID == own.manifestID) ++holding;
            behind = behind || head.isNewer(own);
        }
        if (behind || holding == peers.size()) break;
        if (round + 1 == confirmationRounds) {
            logNotice(LogCategory::locks, "LOCKTRACE lock authority take unconfirmed by " +
                                              std::to_string(peers.size() - holding) +
                                              " computers project=" + projectUUID);
            break;
        }
        co_await sleepFor(*clock, confirmationPauseNanos);
    }
    if (behind) {
        logNotice(LogCategory::locks,
                  "LOCKTRACE lost the lock authority take project=" + projectUUID + " to a newer head");
        co_return false;
    }
    logNotice(LogCategory::locks, "LOCKTRACE took the lock authority project=" + projectUUID);

    // What the old authority granted stays granted: a chat that holds a path keeps editing it,
    // whichever computer decides. Not for a chat of a computer the user removed, though: nothing
    // would ever give its paths back here, so they are let go in the ledger, where that computer
    // reads on its return which of its chats lost which paths. A table that does not fold leaves
    // nothing to carry over.
    const std::optional<DavevaLockFold> table = co_await daveva->lockFold(projectUUID);
    if (!table) co_return true;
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
    if (held.empty()) co_return true;
    std::shared_ptr<DavevaLockManager> manager = state_.lockManager();
    co_await manager->restore(std::move(held));
    for (auto& [key, fence] : fences) {
        auto& [paths, heads] = fence;
        co_await manager->release(SessionID(key.second), std::move(paths), std::move(heads));
    }
    startLockReconcileIfNeeded();
    co_return true;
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
