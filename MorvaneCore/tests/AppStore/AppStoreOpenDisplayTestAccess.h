#pragma once

// The private steps of the open chat's display refresh, as the tests (and the benchmarks)
// call them.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"

namespace morvane {

struct AppStoreOpenDisplayTestAccess {
    static boost::asio::awaitable<void> refreshThrottled(AppStore& store, SessionID id,
                                                         std::shared_ptr<SessionController> controller) {
        return store.openChat().refreshOpenDisplayThrottled(std::move(id), std::move(controller));
    }
    static boost::asio::awaitable<void> refreshNow(AppStore& store, SessionID id,
                                                   std::shared_ptr<SessionController> controller) {
        return store.openChat().refreshOpenDisplayNow(std::move(id), std::move(controller));
    }
    static bool applyOpenTranscript(AppStore& store, const std::vector<SharedAgentEvent>& events,
                                    const SessionID& id) {
        return store.openChat().applyOpenTranscript(events, id);
    }
    static void replaceOpenTranscript(AppStore& store, std::vector<SharedAgentEvent> events) {
        store.openChat().replaceOpenTranscript(std::move(events));
    }
};

} // namespace morvane
