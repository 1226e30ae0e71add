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
    static boost::asio::awaitable<void> teardownOrchestra(AppStore& store, SessionID supervisor) {
        return store.teardownOrchestra(std::move(supervisor));
    }
    // How many automatic prompts in a row the supervisor got for the state it was last seen in.
    static int automaticContinuationsSent(const AppStore& store, const SessionID& supervisor) {
        auto found = store.automaticContinuations_.find(supervisor);
        return found == store.automaticContinuations_.end() ? 0 : found->second.sent;
    }
};

} // namespace morvane
