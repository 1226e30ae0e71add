// The control panel's resource samples, taken in the background so that a poll never waits for
// a measurement: the control container's and each running guest's, one task each at a time,
// each landing in the store's state for the next snapshot.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

namespace asio = boost::asio;

struct ControlPanelSamplingBodies {
    // The sample is the next snapshot's, never the one that started the task.
    static asio::awaitable<void> laterTurn() {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    static asio::awaitable<void> sampleControl(std::weak_ptr<AppStoreState> weak, ControlPanel* self,
                                               std::shared_ptr<ContainerManager> containers) {
        // The task may be started on the main thread itself; without this turn a manager that
        // answers at once would end it before the store keeps its handle, and the probe would
        // stay set for good.
        co_await laterTurn();
        std::optional<ContainerResourceSample> sample = co_await containers->controlContainerUsage();
        std::shared_ptr<AppStoreState> state = weak.lock();
        if (!state) co_return;
        // No sample is an answer too: a container that stopped loses its sample.
        self->table_.setControlUsageSample(std::move(sample));
        self->table_.setControlUsageProbe(std::nullopt);
    }

    static asio::awaitable<void> sampleGuest(std::weak_ptr<AppStoreState> weak, ControlPanel* self,
                                             std::shared_ptr<MacVMManager> guests, std::string name) {
        co_await laterTurn();
        std::optional<MacVMResourceSample> sample = co_await guests->sampleResourceUsage(name);
        std::shared_ptr<AppStoreState> state = weak.lock();
        if (!state) co_return;
        // A guest that gave nothing keeps its last sample; one that left the registry meanwhile
        // is pruned by the next snapshot.
        if (sample)
            self->table_.modifyMacVMUsageSamples([&](auto& all) { all.insert_or_assign(name, *sample); });
        if (self->table_.macVMUsageProbes().contains(name))
            self->table_.modifyMacVMUsageProbes([&](auto& probes) { probes.erase(name); });
    }
};

void ControlPanel::refreshControlUsageInBackground() {
    std::shared_ptr<ContainerManager> containers = state_.containerManager();
    if (table_.controlUsageProbe() || !containers) return;
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    table_.setControlUsageProbe(state_.startMainTask([weak, this, containers](TaskHandle) {
        return ControlPanelSamplingBodies::sampleControl(weak, this, containers);
    }));
}

void ControlPanel::refreshMacVMUsageInBackground(const std::string& name) {
    std::shared_ptr<MacVMManager> guests = state_.macVMManager();
    if (!guests || table_.macVMUsageProbes().contains(name)) return;
    table_.modifyMacVMUsageProbes([&](auto& probes) { probes.insert(name); });
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    state_.startMainTask([weak, this, guests, name](TaskHandle) {
        return ControlPanelSamplingBodies::sampleGuest(weak, this, guests, name);
    });
}

} // namespace morvane
