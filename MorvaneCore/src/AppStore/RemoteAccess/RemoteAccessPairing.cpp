// Pairing in both directions. As the host, this computer opens a pairing window on its sync host
// and shows the code; a computer or cloud runner that completes the handshake in it waits for the
// user's answer (or a control-scope device's) before it is admitted. As the joining side, the
// code of another host goes to the peer client.
//
// Only one request waits at a time: its continuation, its timer and the request shown are set
// and cleared together in one main-thread turn, so the waiting handshake is answered once.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANAddress.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/TailnetListener.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/MeshPairing.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/WireMacPairRequest.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

namespace asio = boost::asio;

struct RemoteAccessPairingBodies {
    // Declines the waiting request once its time is up, unless an answer came first: the answer
    // cancels this task in the turn it resolves the request.
    static asio::awaitable<void> approvalTimer(std::weak_ptr<AppStoreState> weak, RemoteAccess* self,
                                               TaskHandle task) {
        std::shared_ptr<MonotonicClock> clock;
        std::uint64_t pause = 0;
        {
            auto state = weak.lock();
            if (!state) co_return;
            clock = state->sharedMonotonicClock();
            const auto timeout = self->macPairApprovalTimeout_.count();
            pause = timeout > 0 ? static_cast<std::uint64_t>(timeout) : 0;
        }
        try {
            co_await sleepFor(*clock, pause);
        } catch (const boost::system::system_error& error) {
            if (error.code() != asio::error::operation_aborted) throw;
        }
        if (task.isCancelled()) co_return;
        if (auto state = weak.lock()) self->resolveMacPairing(false);
    }

    // The host stops taking the code once its window's lifetime is over; the code shown (and a
    // request still waiting in that window) goes at the same moment, so nobody is shown a code
    // that no longer pairs. A window reopened meanwhile has another code and stays.
    static asio::awaitable<void> windowExpiry(std::weak_ptr<AppStoreState> weak, RemoteAccess* self,
                                              std::string code, std::uint64_t openedAt,
                                              std::uint64_t lifetime) {
        std::shared_ptr<MonotonicClock> clock;
        {
            auto state = weak.lock();
            if (!state) co_return;
            clock = state->sharedMonotonicClock();
        }
        const std::uint64_t elapsed = clock->nowNanos() - openedAt;
        if (elapsed < lifetime) co_await sleepFor(*clock, lifetime - elapsed);
        auto state = weak.lock();
        if (!state || self->table_.pairingQR() != code) co_return;
        self->table_.setPairingQR(std::nullopt);
        self->resolveMacPairing(false);
        if (std::shared_ptr<SyncHost> host = self->table_.syncHost()) {
            auto closing = host->cancelPairing();
            co_await std::move(closing);
        }
    }
};

asio::awaitable<void> RemoteAccess::beginPairing() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<SyncHost> host = table_.syncHost();
    if (!host) co_return;

    bool includeTailnet = false;
    std::optional<std::string> tailnetHost;
    std::optional<std::uint16_t> tailnetPort;
    if (table_.syncActiveTransports().contains(SyncTransportHint::tailnet) && table_.syncTailnetListener()) {
        includeTailnet = true;
        tailnetPort = table_.syncTailnetListener()->port();
        std::shared_ptr<TailnetNode> node = TailnetNode::shared(state_.engineExecutor());
        std::optional<TailnetAddresses> addresses = co_await node->addresses();
        if (addresses) tailnetHost = addresses->ip4 ? addresses->ip4 : addresses->ip6;
        if (table_.syncHost() != host) co_return;
    }

    std::optional<std::string> lanHost = LANAddress::primaryIPv4();
    std::optional<std::uint16_t> lanPort;
    if (const auto& lan = table_.syncLANListener()) lanPort = lan->assignedPort();
    const SyncTransportHint transport = includeTailnet ? SyncTransportHint::tailnet : SyncTransportHint::lan;

    std::optional<WireRelayMembership> relay;
    if (table_.syncActiveTransports().contains(SyncTransportHint::relay) && table_.syncRelayListener()) {
        std::string name = makeUUIDString().substr(0, 8);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string device = "pair-" + name;
        auto minting = mintRelayMembership(device);
        relay = co_await std::move(minting);
        if (table_.syncHost() != host) co_return;
    }

    const std::uint64_t openedAt = state_.monotonicClock().nowNanos();
    auto opening = host->beginPairing(std::move(lanHost), lanPort, transport, std::move(tailnetHost),
                                      tailnetPort, std::move(relay));
    PairingPayload payload = co_await std::move(opening);
    // Remote access stopped while the window opened: its code reaches nobody.
    if (table_.syncHost() != host) co_return;
    std::optional<std::string> text;
    try {
        text = payload.qrString();
    } catch (const std::exception& error) {
        logError(LogCategory::mesh, std::string("The pairing code could not be encoded: ") + error.what());
    }
    table_.setPairingQR(text);
    if (!text) co_return;
    const auto lifetime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(host->durations().pairingWindowLifetime);
    auto expiry = [weak = state_.weakState(), self = this, code = *text, openedAt,
                   nanos =
                       static_cast<std::uint64_t>(std::max<std::int64_t>(lifetime.count(), 0))](TaskHandle) {
        return RemoteAccessPairingBodies::windowExpiry(weak, self, code, openedAt, nanos);
    };
    state_.startMainTask(std::move(expiry));
}

asio::awaitable<void> RemoteAccess::endPairing() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (std::shared_ptr<SyncHost> host = table_.syncHost()) co_await host->cancelPairing();
    table_.setPairingQR(std::nullopt);
    resolveMacPairing(false);
    co_await refreshPairedDevices();
}

asio::awaitable<std::optional<std::string>> RemoteAccess::mintPairingCode() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!table_.syncHost()) co_return std::nullopt;
    co_await beginPairing();
    co_return table_.pairingQR();
}

asio::awaitable<void> RemoteAccess::cancelPairingCode() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await endPairing();
}

asio::awaitable<bool> RemoteAccess::approveMacPairing(std::string deviceID, std::string label,
                                                      std::string fingerprint) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (state_.meshAutoApprovePairing()) co_return true;
    if (table_.macPairContinuation()) co_return false;
    if (!table_.pairingQR()) co_return false;

    table_.setPendingMacPairRequest(MacPairRequest{deviceID, label, std::move(fingerprint)});
    state_.events().broadcast(HostBroadcast::macPairRequested(WireMacPairRequest{deviceID, label}));

    // The answer is stored before the event wakes this wait, both on the main thread.
    auto answer = std::make_shared<bool>(false);
    auto answered = std::make_shared<OneShotEvent>();
    table_.setMacPairContinuation(Continuation<bool>([answer, answered](bool approve) {
        *answer = approve;
        answered->set();
    }));
    auto timer = [weak = state_.weakState(), self = this](TaskHandle task) {
        return RemoteAccessPairingBodies::approvalTimer(weak, self, std::move(task));
    };
    table_.setMacPairTimeoutTask(state_.startMainTask(std::move(timer)));
    co_await answered->wait();
    co_return *answer;
}

void RemoteAccess::resolveMacPairing(bool approve) {
    if (std::optional<TaskHandle> timer = table_.macPairTimeoutTask()) {
        timer->cancel();
        table_.setMacPairTimeoutTask(std::nullopt);
    }
    if (const auto& pending = table_.pendingMacPairRequest())
        state_.events().broadcast(HostBroadcast::macPairResolved(pending->deviceID, approve));
    table_.setPendingMacPairRequest(std::nullopt);
    // Taken and cleared before it is resumed: a second answer in this turn finds nothing.
    if (std::optional<Continuation<bool>> waiting = table_.macPairContinuation()) {
        table_.setMacPairContinuation(std::nullopt);
        waiting->resume(approve);
    }
}

asio::awaitable<void> RemoteAccess::respondToMacPairing(std::string deviceID, bool approve) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const auto& pending = table_.pendingMacPairRequest();
    if (pending && pending->deviceID == deviceID) resolveMacPairing(approve);
    co_return;
}

asio::awaitable<void> RemoteAccess::pairPeerMac(std::string code) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    auto client = std::dynamic_pointer_cast<MeshPeerClient>(state_.peerClient());
    if (!client) throw PeerPairError::meshOffline();
    std::optional<PeerAddresses> addresses = co_await hooks_.currentLocalAddresses();
    auto handing = client->setLocalAddresses(std::move(addresses));
    co_await std::move(handing);
    // The host's presence reaches the store through the peer client's own updates.
    auto pairing = client->pair(std::move(code));
    co_await std::move(pairing);
    co_await refreshPairedDevices();
}

void RemoteAccess::setMacPairApprovalTimeout(Duration timeout) {
    macPairApprovalTimeout_ = timeout;
}

void RemoteAccess::setPairingWindowLifetime(Duration lifetime) {
    pairingWindowLifetime_ = lifetime;
}

} // namespace morvane
