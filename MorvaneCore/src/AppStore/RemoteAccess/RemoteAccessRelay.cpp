// The relay as one of remote access's connection methods: the relay client of a start, the room
// listener that keeps this computer's room socket open (a "host" membership traded for a
// connection token, then the socket), the listener's reports routed to the store, and the
// "client" memberships with which paired devices join the room.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/RelayWebSocket.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

namespace asio = boost::asio;

// Stateless helpers for startRelayListener and mintRelayMembership: dial opens one socket from the
// values handed to it, and report carries a status back to the store.
struct RemoteAccessRelayBodies {
    static constexpr std::string_view hostRole = "host";
    static constexpr std::string_view clientRole = "client";

    // Opens a fresh room socket: the membership first, then the one-use token, then the socket.
    static asio::awaitable<std::shared_ptr<RelayRoomSocket>>
    dial(std::shared_ptr<RelayAccess> access, std::string hostID, std::shared_ptr<HTTPSClient> session,
         asio::any_io_executor executor, std::chrono::milliseconds timeout) {
        WireRelayMembership membership = co_await access->mintMembership(hostID, std::string(hostRole));
        // The base comes from the membership's own URL, not from the one resolved at the start, so
        // the token and the socket are asked of the same relay the membership names.
        const std::string base = RelayAPI::baseURL(membership.url);
        MintedConnectionToken token = co_await RelayAPI::mintConnectionToken(session, base, membership.token);
        const std::string url = RelayAPI::webSocketURL(base, token.token);
        std::shared_ptr<RelayWebSocket> socket = co_await RelayWebSocket::connect(executor, url, timeout);
        co_return socket;
    }

    // A report of the listener, on the main thread: dropped once the store is gone or holds
    // another start's listener.
    static void report(const std::weak_ptr<AppStoreState>& weakState, RemoteAccess* self,
                       const std::weak_ptr<RelayListener>& weakListener, std::optional<std::string> status) {
        auto state = weakState.lock();
        auto listener = weakListener.lock();
        // Compared by identity, so a late report from a replaced listener can't overwrite the
        // state of the current one. startRelayListener doesn't store its listener in the table, so
        // reports that run before it is stored there are dropped too; the outcome of the first
        // dial travels in RelayStart instead.
        if (!state || !listener || self->table_.syncRelayListener() != listener) return;
        self->relayStatusChanged(std::move(status));
    }
};

std::shared_ptr<HTTPSClient> RemoteAccess::remoteAccessRelaySession() {
    // Created on first use and kept, so later starts share one session; a session already set in
    // the services is used as it is, and these options don't apply to it.
    if (!remoteAccessServices_.relaySession) {
        // http only to a loopback host (a relay stand-in); every other base must be https.
        HTTPSClient::Options options;
        options.allowLoopbackHTTP = true;
        remoteAccessServices_.relaySession = HTTPSClient::create(state_.engineExecutor(), options);
    }
    return remoteAccessServices_.relaySession;
}

// A failed first dial is not thrown: the listener is returned either way, and the last field of
// RelayStart is empty on success or holds the text of the problem.
asio::awaitable<RemoteAccess::RelayStart> RemoteAccess::startRelayListener(DeviceIdentity identity) {
    using Bodies = RemoteAccessRelayBodies;
    // Holds the store across the waits below, since state_ is used again after them.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<HTTPSClient> session = remoteAccessRelaySession();
    const std::string base =
        RelayAccess::resolveBaseURL(&ServiceEndpoints::processEnvironment, &state_.userDefaults());
    std::shared_ptr<RelayAccess> access =
        RelayAccess::create(state_.engineExecutor(), identity, base, session, state_.secrets());
    const std::string hostID = identity.hostID();

    // Captures values and shared pointers but not this, so a later dial doesn't depend on
    // RemoteAccess. The lambda only forwards them: Bodies::dial takes its parameters by value, so
    // the running coroutine owns its copies.
    RelayListener::Dial dial = [access, hostID, session, executor = state_.engineExecutor(),
                                timeout = remoteAccessServices_.relaySocketTimeout] {
        return Bodies::dial(access, hostID, session, executor, timeout);
    };
    // The retry delay is passed only when one is set; otherwise the shorter call leaves it to the
    // listener. Only one branch runs, so dial is moved once.
    std::shared_ptr<RelayListener> listener =
        remoteAccessServices_.relayRetryDelay
            ? RelayListener::create(state_.engineExecutor(), std::move(dial),
                                    remoteAccessServices_.relayWatchdogInterval,
                                    remoteAccessServices_.relayRetryDelay)
            : RelayListener::create(state_.engineExecutor(), std::move(dial),
                                    remoteAccessServices_.relayWatchdogInterval);

    // Weak because the listener holds the callback that captures it; a shared pointer there would
    // keep the listener alive through itself.
    std::weak_ptr<RelayListener> weakListener = listener;
    // Set before connect, so that the first dial is covered as well. The status is copied into the
    // posted handler, because the reference may be gone by the time the main thread runs it.
    listener->setStatusChanged(
        [weakState = state_.weakState(), self = this, weakListener,
         main = state_.mainExecutor()->asioExecutor()](const std::optional<std::string>& status) {
            asio::post(main, [weakState, self, weakListener, status] {
                Bodies::report(weakState, self, weakListener, status);
            });
        });

    std::exception_ptr failure;
    try {
        co_await listener->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                         "relay room socket connected (first dial)", std::nullopt,
                                         state_.now()());
        co_return RelayStart{access, listener, std::nullopt};
    }
    const std::string text = describe(failure);
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                     "relay first connect failed", text, state_.now()());
    co_return RelayStart{access, listener, "Relay: " + text + " Retrying\u2026"};
}

// Gives an empty result both without relay access and when minting fails, and never passes the
// minting error on. So beginPairing still opens its window and shows a code, only without a
// membership in it.
asio::awaitable<std::optional<WireRelayMembership>> RemoteAccess::mintRelayMembership(std::string deviceID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // A copy of the pointer, so the access outlives the wait even if the table lets go of it
    // meanwhile.
    std::shared_ptr<RelayAccess> access = table_.relayAccess();
    if (!access) co_return std::nullopt;
    std::optional<WireRelayMembership> membership;
    std::exception_ptr failure;
    try {
        membership = co_await access->mintMembership(std::move(deviceID),
                                                     std::string(RemoteAccessRelayBodies::clientRole));
    } catch (...) {
        failure = std::current_exception();
    }
    // The device goes on without a relay membership; the sync host asks again.
    if (failure)
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                         "relay membership mint failed", describe(failure), state_.now()());
    co_return membership;
}

// A value means a failed dial, an empty one a connected socket. Each case updates both tables, so
// the relay is either listed as active or has a health message, not both. beginPairing reads the
// active set and mints no membership while the relay is missing from it.
void RemoteAccess::relayStatusChanged(std::optional<std::string> problem) {
    if (problem) {
        table_.modifySyncTransportHealth([&](auto& health) {
            // With the problem "timed out." the message reads "Relay: timed out. Retrying…". It is
            // built before the record below moves the text away; the diagnostics get the bare
            // problem.
            health[SyncTransportHint::relay] = "Relay: " + *problem + " Retrying\u2026";
        });
        table_.modifySyncActiveTransports([](auto& active) { active.erase(SyncTransportHint::relay); });
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                         "relay dial failed", std::move(problem), state_.now()());
        return;
    }
    // Erasing a missing entry does nothing, so a connection reported twice leaves the same state.
    table_.modifySyncTransportHealth([](auto& health) { health.erase(SyncTransportHint::relay); });
    table_.modifySyncActiveTransports([](auto& active) { active.insert(SyncTransportHint::relay); });
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                     "relay room socket connected", std::nullopt, state_.now()());
}

} // namespace morvane
