#include "LANAvahi.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// How long to wait before trying the bus again when it could not be reached.
constexpr unsigned lanAvahiReconnectMilliseconds = 5'000;

} // namespace

LANAvahiSession::LANAvahiSession(std::string purpose, StateHandler handler)
    : purpose_(std::move(purpose)), handler_(std::move(handler)), poll_(avahi_threaded_poll_new()) {
    MORVANE_CHECK(poll_ != nullptr, "avahi_threaded_poll_new failed (out of memory)");
    connect();
    if (avahi_threaded_poll_start(poll_) < 0)
        logError(LogCategory::mesh, purpose_ + ": the Avahi thread did not start");
}

LANAvahiSession::~LANAvahiSession() {
    avahi_threaded_poll_stop(poll_);
    if (client_) {
        // The handler drops what it made on the client; the client frees it.
        handler_(client_, AVAHI_CLIENT_FAILURE);
        avahi_client_free(client_);
    }
    if (reconnect_) avahi_threaded_poll_get(poll_)->timeout_free(reconnect_);
    avahi_threaded_poll_free(poll_);
}

void LANAvahiSession::connect() {
    int error = 0;
    // Without the daemon the client waits for it, so a daemon started or restarted later is
    // picked up; only a missing bus fails here. The state callback may run inside this call and
    // sets client_ there.
    connecting_ = true;
    failedWhileConnecting_ = false;
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           &LANAvahiSession::onClientState, this, &error);
    connecting_ = false;
    if (client && failedWhileConnecting_) {
        avahi_client_free(client);
        client = nullptr;
        error = AVAHI_ERR_DISCONNECTED;
    }
    client_ = client;
    if (client) return;
    if (!reportedUnavailable_) {
        logNotice(LogCategory::mesh, purpose_ + ": no connection to the system bus for DNS-SD (" +
                                         avahi_strerror(error) + "); trying again every few seconds");
        reportedUnavailable_ = true;
    }
    scheduleReconnect();
}

void LANAvahiSession::scheduleReconnect() {
    timeval when{};
    avahi_elapse_time(&when, lanAvahiReconnectMilliseconds, 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    if (reconnect_)
        api->timeout_update(reconnect_, &when);
    else
        reconnect_ = api->timeout_new(api, &when, &LANAvahiSession::onReconnectTimer, this);
}

void LANAvahiSession::onReconnectTimer(AvahiTimeout* timeout, void* self) {
    auto& session = *static_cast<LANAvahiSession*>(self);
    // Disarmed until needed again.
    avahi_threaded_poll_get(session.poll_)->timeout_update(timeout, nullptr);
    if (!session.client_) session.connect();
}

void LANAvahiSession::onClientState(AvahiClient* client, AvahiClientState state, void* self) {
    auto& session = *static_cast<LANAvahiSession*>(self);
    if (!session.client_) session.client_ = client;
    if (state == AVAHI_CLIENT_S_RUNNING) session.reportedUnavailable_ = false;
    session.handler_(client, state);
    if (state != AVAHI_CLIENT_FAILURE) return;
    if (session.connecting_) {
        // Still inside avahi_client_new: connect() frees it once that returns.
        session.failedWhileConnecting_ = true;
        return;
    }
    logNotice(LogCategory::mesh, session.purpose_ + ": the DNS-SD client failed (" +
                                     avahi_strerror(avahi_client_errno(client)) + "); connecting again");
    // Freed here, inside its own callback, as Avahi allows; the next one begins at once.
    avahi_client_free(client);
    session.client_ = nullptr;
    session.connect();
}

} // namespace morvane
