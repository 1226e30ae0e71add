// The Daveva producer: the service's new heads go out to connected devices, and a ticker hands
// the service this computer's live chats so that it can snapshot the ones that are due.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreDavevaProducerBodies {
    // One body for both hooks: only the broadcast differs. The hook holds the store weakly, so
    // the service the store owns never keeps it alive, and a late call sends nothing.
    template <class Case> static DavevaService::HeadCallback hook(std::weak_ptr<AppStore> weak) {
        return [weak = std::move(weak)](DavevaHead head) {
            if (auto store = weak.lock()) store->broadcast(HostBroadcast(Case{std::move(head)}));
        };
    }

    static asio::awaitable<void> ticker(std::weak_ptr<AppStore> weak, TaskHandle task) {
        std::shared_ptr<MonotonicClock> clock;
        std::uint64_t pause = 0;
        {
            auto store = weak.lock();
            if (!store) co_return;
            clock = store->monotonicClock_;
            pause = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(store->davevaTickInterval_).count());
        }
        for (;;) {
            if (task.isCancelled()) co_return;
            try {
                // Counted from the end of the previous tick, so ticks never overlap.
                co_await sleepFor(*clock, pause);
            } catch (const boost::system::system_error& error) {
                // A pause cut short by cancellation is no fault: the next check ends the loop.
                if (error.code() != asio::error::operation_aborted) throw;
            }
            auto store = weak.lock();
            if (!store || task.isCancelled()) co_return;
            std::shared_ptr<DavevaService> service = store->davevaService();
            std::vector<DavevaService::SessionInput> inputs = co_await store->davevaSessionInputs();
            const Date now = store->now()();
            store.reset();
            co_await service->tick(std::move(inputs), now);
        }
    }
};

void AppStore::startDavevaProducer() {
    using Bodies = AppStoreDavevaProducerBodies;
    if (davevaTicker()) return;
    std::shared_ptr<DavevaService> service;
    try {
        service = davevaService();
    } catch (const std::logic_error&) {
        // Without a service there is nothing to produce; the next start-up tries again.
        logError(LogCategory::store, "No Daveva service is wired into the store: no snapshots are produced");
        return;
    }
    std::weak_ptr<AppStore> weak = weak_from_this();
    // What this computer writes is signed with its mesh identity once it has one.
    service->setOwnerDeviceID([weak]() -> std::string {
        auto store = weak.lock();
        if (!store || !store->syncHostID() || store->syncHostID()->empty()) return "local";
        return *store->syncHostID();
    });
    service->setProducing(true);
    // Both hooks are in place before the first tick can produce a head.
    service->setOnHeadAdvanced(Bodies::hook<HostBroadcast::DavevaHeadAdvanced>(weak));
    service->setOnLockLedgerAdvanced(Bodies::hook<HostBroadcast::DavevaLockLedgerAdvanced>(weak));
    setDavevaTicker(startMainTask([weak](TaskHandle task) { return Bodies::ticker(weak, std::move(task)); }));
}

} // namespace morvane

namespace morvane {

std::shared_ptr<DavevaDataLayer> AppStore::davevaDataLayer() {
    std::shared_ptr<DavevaService> service = davevaServiceIfWired();
    return service ? service->dataLayer() : DavevaDataLayer::absent();
}

} // namespace morvane
