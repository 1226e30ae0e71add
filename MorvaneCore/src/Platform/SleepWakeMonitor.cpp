#include "MorvaneCore/Platform/SleepWakeMonitor.h"

#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "BusThreadLoop.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace {

constexpr const char* sleepWakeLogindName = "org.freedesktop.login1";
constexpr const char* sleepWakeLogindPath = "/org/freedesktop/login1";
constexpr const char* sleepWakeManagerInterface = "org.freedesktop.login1.Manager";

std::string sleepWakeErrorText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

} // namespace

struct SleepWakeMonitor::State {
    Handlers handlers;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    UniqueFd wakeup;
    std::atomic<bool> listening{true};
    std::thread thread;

    ~State() {
        if (slot) sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
        const auto& handler = starting ? state->handlers.willSleep : state->handlers.woke;
        if (handler) handler();
        return 0;
    }

    void run() {
        const int failed = serveBusUntilWoken(bus, wakeup.get());
        if (failed < 0)
            logError(LogCategory::platform,
                     "The sleep and wake signals are lost: " + sleepWakeErrorText(failed));
        listening = false;
    }
};

SleepWakeMonitor::SleepWakeMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<SleepWakeMonitor> SleepWakeMonitor::start(std::optional<std::string> busAddress,
                                                          Handlers handlers) {
    auto state = std::make_unique<State>();
    state->handlers = std::move(handlers);
    int result = 0;
    if (busAddress) {
        result = sd_bus_new(&state->bus);
        if (result >= 0) result = sd_bus_set_address(state->bus, busAddress->c_str());
        if (result >= 0) result = sd_bus_set_bus_client(state->bus, 1);
        if (result >= 0) result = sd_bus_start(state->bus);
    } else {
        result = sd_bus_open_system(&state->bus);
    }
    if (result < 0) throw std::runtime_error("Could not reach logind's bus: " + sleepWakeErrorText(result));
    result = sd_bus_match_signal(state->bus, &state->slot, sleepWakeLogindName, sleepWakeLogindPath,
                                 sleepWakeManagerInterface, "PrepareForSleep", &State::onSignal, state.get());
    if (result < 0)
        throw std::runtime_error("Could not subscribe to logind's sleep signal: " +
                                 sleepWakeErrorText(result));
    state->wakeup = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wakeup) throw std::runtime_error("Could not make the sleep monitor's wake-up descriptor");
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<SleepWakeMonitor>(new SleepWakeMonitor(std::move(state)));
}

SleepWakeMonitor::~SleepWakeMonitor() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wakeup.get(), &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

bool SleepWakeMonitor::listening() const {
    return state_->listening;
}

} // namespace morvane
