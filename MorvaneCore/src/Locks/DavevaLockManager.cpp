#include "MorvaneCore/Locks/DavevaLockManager.h"

namespace morvane {

boost::asio::awaitable<void> DavevaLockManager::restore(std::vector<PersistedLock> locks) {
    std::lock_guard lock(mutex_);
    locks_ = std::move(locks);
    co_return;
}

std::vector<PersistedLock> DavevaLockManager::persistedLocks() const {
    std::lock_guard lock(mutex_);
    return locks_;
}

} // namespace morvane
