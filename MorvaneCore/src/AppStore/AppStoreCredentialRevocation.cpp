// Deleting a credential the user asked to be rid of: this Mac's copy first, then, through the
// mesh, every other device's.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/MeshCredentialRevocation.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

bool AppStore::credentialRevocationReachesPeers() const {
    return meshCredentialRevocation_ && meshCredentialRevocation_->hasPeers();
}

asio::awaitable<void> AppStore::revokeCredentialMeshWide(CredentialKind kind) {
    auto self = shared_from_this();
    co_await deleteLocalCredential(kind);
    // Without other devices there is nobody to send a tombstone to.
    if (credentialRevocationReachesPeers())
        co_await meshCredentialRevocation_->publishTombstone(std::move(kind));
}

asio::awaitable<void> AppStore::deleteLocalCredential(CredentialKind kind) {
    auto self = shared_from_this();
    if (kind == CredentialKind::anthropicAPIKey()) {
        ControlAPIKeyStore(secrets_).clear();
    } else if (kind == CredentialKind::openAIAPIKey()) {
        CodexControlAPIKeyStore(secrets_).clear();
    } else if (kind == CredentialKind::claudeOAuth()) {
        const std::shared_ptr<ClaudeCredentialBroker> broker = claudeCredentialBroker();
        // With the sign-in's sync switched off the store holds no copy to delete.
        const auto logins = broker ? broker->logins() : nullptr;
        if (logins && !logins->disabled() && !logins->remove())
            logError(LogCategory::claudeauth, "Could not delete the stored Claude sign-in");
    } else if (kind == CredentialKind::codexAuth()) {
        const std::shared_ptr<CodexCredentialBroker> broker = codexCredentialBroker();
        if (!broker || broker->authFileURL().empty()) co_return;
        std::filesystem::path file = broker->authFileURL();
        auto remove = [file] {
            std::error_code error;
            std::filesystem::remove(file, error);
            return error;
        };
        const std::error_code error =
            co_await app_store_work::onBlocking(blockingExecutor(), std::move(remove));
        if (error) logError(LogCategory::store, "Could not delete the Codex login file: " + error.message());
    }
}

} // namespace morvane
