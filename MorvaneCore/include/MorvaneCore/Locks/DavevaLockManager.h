#pragma once

// The file locks between chats. What the central store needs of it so far: taking back, at
// start-up, the locks the live chats held in the last run.

#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Locks/PersistedLock.h"

namespace morvane {

class DavevaLockManager {
public:
    // Replaces the lock table with `locks`, in their order.
    boost::asio::awaitable<void> restore(std::vector<PersistedLock> locks);
    std::vector<PersistedLock> persistedLocks() const;

private:
    mutable std::mutex mutex_;
    std::vector<PersistedLock> locks_;
};

} // namespace morvane
