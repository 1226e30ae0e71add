#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MorvaneCore/Credentials/AgentCredentialFormats.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"
#include "PrivateFile.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view credentialFileName = ".credentials.json";
constexpr std::string_view itemLabel = "Morvane Claude sign-in";
constexpr std::string_view lifetimeLabel = "Morvane Claude sign-in lifetime";
// The lifetime assumed for the write-back bound until a sign-in or refresh has recorded one:
// the vendor's usual one-hour access token.
constexpr double assumedLifetimeSeconds = 3600;

// One process-wide lock: two write-backs (from any number of keychain objects) never
// interleave their read, compare and write.
std::mutex& writeBackLock() {
    static std::mutex lock;
    return lock;
}

std::optional<JSONValue> parseJSON(std::string_view text) {
    try {
        return JSONValue::parse(text);
    } catch (const JSONError&) {
        return std::nullopt;
    }
}

// The "claudeAiOauth" object of a login text.
std::optional<JSONObject> oauthObject(std::string_view text) {
    auto root = parseJSON(text);
    if (!root) return std::nullopt;
    const JSONValue* inner = (*root)["claudeAiOauth"];
    if (!inner || !inner->objectValue()) return std::nullopt;
    return *inner->objectValue();
}

// The scopes as a sorted list (an array of texts, or one text of names separated by white
// space), so that two logins granting the same scopes in another order compare equal.
std::optional<std::vector<std::string>> scopesOf(const JSONObject& oauth) {
    const JSONValue* scopes = oauth.find("scopes");
    if (!scopes) return std::nullopt;
    std::vector<std::string> out;
    if (const auto* array = scopes->arrayValue()) {
        for (const auto& entry : *array) {
            const auto* text = entry.stringValue();
            if (!text) return std::nullopt;
            if (!text->empty()) out.push_back(*text);
        }
    } else if (const auto* text = scopes->stringValue()) {
        std::size_t start = 0;
        while (start < text->size()) {
            const auto begin = text->find_first_not_of(" \t\r\n", start);
            if (begin == std::string::npos) break;
            auto end = text->find_first_of(" \t\r\n", begin);
            if (end == std::string::npos) end = text->size();
            out.push_back(text->substr(begin, end - begin));
            start = end;
        }
    } else {
        return std::nullopt;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> subscriptionTypeOf(const JSONObject& oauth) {
    const JSONValue* value = oauth.find("subscriptionType");
    if (!value || !value->stringValue()) return std::nullopt;
    return *value->stringValue();
}

UniqueFd openFolder(const fs::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The file `name` in `folder` as UTF-8 text: a regular file (never through a link, never a
// FIFO that would block) of at most `ClaudeLoginKeychain::maxFileBytes`.
std::optional<std::string> readCapped(int folder, std::string_view name, const fs::path& shownPath) {
    std::optional<std::string> text = private_file::readText(folder, std::string(name).c_str(), O_NOFOLLOW,
                                                             ClaudeLoginKeychain::maxFileBytes);
    if (text) return text;
    if (errno == EFBIG)
        logNotice(LogCategory::claudeauth,
                  "Ignoring the oversized Claude credential file " + shownPath.string());
    else if (errno != ENOENT)
        logDebug(LogCategory::claudeauth, "Cannot read " + shownPath.string() + ": " + std::strerror(errno));
    return std::nullopt;
}

// Replaces `name` in `folder` with `text`, 0600; errno kept for the caller's log line.
bool writeAtomically(int folder, std::string_view name, std::string_view text) {
    return private_file::replace(folder, name, text);
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace

ClaudeLoginKeychain::ClaudeLoginKeychain(std::shared_ptr<KeychainOwnedAccess> keychain, Clock now)
    : ClaudeLoginKeychain(std::move(keychain), std::move(now), disabledByEnvironment()) {}

ClaudeLoginKeychain::ClaudeLoginKeychain(std::shared_ptr<KeychainOwnedAccess> keychain, Clock now,
                                         bool disabled)
    : keychain_(std::move(keychain)), now_(std::move(now)), disabled_(disabled) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

bool ClaudeLoginKeychain::disabledByEnvironment() {
    const char* value = std::getenv("MORVANE_DISABLE_LOGIN_SYNC");
    return value && std::string_view(value) == "1";
}

KeychainQuery ClaudeLoginKeychain::ownedIdentity() {
    return KeychainQuery{std::string(service), std::string(account), std::nullopt};
}

bool ClaudeLoginKeychain::isValidLogin(std::string_view text) {
    return ClaudeCredentialFormat::isValidLogin(text);
}

std::optional<double> ClaudeLoginKeychain::expiresAt(std::string_view text) {
    return ClaudeCredentialFormat::expiresAt(text);
}

bool ClaudeLoginKeychain::shouldWriteBack(std::string_view candidate,
                                          std::optional<std::string_view> current) {
    if (!isValidLogin(candidate)) return false;
    const auto candidateExpiry = expiresAt(candidate);
    if (!candidateExpiry) return false;
    if (!current) return true;
    if (candidate == *current) return false;
    const auto currentExpiry = expiresAt(*current);
    return currentExpiry && *currentExpiry < *candidateExpiry;
}

bool ClaudeLoginKeychain::shouldExport(std::string_view stored,
                                       std::optional<std::string_view> existingFile) {
    if (!existingFile || !isValidLogin(*existingFile)) return true;
    const auto fileExpiry = expiresAt(*existingFile);
    const auto storedExpiry = expiresAt(stored);
    if (!fileExpiry || !storedExpiry) return true;
    return *fileExpiry <= *storedExpiry;
}

std::optional<std::string> ClaudeLoginKeychain::accessToken(std::string_view text) {
    auto oauth = oauthObject(text);
    if (!oauth) return std::nullopt;
    const JSONValue* token = oauth->find("accessToken");
    if (!token || !token->stringValue() || token->stringValue()->empty()) return std::nullopt;
    return *token->stringValue();
}

std::optional<std::string> ClaudeLoginKeychain::cliLogin(const fs::path& home) {
    if (home.empty()) return std::nullopt;
    const fs::path folder = home / ".claude";
    // The folder may be a link (a user's configuration kept elsewhere): it is the user's own.
    UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) return std::nullopt;
    std::optional<std::string> text =
        readCapped(descriptor.get(), credentialFileName, folder / credentialFileName);
    if (!text || !text::isValidUTF8(*text) || !isValidLogin(*text)) return std::nullopt;
    return text;
}

bool ClaudeLoginKeychain::disabled() const {
    std::lock_guard guard(mutex_);
    return disabled_;
}

void ClaudeLoginKeychain::setDisabled(bool disabled) {
    std::lock_guard guard(mutex_);
    disabled_ = disabled;
}

// The keychain is asked while `mutex_` is held, so that a read cannot put back into the cache
// a text that a concurrent write has just replaced. Only a login found is cached: an absent
// item (or a store that did not answer) is asked again next time.
std::optional<std::string> ClaudeLoginKeychain::read() {
    std::lock_guard guard(mutex_);
    if (disabled_) return std::nullopt;
    if (cacheValid_) return cached_;
    auto data = keychain_->copyData(ownedIdentity());
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    if (!text::isValidUTF8(text)) {
        logNotice(LogCategory::claudeauth, "The stored Claude sign-in is not UTF-8 text; ignoring it");
        return std::nullopt;
    }
    cached_ = text;
    cacheValid_ = true;
    return text;
}

bool ClaudeLoginKeychain::write(const std::string& text, std::optional<double> grantedLifetimeSeconds) {
    std::lock_guard guard(mutex_);
    if (disabled_ || !isValidLogin(text)) return false;
    const KeychainStatus status =
        keychain_->set(ownedIdentity().withData(bytesOf(text)), std::string(itemLabel));
    if (status != keychainSuccess) {
        // What the store holds now is unknown: the next read asks it.
        cacheValid_ = false;
        cached_.reset();
        logError(LogCategory::claudeauth,
                 "Could not store the Claude sign-in (status " + std::to_string(status) + ")");
        return false;
    }
    cached_ = text;
    cacheValid_ = true;
    if (grantedLifetimeSeconds && std::isfinite(*grantedLifetimeSeconds) && *grantedLifetimeSeconds > 0) {
        KeychainQuery lifetime{std::string(service), std::string(lifetimeAccount), std::nullopt};
        const KeychainStatus lifetimeStatus = keychain_->set(
            lifetime.withData(bytesOf(std::to_string(*grantedLifetimeSeconds))), std::string(lifetimeLabel));
        if (lifetimeStatus != keychainSuccess)
            logError(LogCategory::claudeauth, "Could not store the Claude sign-in's lifetime (status " +
                                                  std::to_string(lifetimeStatus) + ")");
    }
    return true;
}

// Disabled, nothing is deleted, and the caller is told so: the login it meant to remove is
// still there.
bool ClaudeLoginKeychain::remove() {
    std::lock_guard guard(mutex_);
    if (disabled_) return false;
    cacheValid_ = false;
    cached_.reset();
    const KeychainStatus status = keychain_->remove(ownedIdentity());
    const KeychainStatus lifetimeStatus =
        keychain_->remove(KeychainQuery{std::string(service), std::string(lifetimeAccount), std::nullopt});
    return status == keychainSuccess && lifetimeStatus == keychainSuccess;
}

// A sandbox's file is written by whatever runs in the sandbox. It may replace the stored login
// only as a refreshed copy of that very login: the same sign-in, the same scopes and
// subscription, and an expiry no further ahead than a refresh could have granted (twice the last
// granted lifetime, so that a refresh shortly before the file was read still fits). Without a
// stored login there is nothing it could be a refresh of, so it is never taken.
//
// The file names no account; what ties it to one sign-in is its refresh token. Scopes and a
// subscription are shared by every account of a plan, so a login of another account would
// otherwise pass for a refresh of the user's.
namespace {

bool isPlausibleRefreshOf(std::string_view candidate, std::string_view current, double lifetimeSeconds,
                          std::chrono::system_clock::time_point now) {
    auto candidateOAuth = oauthObject(candidate);
    auto currentOAuth = oauthObject(current);
    if (!candidateOAuth || !currentOAuth) return false;
    const JSONValue* candidateRefresh = candidateOAuth->find("refreshToken");
    const JSONValue* currentRefresh = currentOAuth->find("refreshToken");
    if (!candidateRefresh || !currentRefresh || !candidateRefresh->stringValue() ||
        candidateRefresh->stringValue()->empty() || *candidateRefresh != *currentRefresh)
        return false;
    const auto candidateScopes = scopesOf(*candidateOAuth);
    if (!candidateScopes || candidateScopes != scopesOf(*currentOAuth)) return false;
    if (subscriptionTypeOf(*candidateOAuth) != subscriptionTypeOf(*currentOAuth)) return false;
    const auto expiry = ClaudeCredentialFormat::expiresAt(candidate);
    if (!expiry) return false;
    const double nowMillis = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    return *expiry <= nowMillis + 2 * lifetimeSeconds * 1000;
}

} // namespace

void ClaudeLoginKeychain::writeBackIfNewer(const fs::path& containerFile) {
    if (disabled()) return;
    UniqueFd folder =
        openFolder(containerFile.parent_path().empty() ? fs::path(".") : containerFile.parent_path());
    if (!folder) return;
    const auto candidate = readCapped(folder.get(), containerFile.filename().string(), containerFile);
    if (!candidate) return;

    std::lock_guard guard(writeBackLock());
    const auto current = read();
    if (!current || !shouldWriteBack(*candidate, *current)) return;
    double lifetime = assumedLifetimeSeconds;
    if (auto recorded =
            keychain_->copyData({std::string(service), std::string(lifetimeAccount), std::nullopt})) {
        const std::string text(recorded->begin(), recorded->end());
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && std::isfinite(value) && value > 0) lifetime = value;
    }
    if (!isPlausibleRefreshOf(*candidate, *current, lifetime, now_())) {
        logNotice(LogCategory::claudeauth,
                  "Not taking the Claude login of " + containerFile.string() +
                      ": it does not match the stored sign-in or expires too far ahead");
        return;
    }
    if (write(*candidate))
        logInfo(LogCategory::claudeauth, "Took over the newer Claude login of " + containerFile.string());
}

void ClaudeLoginKeychain::reconcileAndExport(const fs::path& configurationDirectory) {
    const fs::path file = configurationDirectory / credentialFileName;
    writeBackIfNewer(file);
    if (disabled()) return;
    const auto stored = read();
    if (!stored || stored->empty()) return;
    UniqueFd folder = openFolder(configurationDirectory);
    if (!folder) {
        logNotice(LogCategory::claudeauth, "Cannot open " + configurationDirectory.string() +
                                               " to export the Claude login: " + std::strerror(errno));
        return;
    }
    const auto existing = readCapped(folder.get(), credentialFileName, file);
    if (!shouldExport(*stored, existing)) return;
    if (!writeAtomically(folder.get(), credentialFileName, *stored))
        logNotice(LogCategory::claudeauth,
                  "Could not export the Claude login to " + file.string() + ": " + std::strerror(errno));
}

void ClaudeLoginKeychain::removeExportedCredential(const fs::path& configurationDirectory) {
    UniqueFd folder = openFolder(configurationDirectory);
    if (!folder) {
        if (errno != ENOENT)
            logNotice(LogCategory::claudeauth, "Cannot open " + configurationDirectory.string() +
                                                   " to remove its Claude login: " + std::strerror(errno));
        return;
    }
    if (::unlinkat(folder.get(), std::string(credentialFileName).c_str(), 0) != 0 && errno != ENOENT)
        logNotice(LogCategory::claudeauth, "Could not remove the Claude login from " +
                                               configurationDirectory.string() + ": " + std::strerror(errno));
}

} // namespace morvane
