#pragma once

// The private steps of the end of a turn and of the lock releases, as the tests call them.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"

namespace morvane {

struct AppStoreDispositionTestAccess {
    static void classifyDisposition(AppStore& store, SessionID id,
                                    std::shared_ptr<SessionController> controller,
                                    RunFinished::Outcome outcome) {
        store.turnEnd().classifyDisposition(std::move(id), std::move(controller), outcome);
    }
    static boost::asio::awaitable<void> releaseSandboxIfCompleted(AppStore& store, SessionID id) {
        return store.turnEnd().releaseSandboxIfCompleted(std::move(id));
    }
    static boost::asio::awaitable<void> shipIfCompleted(AppStore& store, SessionID id) {
        return store.turnEnd().shipIfCompleted(std::move(id));
    }
    static boost::asio::awaitable<void> releaseCompletedSessionLocks(AppStore& store, SessionID id) {
        return store.fileLocks().releaseCompletedSessionLocks(std::move(id));
    }
    static boost::asio::awaitable<std::vector<DavevaHead>> landedRequiredHeads(AppStore& store,
                                                                               SessionID id) {
        return store.fileLocks().landedRequiredHeads(std::move(id));
    }
    static boost::asio::awaitable<void> publishLockRelease(AppStore& store, SessionID id,
                                                           std::optional<std::vector<std::string>> paths,
                                                           std::vector<DavevaHead> heads) {
        return store.fileLocks().publishLockRelease(std::move(id), std::move(paths), std::move(heads));
    }
};

} // namespace morvane
