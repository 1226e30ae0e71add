// The Daveva producer: the service's new heads go out to connected devices, and a ticker hands
// the service this computer's live chats so that it can snapshot the ones that are due.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

namespace asio = boost::asio;

struct DavevaHubProducerBodies {
    // The store's state while it lives, and the hub it owns, which lives as long.
    struct Weak {
        std::weak_ptr<AppStoreState> state;
        DavevaHub* self;
    };

    // One body for both hooks: only the broadcast differs. The hook holds the store weakly, so
    // the service the store owns never keeps it alive, and a late call sends nothing.
    template <class Case> static DavevaService::HeadCallback hook(Weak weak) {
        return [weak = std::move(weak)](DavevaHead head) {
            if (auto alive = weak.state.lock())
                alive->events().broadcast(HostBroadcast(Case{std::move(head)}));
        };
    }

    static asio::awaitable<void> ticker(Weak weak, TaskHandle task) {
        std::shared_ptr<MonotonicClock> clock;
        std::uint64_t pause = 0;
        {
            auto alive = weak.state.lock();
            if (!alive) co_return;
            clock = alive->sharedMonotonicClock();
            pause = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(weak.self->davevaTickInterval_).count());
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
            auto alive = weak.state.lock();
            if (!alive || task.isCancelled()) co_return;
            std::shared_ptr<DavevaService> service = alive->davevaService();
            std::vector<DavevaService::SessionInput> inputs = co_await weak.self->davevaSessionInputs();
            const Date now = alive->now()();
            alive.reset();
            co_await service->tick(std::move(inputs), now);
            if (!weak.state.lock() || task.isCancelled()) co_return;
            co_await weak.self->handOnProjectKeys();
        }
    }
};

void DavevaHub::startDavevaProducer() {
    using Bodies = DavevaHubProducerBodies;
    if (state_.davevaTicker()) return;
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    if (!service) {
        // Without a service there is nothing to produce; the next start-up tries again.
        logError(LogCategory::store, "No Daveva service is wired into the store: no snapshots are produced");
        return;
    }
    const Bodies::Weak weak{state_.weakState(), this};
    // What this computer writes is signed with its mesh identity once it has one.
    service->setOwnerDeviceID([state = weak.state, remoteAccess = &remoteAccess_]() -> std::string {
        // While the store lives, so does its remote access.
        auto alive = state.lock();
        if (!alive || !remoteAccess->syncHostID() || remoteAccess->syncHostID()->empty()) return "local";
        return *remoteAccess->syncHostID();
    });
    // The chats, this computer's and the others' alike, whose Copies no longer need their whole
    // chains: put away by the user, or stopped for good.
    service->setRetiredSessions([state = weak.state]() {
        std::set<std::string> retired;
        auto alive = state.lock();
        if (!alive) return retired;
        for (const SessionSummary& row : alive->summaries())
            if (row.archived || isTerminal(row.status)) retired.insert(row.id.rawValue());
        return retired;
    });
    service->setProducing(true);
    // Both hooks are in place before the first tick can produce a head.
    service->setOnHeadAdvanced(Bodies::hook<HostBroadcast::DavevaHeadAdvanced>(weak));
    service->setOnLockLedgerAdvanced(Bodies::hook<HostBroadcast::DavevaLockLedgerAdvanced>(weak));
    state_.setDavevaTicker(
        state_.startMainTask([weak](TaskHandle task) { return Bodies::ticker(weak, std::move(task)); }));
}

std::shared_ptr<DavevaDataLayer> DavevaHub::davevaDataLayer() {
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    return service ? service->dataLayer() : DavevaDataLayer::absent();
}

} // namespace morvane
