// Signing an agent tool in from the chat or the settings window, and the store's notes in the
// open chat.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreClaudeLogin.h"
#include "AppStoreCodexLogin.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr const char* signInIcon = "key.fill";
constexpr const char* doneIcon = "checkmark.seal.fill";
constexpr const char* failedIcon = "exclamationmark.triangle.fill";

// A new sign-in state reaches every device connected to this computer's host, when it runs.
asio::awaitable<void> agentLoginBroadcastStatuses(AppStore& store) {
    if (!store.syncHost()) co_return;
    auto listing = store.providerAuthStatuses();
    std::vector<WireProviderAuthStatus> statuses = co_await std::move(listing);
    std::shared_ptr<SyncHost> host = store.syncHost();
    if (!host) co_return;
    auto broadcasting = host->broadcastAgentAuthStatus(std::move(statuses));
    co_await std::move(broadcasting);
}

// The notes and the broker's sign-in, between raising and lowering the flag.
asio::awaitable<void> runClaudeLogin(AppStore& store, ClaudeCredentialBroker& broker) {
    co_await store.noteToOpenSession("Opening Claude sign-in in your browser\u2026", std::string(signInIcon));
    std::optional<std::string> failure = co_await claudeLoginFailure(broker);
    if (failure) {
        store.setLastError(*failure);
        co_await store.noteToOpenSession(*failure, std::string(failedIcon));
        co_return;
    }
    co_await store.noteToOpenSession("Claude sign-in complete \u2014 retry your message to continue.",
                                     std::string(doneIcon));
    co_await agentLoginBroadcastStatuses(store);
}

asio::awaitable<void> runCodexLogin(AppStore& store, CodexCredentialBroker& broker) {
    co_await store.noteToOpenSession("Opening Codex sign-in in your browser\u2026", std::string(signInIcon));
    std::optional<std::string> failure = co_await codexLoginFailure(broker);
    if (failure) {
        store.setLastError(*failure);
        co_await store.noteToOpenSession(*failure, std::string(failedIcon));
        co_return;
    }
    co_await store.noteToOpenSession("Codex sign-in complete \u2014 retry your message to continue.",
                                     std::string(doneIcon));
    co_await agentLoginBroadcastStatuses(store);
}

} // namespace

asio::awaitable<void> AppStore::loginClaude() {
    if (claudeLoginInProgress()) co_return;
    std::shared_ptr<ClaudeCredentialBroker> broker = claudeCredentialBroker();
    if (!broker) {
        setLastError(std::string("Claude sign-in is unavailable in this build."));
        co_return;
    }
    setClaudeLoginInProgress(true);
    // The flag goes down on every way out, so that a failure here never blocks the next
    // sign-in. (Not from a guard's destructor: a frame destroyed with its loop must not write
    // the store.)
    try {
        co_await runClaudeLogin(*this, *broker);
    } catch (...) {
        setClaudeLoginInProgress(false);
        throw;
    }
    setClaudeLoginInProgress(false);
}

asio::awaitable<void> AppStore::loginCodex() {
    if (codexLoginInProgress()) co_return;
    std::shared_ptr<CodexCredentialBroker> broker = codexCredentialBroker();
    if (!broker) {
        setLastError(std::string("Codex sign-in is unavailable in this build."));
        co_return;
    }
    setCodexLoginInProgress(true);
    // As for Claude: the flag goes down on every way out, never from a destructor.
    try {
        co_await runCodexLogin(*this, *broker);
    } catch (...) {
        setCodexLoginInProgress(false);
        throw;
    }
    setCodexLoginInProgress(false);
}

asio::awaitable<void> AppStore::login(BackendID backend) {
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

asio::awaitable<void> AppStore::noteToOpenSession(std::string text, std::optional<std::string> icon) {
    const std::optional<SessionID> open = openSessionID();
    if (!open) co_return;
    const auto found = controllers().find(*open);
    if (found == controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    co_await controller->note(std::move(text), std::move(icon));
}

} // namespace morvane
