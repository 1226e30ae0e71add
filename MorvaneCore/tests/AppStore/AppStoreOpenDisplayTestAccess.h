#pragma once

// The private steps of the open chat's display refresh, as the tests (and the benchmarks)
// call them.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"

namespace morvane {

// `Store` is the store, or a rig of the open chat alone: whatever answers `openChat()`.
struct AppStoreOpenDisplayTestAccess {
    template <class Store>
    static boost::asio::awaitable<void> refreshThrottled(Store& store, SessionID id,
                                                         std::shared_ptr<SessionController> controller) {
        return store.openChat().refreshOpenDisplayThrottled(std::move(id), std::move(controller));
    }
    template <class Store>
    static boost::asio::awaitable<void> refreshNow(Store& store, SessionID id,
                                                   std::shared_ptr<SessionController> controller) {
        return store.openChat().refreshOpenDisplayNow(std::move(id), std::move(controller));
    }
    template <class Store>
    static bool applyOpenTranscript(Store& store, const std::vector<SharedAgentEvent>& events,
                                    const SessionID& id) {
        return store.openChat().applyOpenTranscript(events, id);
    }
    template <class Store>
    static void replaceOpenTranscript(Store& store, std::vector<SharedAgentEvent> events) {
        store.openChat().replaceOpenTranscript(std::move(events));
    }
};

} // namespace morvane
