/*
 * A CredentialWorld owns the state, and the providers it makes read that state through pointers
 * and callbacks, so a test can change the environment or the clock after a provider exists. The
 * free functions make login texts, move them between strings, bytes and files, and seal or open
 * records. The world has to stay at one address and outlive what services() and provider() return.
 */
#pragma once

// What the credential tests share: a file keychain, settings and a home folder of the test's
// own, an environment the test writes instead of the process's, sign-in texts of the agents'
// formats, and sealing to a device key the way a peer would.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MorvaneCore/Cloud/CredentialProvider.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/NoiseKeys.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "Support/TempDir.h"

namespace morvane::testing {

inline std::string claudeLogin(double expiresAtMilliseconds, const std::string& access = "access-token") {
    std::ostringstream text;
    // The default of 6 digits would print 1750000000000 as 1.75e+12; with 17 it stays
    // 1750000000000.
    text.precision(17);
    text << R"({"claudeAiOauth":{"accessToken":")" << access
         << R"(","refreshToken":"refresh-token","expiresAt":)" << expiresAtMilliseconds << "}}";
    return text.str();
}

// Both values go into the JSON unescaped, so they must hold no quotes or backslashes.
inline std::string codexLogin(const std::string& lastRefresh, const std::string& refresh = "codex-refresh") {
    return R"({"tokens":{"refresh_token":")" + refresh +
           R"(","access_token":"a","account_id":"acct"},"last_refresh":")" + lastRefresh + R"("})";
}

inline std::vector<std::uint8_t> credentialBytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string credentialText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A file that can't be opened gives nullopt, while an empty one gives an empty string.
inline std::optional<std::string> credentialFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeCredentialFile(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the function returns.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

inline mode_t credentialMode(const std::filesystem::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file's
    // 0100600 becomes 0600. After a failed stat the zeroed struct gives 0.
    return info.st_mode & 07777;
}

// A record as a peer seals it to `recipient`.
inline SealedCredentialRecord sealedRecord(const CredentialKind& kind, const std::string& plaintext,
                                           const std::vector<std::uint8_t>& recipient, Date updatedAt) {
    // The record starts with an empty box because sealing needs its additionalData(), which
    // openedText() asks for again when it opens the box.
    SealedCredentialRecord record{kind, updatedAt, {}};
    const std::vector<std::uint8_t> bytes = credentialBytes(plaintext);
    record.box = SealedCredentialBox::seal(bytes, recipient, record.additionalData());
    return record;
}

inline std::vector<std::uint8_t> publicKeyOf(const X25519PrivateKey& key) {
    return std::vector<std::uint8_t>(key.publicKey().begin(), key.publicKey().end());
}

inline std::string openedText(const SealedCredentialRecord& record, const X25519PrivateKey& key) {
    return credentialText(record.box.open(key, record.additionalData()));
}

// One computer's credential world inside a temporary folder.
struct CredentialWorld {
    // Declared first: the paths below are built from it, and it is destroyed after the members
    // that use the folder.
    TempDir tmp;
    std::shared_ptr<FileKeychain> files = std::make_shared<FileKeychain>(tmp.path / "secrets");
    std::shared_ptr<KeychainOwnedAccess> keychain = std::make_shared<KeychainOwnedAccess>(nullptr, files);
    InMemorySettingsStore settings;
    std::filesystem::path home = tmp.path / "home";
    std::map<std::string, std::string> environment;
    Date clock = Date::fromUnixSeconds(1'750'000'000);
    // Read only when services() builds claudeLogins, so set it before the first call to services()
    // or provider().
    bool loginSyncDisabled = false;
    std::shared_ptr<ClaudeLoginKeychain> claudeLogins;

    CredentialWorld() { std::filesystem::create_directories(home); }

    CredentialProviderServices services() {
        // Built once and then shared by the providers of this world; a test may also put its own
        // here beforehand. Its time is the system's, so moving `clock` does not move it.
        if (!claudeLogins)
            claudeLogins = std::make_shared<ClaudeLoginKeychain>(
                keychain, [] { return std::chrono::system_clock::now(); }, loginSyncDisabled);
        CredentialProviderServices services;
        services.keychain = keychain;
        services.claudeLogins = claudeLogins;
        services.settings = &settings;
        services.home = home;
        // Looks the name up at the time of the call, so later edits to the map count. A name
        // absent from the map is unset, whatever the process's environment holds.
        services.environment = [this](const std::string& name) -> std::optional<std::string> {
            if (auto found = environment.find(name); found != environment.end()) return found->second;
            return std::nullopt;
        };
        services.now = [this] { return clock; };
        return services;
    }
    // Providers made with different IDs share this world's keychain, settings and home.
    CredentialProvider provider(const std::string& deviceID = "computer-one") {
        return CredentialProvider(deviceID, services());
    }
};

} // namespace morvane::testing
