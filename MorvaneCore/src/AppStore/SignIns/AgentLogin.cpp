// Signing an agent tool in from the chat or the settings window.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ClaudeLogin.h"
#include "CodexLogin.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;

struct SignInsAgentLoginBodies {
    static constexpr const char* signInIcon = "key.fill";
    static constexpr const char* doneIcon = "checkmark.seal.fill";
    static constexpr const char* failedIcon = "exclamationmark.triangle.fill";
    static constexpr std::string_view noBrowserNote =
        "No browser could be opened for the Claude sign-in \u2014 its address is shown in a window of its "
        "own, to open in a browser by hand.";

    // A new sign-in state reaches every device connected to this computer's host, when it runs.
    static asio::awaitable<void> broadcastStatuses(SignIns& signIns) {
        if (!signIns.remoteAccess_.syncHost()) co_return;
        auto listing = signIns.providerAuthStatuses();
        std::vector<WireProviderAuthStatus> statuses = co_await std::move(listing);
        std::shared_ptr<SyncHost> host = signIns.remoteAccess_.syncHost();
        if (!host) co_return;
        auto broadcasting = host->broadcastAgentAuthStatus(std::move(statuses));
        co_await std::move(broadcasting);
    }

    // The notes and the broker's sign-in, between raising and lowering the flag.
    // The line that follows "Opening … in your browser" where no browser took the page.
    static asio::awaitable<void> noteNoBrowser(std::shared_ptr<AppStoreState> keep, SignIns& signIns) {
        co_await signIns.openChat_.noteToOpenSession(std::string(noBrowserNote), std::string(failedIcon));
    }

    static asio::awaitable<void> runClaude(SignIns& signIns, ClaudeCredentialBroker& broker) {
        co_await signIns.openChat_.noteToOpenSession("Opening Claude sign-in in your browser\u2026",
                                                     std::string(signInIcon));
        // Told on the broker's strand; the line is written from the main thread, as every line
        // of the sign-in is, while the sign-in goes on.
        std::function<void()> noBrowser = [&signIns, keep = signIns.state_.sharedState(),
                                           main = signIns.state_.mainExecutor()] {
            main->post([&signIns, keep, main] {
                asio::co_spawn(main->asioExecutor(), noteNoBrowser(keep, signIns), asio::detached);
            });
        };
        std::optional<std::string> failure = co_await claudeLoginFailure(broker, std::move(noBrowser));
        if (failure) {
            signIns.state_.setLastError(*failure);
            co_await signIns.openChat_.noteToOpenSession(*failure, std::string(failedIcon));
            co_return;
        }
        co_await signIns.openChat_.noteToOpenSession(
            "Claude sign-in complete \u2014 retry your message to continue.", std::string(doneIcon));
        co_await broadcastStatuses(signIns);
    }

    static asio::awaitable<void> runCodex(SignIns& signIns, CodexCredentialBroker& broker) {
        co_await signIns.openChat_.noteToOpenSession("Opening Codex sign-in in your browser\u2026",
                                                     std::string(signInIcon));
        std::optional<std::string> failure = co_await codexLoginFailure(broker);
        if (failure) {
            signIns.state_.setLastError(*failure);
            co_await signIns.openChat_.noteToOpenSession(*failure, std::string(failedIcon));
            co_return;
        }
        co_await signIns.openChat_.noteToOpenSession(
            "Codex sign-in complete \u2014 retry your message to continue.", std::string(doneIcon));
        co_await broadcastStatuses(signIns);
    }
};

asio::awaitable<void> SignIns::loginClaude() {
    if (table_.claudeLoginInProgress()) co_return;
    std::shared_ptr<ClaudeCredentialBroker> broker = state_.claudeCredentialBroker();
    if (!broker) {
        state_.setLastError(std::string("Claude sign-in is unavailable in this build."));
        co_return;
    }
    table_.setClaudeLoginInProgress(true);
    // The flag goes down on every way out, so that a failure here never blocks the next
    // sign-in. (Not from a guard's destructor: a frame destroyed with its loop must not write
    // the store.)
    try {
        co_await SignInsAgentLoginBodies::runClaude(*this, *broker);
    } catch (...) {
        table_.setClaudeLoginInProgress(false);
        throw;
    }
    table_.setClaudeLoginInProgress(false);
}

asio::awaitable<void> SignIns::loginCodex() {
    if (table_.codexLoginInProgress()) co_return;
    std::shared_ptr<CodexCredentialBroker> broker = state_.codexCredentialBroker();
    if (!broker) {
        state_.setLastError(std::string("Codex sign-in is unavailable in this build."));
        co_return;
    }
    table_.setCodexLoginInProgress(true);
    // As for Claude: the flag goes down on every way out, never from a destructor.
    try {
        co_await SignInsAgentLoginBodies::runCodex(*this, *broker);
    } catch (...) {
        table_.setCodexLoginInProgress(false);
        throw;
    }
    table_.setCodexLoginInProgress(false);
}

asio::awaitable<void> SignIns::login(BackendID backend) {
    switch (backend) {
    case BackendID::claudeCode:
        co_await loginClaude();
        break;
    case BackendID::codex:
    case BackendID::codexExec:
        co_await loginCodex();
        break;
    default:
        break;
    }
}

} // namespace morvane
