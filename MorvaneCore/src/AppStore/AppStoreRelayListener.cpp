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

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/RelayWebSocket.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreRelayListenerBodies {
    static constexpr std::string_view hostRole = "host";
    static constexpr std::string_view clientRole = "client";

    // Opens a fresh room socket: the membership first, then the one-use token, then the socket.
    static asio::awaitable<std::shared_ptr<RelayRoomSocket>>
    dial(std::shared_ptr<RelayAccess> access, std::string hostID, std::shared_ptr<HTTPSClient> session,
         asio::any_io_executor executor, std::chrono::milliseconds timeout) {
        WireRelayMembership membership = co_await access->mintMembership(hostID, std::string(hostRole));
        const std::string base = RelayAPI::baseURL(membership.url);
        MintedConnectionToken token = co_await RelayAPI::mintConnectionToken(session, base, membership.token);
        const std::string url = RelayAPI::webSocketURL(base, token.token);
        std::shared_ptr<RelayWebSocket> socket = co_await RelayWebSocket::connect(executor, url, timeout);
        co_return socket;
    }

    // A report of the listener, on the main thread: dropped once the store is gone or holds
    // another start's listener.
    static void report(const std::weak_ptr<AppStore>& weakStore,
                       const std::weak_ptr<RelayListener>& weakListener, std::optional<std::string> status) {
        auto store = weakStore.lock();
        auto listener = weakListener.lock();
        if (!store || !listener || store->syncRelayListener() != listener) return;
        store->relayStatusChanged(std::move(status));
    }
};

std::shared_ptr<HTTPSClient> AppStore::remoteAccessRelaySession() {
    if (!remoteAccessServices_.relaySession) {
        // http only to a loopback host (a relay stand-in); every other base must be https.
        HTTPSClient::Options options;
        options.allowLoopbackHTTP = true;
        remoteAccessServices_.relaySession = HTTPSClient::create(engineExecutor(), options);
    }
    return remoteAccessServices_.relaySession;
}

asio::awaitable<AppStore::RelayStart> AppStore::startRelayListener(DeviceIdentity identity) {
    using Bodies = AppStoreRelayListenerBodies;
    auto self = shared_from_this();
    std::shared_ptr<HTTPSClient> session = remoteAccessRelaySession();
    const std::string base =
        RelayAccess::resolveBaseURL(&ServiceEndpoints::processEnvironment, &userDefaults());
    std::shared_ptr<RelayAccess> access =
        RelayAccess::create(engineExecutor(), identity, base, session, secrets());
    const std::string hostID = identity.hostID();

    RelayListener::Dial dial = [access, hostID, session, executor = engineExecutor(),
                                timeout = remoteAccessServices_.relaySocketTimeout] {
        return Bodies::dial(access, hostID, session, executor, timeout);
    };
    std::shared_ptr<RelayListener> listener =
        remoteAccessServices_.relayRetryDelay
            ? RelayListener::create(engineExecutor(), std::move(dial),
                                    remoteAccessServices_.relayWatchdogInterval,
                                    remoteAccessServices_.relayRetryDelay)
            : RelayListener::create(engineExecutor(), std::move(dial),
                                    remoteAccessServices_.relayWatchdogInterval);

    std::weak_ptr<RelayListener> weakListener = listener;
    listener->setStatusChanged([weakStore = weak_from_this(), weakListener,
                                main = mainAsio_](const std::optional<std::string>& status) {
        asio::post(main,
                   [weakStore, weakListener, status] { Bodies::report(weakStore, weakListener, status); });
    });

    std::exception_ptr failure;
    try {
        co_await listener->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                  "relay room socket connected (first dial)", std::nullopt, now()());
        co_return RelayStart{access, listener, std::nullopt};
    }
    const std::string text = describe(failure);
    meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                              "relay first connect failed", text, now()());
    co_return RelayStart{access, listener, "Relay: " + text + " Retrying\u2026"};
}

asio::awaitable<std::optional<WireRelayMembership>> AppStore::mintRelayMembership(std::string deviceID) {
    auto self = shared_from_this();
    std::shared_ptr<RelayAccess> access = relayAccess();
    if (!access) co_return std::nullopt;
    std::optional<WireRelayMembership> membership;
    std::exception_ptr failure;
    try {
        membership = co_await access->mintMembership(std::move(deviceID),
                                                     std::string(AppStoreRelayListenerBodies::clientRole));
    } catch (...) {
        failure = std::current_exception();
    }
    // The device goes on without a relay membership; the sync host asks again.
    if (failure)
        meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                  "relay membership mint failed", describe(failure), now()());
    co_return membership;
}

} // namespace morvane
