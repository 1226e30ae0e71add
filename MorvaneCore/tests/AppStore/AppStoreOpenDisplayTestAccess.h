#pragma once

// The private steps of the open chat's display refresh, as the tests (and the benchmarks)
// call them.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

struct AppStoreOpenDisplayTestAccess {
    static boost::asio::awaitable<void> refreshThrottled(AppStore& store, SessionID id,
                                                         std::shared_ptr<SessionController> controller) {
        return store.refreshOpenDisplayThrottled(std::move(id), std::move(controller));
    }
    static boost::asio::awaitable<void> refreshNow(AppStore& store, SessionID id,
                                                   std::shared_ptr<SessionController> controller) {
        return store.refreshOpenDisplayNow(std::move(id), std::move(controller));
    }
    static bool applyOpenTranscript(AppStore& store, const std::vector<SharedAgentEvent>& events,
                                    const SessionID& id) {
        return store.applyOpenTranscript(events, id);
    }
    static void replaceOpenTranscript(AppStore& store, std::vector<SharedAgentEvent> events) {
        store.replaceOpenTranscript(std::move(events));
    }
};

} // namespace morvane
