#pragma once

// The private steps of the end of a turn and of the lock releases, as the tests call them.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"

namespace morvane {

// Each step takes the domain it is a step of, built alone or the store's.
struct AppStoreDispositionTestAccess {
    static void classifyDisposition(TurnEnd& turnEnd, SessionID id,
                                    std::shared_ptr<SessionController> controller,
                                    RunFinished::Outcome outcome) {
        turnEnd.classifyDisposition(std::move(id), std::move(controller), outcome);
    }
    static boost::asio::awaitable<void> releaseSandboxIfCompleted(TurnEnd& turnEnd, SessionID id) {
        return turnEnd.releaseSandboxIfCompleted(std::move(id));
    }
    static boost::asio::awaitable<void> shipIfCompleted(TurnEnd& turnEnd, SessionID id) {
        return turnEnd.shipIfCompleted(std::move(id));
    }
    static boost::asio::awaitable<void> releaseCompletedSessionLocks(FileLocks& fileLocks, SessionID id) {
        return fileLocks.releaseCompletedSessionLocks(std::move(id));
    }
    static boost::asio::awaitable<std::vector<DavevaHead>> landedRequiredHeads(FileLocks& fileLocks,
                                                                               SessionID id) {
        return fileLocks.landedRequiredHeads(std::move(id));
    }
    static boost::asio::awaitable<void> publishLockRelease(FileLocks& fileLocks, SessionID id,
                                                           std::optional<std::vector<std::string>> paths,
                                                           std::vector<DavevaHead> heads) {
        return fileLocks.publishLockRelease(std::move(id), std::move(paths), std::move(heads));
    }
};

} // namespace morvane
