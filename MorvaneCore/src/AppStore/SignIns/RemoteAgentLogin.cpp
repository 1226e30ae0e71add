// Signing this computer's agent tools in on behalf of a paired device, and the sign-in state of
// every tool that the connected devices are told.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Credentials/ProviderAuthStatusList.h"
#include "MorvaneCore/Credentials/ProviderAvailability.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneProtocol/HostMsg.h"

namespace morvane {

namespace asio = boost::asio;

struct SignInsRemoteAgentLoginBodies {
    using Send = std::function<asio::awaitable<void>(HostMsg)>;

    static constexpr const char* unknownSigner = "A paired device";
    static constexpr const char* noteIcon = "key.fill";

    // The sign-in's own task: what the device learns comes from the coordinator; the store
    // acts only on a success, and only while it still exists.
    static asio::awaitable<void> signIn(std::weak_ptr<AppStoreState> weak, SignIns* signIns,
                                        std::shared_ptr<AgentLoginCoordinator> coordinator,
                                        WireAgentLoginBegin begin, std::string from, Send send) {
        // The start answers the host first: a task spawned from the main thread may begin
        // inline, and nothing of the sign-in is to happen before the start has returned.
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        AgentLoginProvider provider = begin.provider;
        auto running = coordinator->run(std::move(begin), std::move(send));
        const bool succeeded = co_await std::move(running);
        if (!succeeded) co_return;
        std::shared_ptr<AppStoreState> alive = weak.lock();
        if (!alive) co_return;
        auto noting = signIns->remoteAgentLoginSucceeded(std::move(provider), std::move(from));
        co_await std::move(noting);
    }

    static std::string signerName(const RemoteAccess& remoteAccess, const std::string& deviceID) {
        for (const PairedDevice& device : remoteAccess.pairedDevices())
            if (device.deviceID == deviceID) return device.label;
        return unknownSigner;
    }

    static std::string providerName(const AgentLoginProvider& provider) {
        if (provider == AgentLoginProvider::claude()) return "Claude";
        if (provider == AgentLoginProvider::codex()) return "Codex";
        return provider.rawValue();
    }

    // The probes run on the engine, off the main thread; the process host lives in this frame
    // for as long as they do.
    static asio::awaitable<std::vector<ProviderStatus>>
    probe(asio::any_io_executor engine, const SettingsStore& settings, std::shared_ptr<Keychain> keychain) {
        ProcessHost processHost(engine, settings);
        ProviderAvailability::Probing probing;
        probing.keychain = std::move(keychain);
        auto probes = ProviderAvailability::probeAll(processHost, std::move(probing));
        auto onEngine = runOn(engine, std::move(probes));
        std::vector<ProviderStatus> statuses = co_await std::move(onEngine);
        co_return statuses;
    }
};

asio::awaitable<void> SignIns::beginAgentLogin(WireAgentLoginBegin begin, std::string from,
                                               std::function<asio::awaitable<void>(HostMsg)> send) {
    std::shared_ptr<AgentLoginCoordinator> coordinator = state_.agentLoginCoordinator();
    auto body = [weak = state_.weakState(), self = this, coordinator = std::move(coordinator),
                 begin = std::move(begin), from = std::move(from), send = std::move(send)](TaskHandle) {
        return SignInsRemoteAgentLoginBodies::signIn(weak, self, coordinator, begin, from, send);
    };
    state_.startMainTask(std::move(body));
    co_return;
}

asio::awaitable<void> SignIns::deliverAgentLoginCallback(WireAgentLoginCallback callback) {
    std::shared_ptr<AgentLoginCoordinator> coordinator = state_.agentLoginCoordinator();
    auto delivering = coordinator->deliverCallback(std::move(callback));
    co_await std::move(delivering);
}

asio::awaitable<void> SignIns::cancelAgentLogin(std::string requestID) {
    std::shared_ptr<AgentLoginCoordinator> coordinator = state_.agentLoginCoordinator();
    auto cancelling = coordinator->cancel(std::move(requestID));
    co_await std::move(cancelling);
}

asio::awaitable<void> SignIns::remoteAgentLoginSucceeded(AgentLoginProvider provider, std::string from) {
    std::string text = SignInsRemoteAgentLoginBodies::signerName(remoteAccess_, from) + " signed in to " +
                       SignInsRemoteAgentLoginBodies::providerName(provider) + " on this host.";
    auto noting =
        openChat_.noteToOpenSession(std::move(text), std::string(SignInsRemoteAgentLoginBodies::noteIcon));
    co_await std::move(noting);
    if (!remoteAccess_.syncHost()) co_return;
    auto listing = providerAuthStatuses();
    std::vector<WireProviderAuthStatus> statuses = co_await std::move(listing);
    // The host may have stopped during the probe: the list goes to the one that runs now.
    std::shared_ptr<SyncHost> host = remoteAccess_.syncHost();
    if (!host) co_return;
    auto broadcasting = host->broadcastAgentAuthStatus(std::move(statuses));
    co_await std::move(broadcasting);
}

asio::awaitable<std::vector<WireProviderAuthStatus>> SignIns::providerAuthStatuses() {
    auto probing = SignInsRemoteAgentLoginBodies::probe(state_.engineExecutor(), state_.userDefaults(),
                                                        state_.secrets());
    std::vector<ProviderStatus> statuses = co_await std::move(probing);
    auto read = [keychain = state_.secrets()] {
        return BrokeredSignInMethods::read(ProviderSignInSurroundings::ofThisProcess(keychain));
    };
    auto reading = callOn(state_.blockingExecutor(), std::move(read));
    BrokeredSignInMethods methods = co_await std::move(reading);
    co_return providerAuthStatusList(statuses, methods, state_.claudeCredentialBroker() != nullptr,
                                     state_.codexCredentialBroker() != nullptr);
}

} // namespace morvane
