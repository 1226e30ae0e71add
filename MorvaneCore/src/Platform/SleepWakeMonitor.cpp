#include "MorvaneCore/Platform/SleepWakeMonitor.h"

#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "BusThread.h"

namespace morvane {

namespace {

constexpr const char* sleepWakeLogindName = "org.freedesktop.login1";
constexpr const char* sleepWakeLogindPath = "/org/freedesktop/login1";
constexpr const char* sleepWakeManagerInterface = "org.freedesktop.login1.Manager";

} // namespace

struct SleepWakeMonitor::State {
    Handlers handlers;
    // Last, so that its thread has stopped before the handlers go.
    std::optional<BusThread> bus;

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
        const auto& handler = starting ? state->handlers.willSleep : state->handlers.woke;
        if (handler) handler();
        return 0;
    }
};

SleepWakeMonitor::SleepWakeMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<SleepWakeMonitor> SleepWakeMonitor::start(std::optional<std::string> busAddress,
                                                          Handlers handlers) {
    auto state = std::make_unique<State>();
    state->handlers = std::move(handlers);
    BusThread& bus = state->bus.emplace(busAddress);
    const int result =
        sd_bus_match_signal(bus.bus(), bus.slot(), sleepWakeLogindName, sleepWakeLogindPath,
                            sleepWakeManagerInterface, "PrepareForSleep", &State::onSignal, state.get());
    if (result < 0)
        throw std::runtime_error("Could not subscribe to logind's sleep signal: " +
                                 BusThread::errorText(result));
    bus.serve("The sleep and wake signals are lost");
    return std::unique_ptr<SleepWakeMonitor>(new SleepWakeMonitor(std::move(state)));
}

SleepWakeMonitor::~SleepWakeMonitor() = default;

bool SleepWakeMonitor::listening() const {
    return state_->bus->listening();
}

} // namespace morvane
