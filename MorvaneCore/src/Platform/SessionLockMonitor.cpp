#include "MorvaneCore/Platform/SessionLockMonitor.h"

#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "BusThreadLoop.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace {

constexpr const char* sessionLockLogindName = "org.freedesktop.login1";
constexpr const char* sessionLockLogindPath = "/org/freedesktop/login1";
constexpr const char* sessionLockManagerInterface = "org.freedesktop.login1.Manager";
constexpr std::string_view sessionLockSessionInterface = "org.freedesktop.login1.Session";

std::string sessionLockErrorText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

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
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::string sessionPath;
    UniqueFd wakeup;
    std::atomic<bool> listening{true};
    std::thread thread;

    ~State() {
        if (slot) sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        if (sessionLockBecameLocked(message) && state->handlers.locked) state->handlers.locked();
        return 0;
    }

    void run() {
        const int failed = serveBusUntilWoken(bus, wakeup.get());
        if (failed < 0)
            logError(LogCategory::platform,
                     "The session's lock is no longer watched: " + sessionLockErrorText(failed));
        listening = false;
    }
};

SessionLockMonitor::SessionLockMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<SessionLockMonitor> SessionLockMonitor::start(std::optional<std::string> busAddress,
                                                              std::optional<std::string> sessionID,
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
    if (result < 0) throw std::runtime_error("Could not reach logind's bus: " + sessionLockErrorText(result));

    if (!sessionID) {
        const char* fromEnvironment = std::getenv("XDG_SESSION_ID");
        sessionID = fromEnvironment && *fromEnvironment ? std::string(fromEnvironment) : std::string("auto");
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    result = sd_bus_call_method(state->bus, sessionLockLogindName, sessionLockLogindPath,
                                sessionLockManagerInterface, "GetSession", &error, &reply, "s",
                                sessionID->c_str());
    const char* path = nullptr;
    if (result >= 0) result = sd_bus_message_read(reply, "o", &path);
    if (result >= 0 && path) state->sessionPath = path;
    const std::string refusal = error.message ? error.message : sessionLockErrorText(result);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (result < 0 || state->sessionPath.empty())
        throw std::runtime_error("logind did not name the session " + *sessionID + ": " + refusal);

    result = sd_bus_match_signal(state->bus, &state->slot, sessionLockLogindName, state->sessionPath.c_str(),
                                 "org.freedesktop.DBus.Properties", "PropertiesChanged", &State::onSignal,
                                 state.get());
    if (result < 0)
        throw std::runtime_error("Could not subscribe to the session's changes: " +
                                 sessionLockErrorText(result));
    state->wakeup = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wakeup) throw std::runtime_error("Could not make the lock monitor's wake-up descriptor");
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<SessionLockMonitor>(new SessionLockMonitor(std::move(state)));
}

SessionLockMonitor::~SessionLockMonitor() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wakeup.get(), &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

const std::string& SessionLockMonitor::sessionPath() const {
    return state_->sessionPath;
}

bool SessionLockMonitor::listening() const {
    return state_->listening;
}

} // namespace morvane
