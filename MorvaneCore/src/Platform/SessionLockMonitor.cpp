#include "MorvaneCore/Platform/SessionLockMonitor.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "BusThread.h"

namespace morvane {

namespace {

constexpr const char* sessionLockLogindName = "org.freedesktop.login1";
constexpr const char* sessionLockLogindPath = "/org/freedesktop/login1";
constexpr const char* sessionLockManagerInterface = "org.freedesktop.login1.Manager";
constexpr std::string_view sessionLockSessionInterface = "org.freedesktop.login1.Session";

// Whether a PropertiesChanged of the session's interface sets LockedHint to true.
bool sessionLockBecameLocked(sd_bus_message* message) {
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface ||
        interface != sessionLockSessionInterface)
        return false;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
    bool locked = false;
    while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0) return false;
        if (name && std::string_view(name) == "LockedHint") {
            int value = 0;
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "b") < 0 ||
                sd_bus_message_read(message, "b", &value) < 0 || sd_bus_message_exit_container(message) < 0)
                return false;
            locked = value != 0;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(message) < 0) return false;
    }
    return locked;
}

} // namespace

struct SessionLockMonitor::State {
    Handlers handlers;
    std::string sessionPath;
    // Last, so that its thread has stopped before the handlers go.
    std::optional<BusThread> bus;

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        if (sessionLockBecameLocked(message) && state->handlers.locked) state->handlers.locked();
        return 0;
    }
};

SessionLockMonitor::SessionLockMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<SessionLockMonitor> SessionLockMonitor::start(std::optional<std::string> busAddress,
                                                              std::optional<std::string> sessionID,
                                                              Handlers handlers) {
    auto state = std::make_unique<State>();
    state->handlers = std::move(handlers);
    BusThread& bus = state->bus.emplace(busAddress);

    if (!sessionID) {
        const char* fromEnvironment = std::getenv("XDG_SESSION_ID");
        sessionID = fromEnvironment && *fromEnvironment ? std::string(fromEnvironment) : std::string("auto");
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus.bus(), sessionLockLogindName, sessionLockLogindPath,
                                    sessionLockManagerInterface, "GetSession", &error, &reply, "s",
                                    sessionID->c_str());
    const char* path = nullptr;
    if (result >= 0) result = sd_bus_message_read(reply, "o", &path);
    if (result >= 0 && path) state->sessionPath = path;
    const std::string refusal = error.message ? error.message : BusThread::errorText(result);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (result < 0 || state->sessionPath.empty())
        throw std::runtime_error("logind did not name the session " + *sessionID + ": " + refusal);

    result = sd_bus_match_signal(bus.bus(), bus.slot(), sessionLockLogindName, state->sessionPath.c_str(),
                                 "org.freedesktop.DBus.Properties", "PropertiesChanged", &State::onSignal,
                                 state.get());
    if (result < 0)
        throw std::runtime_error("Could not subscribe to the session's changes: " +
                                 BusThread::errorText(result));
    bus.serve("The session's lock is no longer watched");
    return std::unique_ptr<SessionLockMonitor>(new SessionLockMonitor(std::move(state)));
}

SessionLockMonitor::~SessionLockMonitor() = default;

const std::string& SessionLockMonitor::sessionPath() const {
    return state_->sessionPath;
}

bool SessionLockMonitor::listening() const {
    return state_->bus->listening();
}

} // namespace morvane
