#pragma once

// The file locks between chats. What the central store needs of it so far: taking back, at
// start-up, the locks the live chats held in the last run, the paths a chat holds, and giving
// them up. Nothing waits for a lock yet and no fence is checked, so a release with required
// heads frees its paths at once.

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class DavevaLockManager {
public:
    // Replaces the lock table with `locks`, in their order.
    boost::asio::awaitable<void> restore(std::vector<PersistedLock> locks);
    std::vector<PersistedLock> persistedLocks() const;

    // The paths the chat holds, in every domain, sorted; a path held in two domains is listed
    // twice.
    boost::asio::awaitable<std::vector<std::string>> heldPaths(SessionID session);
    // Gives up the chat's locks on `paths` (normalised; a folder does not release the files
    // held beneath it) in every domain. Paths it does not hold are ignored.
    boost::asio::awaitable<void> release(SessionID session, std::vector<std::string> paths,
                                         std::vector<DavevaHead> requiredHeads);
    // Gives up every lock the chat holds, in every domain.
    boost::asio::awaitable<void> releaseAll(SessionID session, std::vector<DavevaHead> requiredHeads);

private:
    mutable std::mutex mutex_;
    std::vector<PersistedLock> locks_;
};

} // namespace morvane
