#pragma once

// A service of the store held by the background work it starts: through the store's state, which
// owns every service, so that work that outlives the store finds the service gone.

#include <memory>

#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

// The service while the store lives; holding it keeps the store's state, and so the service, alive.
template <class Service> struct ServiceHeld {
    std::shared_ptr<AppStoreState> state;
    Service* service = nullptr;
    explicit operator bool() const { return state != nullptr; }
    Service* operator->() const { return service; }
    Service& operator*() const { return *service; }
    void reset() {
        state.reset();
        service = nullptr;
    }
};

// The service as its tasks hold it.
template <class Service> struct ServiceWeak {
    std::weak_ptr<AppStoreState> state;
    Service* service = nullptr;
    ServiceHeld<Service> lock() const {
        std::shared_ptr<AppStoreState> held = state.lock();
        return ServiceHeld<Service>{held, held ? service : nullptr};
    }
};

// The service while the store lives and still runs the chat on `controller`; empty otherwise. A
// task that waited on a chat writes nothing once the chat is gone or was rebuilt, so that a
// deleted chat's record is never saved back.
template <class Service>
ServiceHeld<Service> stillRunning(const ServiceWeak<Service>& weak, const SessionID& id,
                                  const std::shared_ptr<SessionController>& controller) {
    ServiceHeld<Service> held = weak.lock();
    if (!held) return {};
    auto found = held.state->controllers().find(id);
    if (found == held.state->controllers().end() || found->second != controller) return {};
    return held;
}

} // namespace morvane
