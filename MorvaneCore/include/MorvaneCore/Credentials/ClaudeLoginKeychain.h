#pragma once

// The Claude sign-in the application owns, kept in one keychain item (service
// "xyz.ferrowind.morvane.credentials", account "claude-oauth"), and its copies in the sandboxes'
// `.credentials.json` files, kept in step by expiry: before a run the stored login is exported
// into the run's configuration folder unless the file there is newer; after a run (and before
// every export) a newer login found there is written back.
//
// A sandbox's file is outside input: a write-back takes it only when it is a valid login of the
// stored sign-in (its refresh token, the one thing in the file that names a sign-in), whose
// scopes and subscription type match the stored login's and whose expiry lies no further ahead
// than twice the lifetime last granted (kept beside the login, account
// "claude-oauth.lifetime"). Files are written through a folder descriptor opened O_NOFOLLOW, as
// a 0600 temporary file (O_EXCL|O_NOFOLLOW, synced) renamed into place, and read with a size cap.
//
// Callable from any thread. The last login read or written is cached, replaced on every write
// or delete through this object; one process-wide lock makes each write-back's read, compare and
// write one step. With `MORVANE_DISABLE_LOGIN_SYNC=1` nothing is read from or written to the
// item.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

class KeychainOwnedAccess;

class ClaudeLoginKeychain {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view service = "xyz.ferrowind.morvane.credentials";
    static constexpr std::string_view account = "claude-oauth";
    static constexpr std::string_view lifetimeAccount = "claude-oauth.lifetime";
    // A sandbox's credential file larger than this is not read.
    static constexpr std::size_t maxFileBytes = 256 * 1024;

    // `disabled` defaults to `MORVANE_DISABLE_LOGIN_SYNC` being exactly "1".
    ClaudeLoginKeychain(std::shared_ptr<KeychainOwnedAccess> keychain, Clock now);
    ClaudeLoginKeychain(std::shared_ptr<KeychainOwnedAccess> keychain, Clock now, bool disabled);

    static bool disabledByEnvironment();
    static KeychainQuery ownedIdentity();

    static bool isValidLogin(std::string_view text);
    static std::optional<double> expiresAt(std::string_view text);
    static bool shouldWriteBack(std::string_view candidate, std::optional<std::string_view> current);
    static bool shouldExport(std::string_view stored, std::optional<std::string_view> existingFile);
    // The non-empty "accessToken", else nothing.
    static std::optional<std::string> accessToken(std::string_view text);
    // The login the Claude CLI keeps of a sign-in made with it (in a terminal), as it wrote it in
    // `<home>/.claude/.credentials.json`: the file's text when it is a valid login, read with the
    // size cap and never through a link at the file; none for a missing, unreadable or invalid
    // file. Only ever read: the CLI's own login is its to refresh, and it is never taken into the
    // item, whose refreshes would rotate the refresh token the CLI holds.
    static std::optional<std::string> cliLogin(const std::filesystem::path& home);

    bool disabled() const;
    void setDisabled(bool disabled);

    std::optional<std::string> read();
    // Stores a valid login; `grantedLifetimeSeconds` (the `expires_in` the vendor granted) is
    // kept beside it for the write-back bound, when given.
    bool write(const std::string& text, std::optional<double> grantedLifetimeSeconds = std::nullopt);
    // Deletes the item (and its lifetime); false when the store reported a failure.
    bool remove();

    void writeBackIfNewer(const std::filesystem::path& containerFile);
    void reconcileAndExport(const std::filesystem::path& configurationDirectory);
    // Deletes `<dir>/.credentials.json`; a failure other than its absence is logged.
    static void removeExportedCredential(const std::filesystem::path& configurationDirectory);

private:
    std::shared_ptr<KeychainOwnedAccess> keychain_;
    Clock now_;
    mutable std::mutex mutex_; // guards the fields below
    bool disabled_;
    bool cacheValid_ = false;
    std::optional<std::string> cached_;
};

} // namespace morvane
