// Which computer decides a project's file locks: the one that wrote the newest entry of the
// project's lock ledger, as far as this computer's copy of the ledger tells.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// What a computer writes as the owner before it has a mesh identity. Nobody can be asked under
// that name; only the computer itself can have written it while it had none, so its entries are
// decided where they are read.
constexpr std::string_view unnamedOwner = "local";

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
    const std::optional<std::string>& self = state_.syncHostID();
    if (self && *self == newest->ownerDeviceID) co_return std::nullopt;
    co_return std::move(newest->ownerDeviceID);
}

asio::awaitable<std::optional<std::string>> FileLocks::decidingLockAuthority(std::string projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::optional<std::string> authority = co_await remoteLockAuthority(projectUUID);
    if (!authority || !lockAuthorityUnpaired(*authority)) co_return authority;
    const bool taken = co_await takeLockAuthority(std::move(projectUUID));
    if (taken) co_return std::nullopt;
    co_return authority;
}

bool FileLocks::lockAuthorityUnpaired(const std::string& authority) const {
    // Without the paired devices (remote access never started) nothing tells a removal from a
    // computer that is only out of reach.
    const std::shared_ptr<PairedDeviceStore> paired = state_.syncPairedStore();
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
    logNotice(LogCategory::locks, "LOCKTRACE took the lock authority project=" + projectUUID);

    // What the old authority granted stays granted: a chat that holds a path keeps editing it,
    // whichever computer decides. A table that does not fold leaves nothing to carry over.
    const std::optional<DavevaLockFold> table = co_await daveva->lockFold(projectUUID);
    if (!table) co_return true;
    const std::string self = state_.syncHostID().value_or(std::string());
    std::vector<PersistedLock> held;
    for (const auto& [ref, domain] : table->domains)
        for (const auto& [path, holder] : domain.held) {
            SessionID session(holder.sessionID);
            if (holder.deviceID != self && !state_.controllers().contains(session) &&
                !state_.remoteLockSessions().contains(session))
                state_.modifyRemoteLockSessions([&](auto& all) {
                    all[session] = AppStoreState::RemoteLockSession{.deviceID = holder.deviceID,
                                                                    .projectUUID = projectUUID};
                });
            held.push_back(PersistedLock{ref, path, std::move(session)});
        }
    if (held.empty()) co_return true;
    std::shared_ptr<DavevaLockManager> manager = state_.lockManager();
    co_await manager->restore(std::move(held));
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
