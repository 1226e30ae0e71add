// Daveva for the other computers of the mesh: the heads and blobs they replicate from here, and
// the file locks this computer arbitrates for their chats.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreRemoteDavevaBodies {
    // The store's Daveva service, made on first use; none where the application wired none, so
    // that a device's read is answered with nothing instead of failing.
    static std::shared_ptr<DavevaService> service(AppStore& store) {
        try {
            return store.davevaService();
        } catch (const std::logic_error&) {
            logError(LogCategory::store, "No Daveva service is wired into the store");
            return nullptr;
        }
    }

    static asio::awaitable<std::optional<std::vector<std::uint8_t>>> blob(AppStore& store,
                                                                          DavevaShardStore::BlobKind kind,
                                                                          const std::string& id,
                                                                          const std::string& projectUUID) {
        // Both become path components: only a blob identifier and a UUID ever do.
        if (!DavevaShardStore::isBlobID(id)) co_return std::nullopt;
        const std::optional<std::string> uuid = parseUUIDString(projectUUID);
        if (!uuid) co_return std::nullopt;
        std::shared_ptr<DavevaService> daveva = service(store);
        std::shared_ptr<DavevaShardStore> content = daveva ? daveva->store() : nullptr;
        if (!content) co_return std::nullopt;
        std::optional<std::vector<std::uint8_t>> bytes = co_await content->verifiedBlob(kind, *uuid, id);
        co_return bytes;
    }

    static asio::awaitable<DavevaLockDecisionMsg::Outcome>
    acquire(std::weak_ptr<AppStore> weak, DavevaLockRequest request, std::string from) {
        using Outcome = DavevaLockDecisionMsg::Outcome;
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store || !request.paths || request.paths->empty()) co_return Outcome::cancelled;
        const SessionID session(request.sessionID);
        // Known before the wait, so that the arbitration sees a queued remote chat's computer.
        store->modifyRemoteLockSessions([&](auto& all) {
            all[session] =
                AppStore::RemoteLockSession{.deviceID = std::move(from), .projectUUID = request.projectUUID};
        });
        std::shared_ptr<DavevaLockManager> locks = store->lockManager();
        store.reset();
        LockDomain domain{request.domainRef};
        std::vector<std::string> paths = std::move(*request.paths);
        const AcquireOutcome outcome = co_await locks->acquire(session, std::move(domain), std::move(paths));
        if (outcome.kind != AcquireOutcome::Kind::cancelled) co_return Outcome::granted;
        const std::vector<std::string> held = co_await locks->heldPaths(session);
        store = weak.lock();
        if (store && held.empty()) forget(*store, session);
        co_return Outcome::cancelled;
    }

    // Only the computer that took a chat's locks gives them back: another paired device that has
    // learned the chat's identifier cannot free paths a chat elsewhere is writing. A chat of this
    // computer is never a peer's to release; one known nowhere is what a restart forgot.
    static bool mayRelease(AppStore& store, const SessionID& session, const std::string& from) {
        const auto known = store.remoteLockSessions().find(session);
        if (known != store.remoteLockSessions().end()) return known->second.deviceID == from;
        return !store.controllers().contains(session);
    }

    static void forget(AppStore& store, const SessionID& session) {
        store.modifyRemoteLockSessions([&](auto& all) { all.erase(session); });
    }
};

asio::awaitable<std::vector<DavevaHead>> AppStore::davevaHeads(std::optional<std::string> projectUUID) {
    auto self = shared_from_this();
    std::shared_ptr<DavevaService> daveva = AppStoreRemoteDavevaBodies::service(*this);
    if (!daveva) co_return std::vector<DavevaHead>{};
    std::vector<DavevaHead> heads = co_await daveva->headsSnapshot(std::move(projectUUID));
    co_return heads;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
AppStore::davevaManifestBlob(std::string id, std::string projectUUID) {
    auto self = shared_from_this();
    std::optional<std::vector<std::uint8_t>> bytes = co_await AppStoreRemoteDavevaBodies::blob(
        *this, DavevaShardStore::BlobKind::manifest, id, projectUUID);
    co_return bytes;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> AppStore::davevaShardBlob(std::string id,
                                                                                    std::string projectUUID) {
    auto self = shared_from_this();
    std::optional<std::vector<std::uint8_t>> bytes =
        co_await AppStoreRemoteDavevaBodies::blob(*this, DavevaShardStore::BlobKind::shard, id, projectUUID);
    co_return bytes;
}

asio::awaitable<bool> AppStore::davevaLockWouldBlock(DavevaLockRequest request, std::string) {
    auto self = shared_from_this();
    std::shared_ptr<DavevaLockManager> locks = lockManager();
    SessionID session(request.sessionID);
    LockDomain domain{request.domainRef};
    std::vector<std::string> paths = request.paths.value_or(std::vector<std::string>{});
    const bool blocks = co_await locks->wouldBlock(std::move(session), std::move(domain), std::move(paths));
    co_return blocks;
}

// Not a coroutine: the wait, which may last as long as another chat holds the paths, holds the
// store only weakly.
asio::awaitable<DavevaLockDecisionMsg::Outcome> AppStore::davevaLockAcquire(DavevaLockRequest request,
                                                                            std::string from) {
    return AppStoreRemoteDavevaBodies::acquire(weak_from_this(), std::move(request), std::move(from));
}

asio::awaitable<void> AppStore::davevaLockRelease(DavevaLockRequest request, std::string from) {
    auto self = shared_from_this();
    std::shared_ptr<DavevaLockManager> locks = lockManager();
    const SessionID session(request.sessionID);
    if (!AppStoreRemoteDavevaBodies::mayRelease(*this, session, from)) {
        logError(LogCategory::store, "Refused a lock release for a chat whose locks another computer took");
        co_return;
    }
    std::vector<DavevaHead> heads = request.requiredHeads.value_or(std::vector<DavevaHead>{});
    if (request.paths) {
        // Even an empty list is a release of named paths: the chat stays known.
        std::vector<std::string> paths = std::move(*request.paths);
        co_await locks->release(session, std::move(paths), std::move(heads));
        co_return;
    }
    co_await locks->releaseAll(session, std::move(heads));
    // The release is in the ledger before the chat is forgotten here.
    co_await locks->ledgerQuiesce();
    AppStoreRemoteDavevaBodies::forget(*this, session);
}

} // namespace morvane
