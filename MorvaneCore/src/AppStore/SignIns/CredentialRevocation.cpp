// Deleting a credential the user asked to be rid of: mesh-wide, as a tombstone that clears this
// computer's copy and travels to every other device, or this computer's copy alone.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/MeshCredentialRevocation.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

bool SignIns::credentialRevocationReachesPeers() const {
    if (meshCredentialRevocation_ && meshCredentialRevocation_->hasPeers()) return true;
    return !remoteAccess_.pairedDevices().empty() || static_cast<bool>(state_.peerClient());
}

asio::awaitable<void> SignIns::revokeCredentialMeshWide(CredentialKind kind) {
    auto self = state_.sharedState();
    const std::function<Date()>& clock = state_.now();
    const Date deletedAt = clock ? clock() : Date::now();
    // The tombstone clears this computer's copy (moved past it when the copy is fresher than
    // the clock says) and travels to every device this one links to, even when it already
    // knew an earlier deletion of the kind.
    std::vector<CredentialTombstone> tombstones{CredentialTombstone{kind, deletedAt, credentialDeviceID()}};
    std::optional<std::string> excluding;
    asio::awaitable<void> applying = applyCredentialRevocation(std::move(tombstones), std::move(excluding));
    co_await std::move(applying);
    // A mesh service handed in at construction still hears of the deletion, so that what it
    // relays to devices beyond this computer's links learns of it too.
    if (meshCredentialRevocation_ && meshCredentialRevocation_->hasPeers()) {
        asio::awaitable<void> publishing = meshCredentialRevocation_->publishTombstone(std::move(kind));
        co_await std::move(publishing);
    }
}

asio::awaitable<void> SignIns::deleteLocalCredential(CredentialKind kind) {
    auto self = state_.sharedState();
    if (kind == CredentialKind::anthropicAPIKey()) {
        ControlAPIKeyStore(state_.secrets()).clear();
    } else if (kind == CredentialKind::openAIAPIKey()) {
        CodexControlAPIKeyStore(state_.secrets()).clear();
    } else if (kind == CredentialKind::claudeOAuth()) {
        const std::shared_ptr<ClaudeCredentialBroker> broker = state_.claudeCredentialBroker();
        // With the sign-in's sync switched off the store holds no copy to delete.
        const auto logins = broker ? broker->logins() : nullptr;
        if (logins && !logins->disabled() && !logins->remove())
            logError(LogCategory::claudeauth, "Could not delete the stored Claude sign-in");
    } else if (kind == CredentialKind::codexAuth()) {
        const std::shared_ptr<CodexCredentialBroker> broker = state_.codexCredentialBroker();
        if (!broker || broker->authFileURL().empty()) co_return;
        std::filesystem::path file = broker->authFileURL();
        auto remove = [file] {
            std::error_code error;
            std::filesystem::remove(file, error);
            return error;
        };
        const std::error_code error = co_await callOn(state_.blockingExecutor(), std::move(remove));
        if (error) logError(LogCategory::store, "Could not delete the Codex login file: " + error.message());
    }
}

} // namespace morvane
