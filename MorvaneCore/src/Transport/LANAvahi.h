#pragma once

// The connection to the Avahi daemon that the local-network listener and browser share the
// shape of: a client on the system D-Bus with a thread of its own that runs every Avahi
// callback. The client survives the daemon going away and coming back (it waits for the daemon)
// and is made anew when the bus itself went away or was not there yet.

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <functional>
#include <string>

namespace morvane {

class LANAvahiSession {
public:
    // Called on the session's thread whenever the client changes state. In any state but
    // AVAHI_CLIENT_S_RUNNING the objects made on the client before are stale: the handler
    // frees them (and forgets them) and makes new ones at the next AVAHI_CLIENT_S_RUNNING. After
    // AVAHI_CLIENT_FAILURE the client itself is freed and a new one made.
    using StateHandler = std::function<void(AvahiClient*, AvahiClientState)>;

    // `purpose` names the session in the log. Never fails: without a bus or a daemon it keeps
    // trying. The handler may run before the constructor returns, on the calling thread.
    LANAvahiSession(std::string purpose, StateHandler handler);
    // Stops the thread, then frees the client and whatever was made on it. Never call it from
    // the session's own thread.
    ~LANAvahiSession();
    LANAvahiSession(const LANAvahiSession&) = delete;
    LANAvahiSession& operator=(const LANAvahiSession&) = delete;

private:
    void connect();
    void scheduleReconnect();
    static void onClientState(AvahiClient* client, AvahiClientState state, void* self);
    static void onReconnectTimer(AvahiTimeout* timeout, void* self);

    std::string purpose_;
    StateHandler handler_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* reconnect_ = nullptr;
    bool reportedUnavailable_ = false;
    bool connecting_ = false;
    bool failedWhileConnecting_ = false;
};

} // namespace morvane
