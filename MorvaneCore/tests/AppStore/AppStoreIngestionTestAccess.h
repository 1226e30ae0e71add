#pragma once

// The private steps of the event fold, as the tests (and the benchmarks) call them.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

struct AppStoreIngestionTestAccess {
    static boost::asio::awaitable<void> ingestUI(AppStore& store, SessionID id,
                                                 std::vector<AgentEvent> events) {
        return store.ingestUI(std::move(id), std::move(events));
    }
    static void observe(AppStore& store, std::shared_ptr<SessionController> controller, SessionID id) {
        store.observe(std::move(controller), std::move(id));
    }
};

} // namespace morvane
