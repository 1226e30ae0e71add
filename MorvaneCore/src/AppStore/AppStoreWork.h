#pragma once

// What the store's operations share to leave the main thread and come back: blocking calls on
// the blocking-work executor, awaited from a main-thread coroutine.

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
class SessionController;
}

namespace morvane::app_store_work {

// Runs `work` (a blocking call: the metadata store, a file read) on `executor` and resumes the
// caller on its own executor with the result, or with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> onBlocking(const boost::asio::any_io_executor& executor,
                                                               Work work) {
    return callOn(executor, std::move(work));
}

// The store while it lives and still runs the chat on `controller`; null otherwise. A task that
// waited on a chat writes nothing once the chat is gone or was rebuilt, so that a deleted chat's
// record is never saved back.
inline std::shared_ptr<AppStore> storeStillRunning(const std::weak_ptr<AppStore>& weak, const SessionID& id,
                                                   const std::shared_ptr<SessionController>& controller) {
    auto store = weak.lock();
    if (!store) return nullptr;
    auto found = store->controllers().find(id);
    if (found == store->controllers().end() || found->second != controller) return nullptr;
    return store;
}

} // namespace morvane::app_store_work
