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

    static asio::awaitable<void> sampleControl(std::weak_ptr<AppStoreState> weak,
                                               std::shared_ptr<ContainerManager> containers) {
        // The task may be started on the main thread itself; without this turn a manager that
        // answers at once would end it before the store keeps its handle, and the probe would
        // stay set for good.
        co_await laterTurn();
        std::optional<ContainerResourceSample> sample = co_await containers->controlContainerUsage();
        std::shared_ptr<AppStoreState> state = weak.lock();
        if (!state) co_return;
        // No sample is an answer too: a container that stopped loses its sample.
        state->setControlUsageSample(std::move(sample));
        state->setControlUsageProbe(std::nullopt);
    }

    static asio::awaitable<void> sampleGuest(std::weak_ptr<AppStoreState> weak,
                                             std::shared_ptr<MacVMManager> guests, std::string name) {
        co_await laterTurn();
        std::optional<MacVMResourceSample> sample = co_await guests->sampleResourceUsage(name);
        std::shared_ptr<AppStoreState> state = weak.lock();
        if (!state) co_return;
        // A guest that gave nothing keeps its last sample; one that left the registry meanwhile
        // is pruned by the next snapshot.
        if (sample) state->modifyMacVMUsageSamples([&](auto& all) { all.insert_or_assign(name, *sample); });
        if (state->macVMUsageProbes().contains(name))
            state->modifyMacVMUsageProbes([&](auto& probes) { probes.erase(name); });
    }
};

void ControlPanel::refreshControlUsageInBackground() {
    std::shared_ptr<ContainerManager> containers = state_.containerManager();
    if (state_.controlUsageProbe() || !containers) return;
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    state_.setControlUsageProbe(state_.startMainTask([weak, containers](TaskHandle) {
        return ControlPanelSamplingBodies::sampleControl(weak, containers);
    }));
}

void ControlPanel::refreshMacVMUsageInBackground(const std::string& name) {
    std::shared_ptr<MacVMManager> guests = state_.macVMManager();
    if (!guests || state_.macVMUsageProbes().contains(name)) return;
    state_.modifyMacVMUsageProbes([&](auto& probes) { probes.insert(name); });
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    state_.startMainTask([weak, guests, name](TaskHandle) {
        return ControlPanelSamplingBodies::sampleGuest(weak, guests, name);
    });
}

} // namespace morvane
