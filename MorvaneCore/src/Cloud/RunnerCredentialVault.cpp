#include "MorvaneCore/Cloud/RunnerCredentialVault.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "CredentialFiles.h"
#include "MorvaneCore/Credentials/GitCredentialBundle.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/NoiseKeys.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Landing, removal and re-export touch the same files and variables from whichever thread the
// store's operations run on.
std::mutex& vaultMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

RunnerCredentialEnvironment::RunnerCredentialEnvironment(Lookup process) : process_(std::move(process)) {}

std::optional<std::string> RunnerCredentialEnvironment::processValue(const std::string& name) const {
    if (process_) return process_(name);
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool RunnerCredentialEnvironment::contains(const std::string& name) const {
    return value(name).has_value();
}

std::optional<std::string> RunnerCredentialEnvironment::value(const std::string& name) const {
    {
        std::lock_guard guard(mutex_);
        if (auto found = overlay_.find(name); found != overlay_.end()) return found->second;
    }
    return processValue(name);
}

void RunnerCredentialEnvironment::set(const std::string& name, std::string value) {
    std::lock_guard guard(mutex_);
    overlay_[name] = std::move(value);
}

void RunnerCredentialEnvironment::unset(const std::string& name) {
    std::lock_guard guard(mutex_);
    overlay_[name] = std::nullopt;
}

void RunnerCredentialEnvironment::applyTo(std::map<std::string, std::string>& environment) const {
    std::lock_guard guard(mutex_);
    for (const auto& [name, value] : overlay_) {
        if (value)
            environment[name] = *value;
        else
            environment.erase(name);
    }
}

const std::vector<RunnerCredentialVault::Landing>& RunnerCredentialVault::landings() {
    static const std::vector<Landing> rows{
        {CredentialKind::claudeOAuth(), ".claude/.credentials.json", std::nullopt, true},
        {CredentialKind::codexAuth(), ".codex/auth.json", std::nullopt, true},
        {CredentialKind::grokConfig(), ".grok/config.toml", std::nullopt, false},
        {CredentialKind::githubToken(), ".morvane/github-token", "GITHUB_TOKEN", false},
        {CredentialKind::anthropicAPIKey(), ".morvane/anthropic-api-key", "ANTHROPIC_API_KEY", false},
        {CredentialKind::openAIAPIKey(), ".morvane/openai-api-key", "OPENAI_API_KEY", false},
        {CredentialKind::xaiAPIKey(), ".morvane/xai-api-key", "XAI_API_KEY", false},
    };
    return rows;
}

const std::vector<CredentialKind>& RunnerCredentialVault::supportedKinds() {
    static const std::vector<CredentialKind> kinds = [] {
        std::vector<CredentialKind> all;
        for (const Landing& row : landings())
            all.push_back(row.kind);
        all.push_back(CredentialKind::gitCredentialBundle());
        return all;
    }();
    return kinds;
}

const std::vector<CredentialKind>& RunnerCredentialVault::mirrorableKinds() {
    static const std::vector<CredentialKind> kinds = [] {
        std::vector<CredentialKind> marked;
        for (const Landing& row : landings())
            if (row.mirrorable) marked.push_back(row.kind);
        return marked;
    }();
    return kinds;
}

const RunnerCredentialVault::Landing* RunnerCredentialVault::landing(const CredentialKind& kind) {
    for (const Landing& row : landings())
        if (row.kind == kind) return &row;
    return nullptr;
}

fs::path RunnerCredentialVault::processHome() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) return account->pw_dir;
    return "/";
}

std::shared_ptr<RunnerCredentialVault>
RunnerCredentialVault::loadOrCreate(fs::path home, RunnerCredentialVaultServices services) {
    const KeychainQuery identity{std::nullopt, std::string(sealingKeyAccount), std::nullopt};
    std::vector<std::uint8_t> key;
    if (services.keychain) {
        if (auto stored = services.keychain->copy(identity);
            stored && stored->size() == X25519PrivateKey::rawSize)
            key = std::move(*stored);
    }
    if (key.empty()) {
        const auto raw = X25519PrivateKey::generate().rawRepresentation();
        key.assign(raw.begin(), raw.end());
        if (services.keychain)
            services.keychain->set(identity.withData(key), "Morvane runner credential sealing key");
    }
    return std::make_shared<RunnerCredentialVault>(std::move(home), std::move(key), std::move(services));
}

RunnerCredentialVault::RunnerCredentialVault(fs::path home, std::vector<std::uint8_t> sealingKeyBytes,
                                             RunnerCredentialVaultServices services)
    : home_(std::move(home)), sealingKeyBytes_(std::move(sealingKeyBytes)), services_(std::move(services)) {
    if (!services_.environment) services_.environment = std::make_shared<RunnerCredentialEnvironment>();
}

Date RunnerCredentialVault::now() const {
    return services_.now ? services_.now() : Date::now();
}

std::vector<std::uint8_t> RunnerCredentialVault::sealingPublicKey() const {
    try {
        const X25519PrivateKey key = X25519PrivateKey::fromRaw(sealingKeyBytes_);
        return std::vector<std::uint8_t>(key.publicKey().begin(), key.publicKey().end());
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> RunnerCredentialVault::envValue(const std::vector<std::uint8_t>& bytes) {
    const std::optional<std::string> decoded = credential_files::utf8Text(bytes);
    if (!decoded) return std::nullopt;
    std::string value = text::trimmed(*decoded);
    if (value.empty()) return std::nullopt;
    return value;
}

std::vector<CredentialKind> RunnerCredentialVault::missingKinds() const {
    std::vector<CredentialKind> missing;
    for (const Landing& row : landings()) {
        if (row.envVar && services_.environment->contains(*row.envVar)) continue;
        std::error_code error;
        if (!fs::exists(home_ / row.relativePath, error)) missing.push_back(row.kind);
    }
    if (services_.settings) {
        const GitHubCredentialStore store(services_.keychain);
        if (!GitHubCredentialConfig::current(*services_.settings, store).isActive())
            missing.push_back(CredentialKind::gitCredentialBundle());
    } else {
        missing.push_back(CredentialKind::gitCredentialBundle());
    }
    return missing;
}

std::string RunnerCredentialVault::land(const SealedCredentialRecord& record) const {
    std::lock_guard guard(vaultMutex());
    if (services_.settings &&
        CredentialTombstoneStore(*services_.settings).suppresses(record.kind, record.updatedAt))
        throw SuppressedByTombstone(
            "credential kind " + record.kind.rawValue() + " was deleted mesh-wide; revision " +
            credential_files::dateText(record.updatedAt) + " does not post-date the deletion");
    const X25519PrivateKey key = X25519PrivateKey::fromRaw(sealingKeyBytes_);
    const std::vector<std::uint8_t> plaintext = record.box.open(key, record.additionalData());

    if (record.kind == CredentialKind::gitCredentialBundle()) {
        GitCredentialBundle bundle = GitCredentialBundle::decode(plaintext);
        if (services_.settings) {
            // An SSH client configuration can run commands of its own (ProxyCommand, Match exec):
            // the mesh never sets one; the runner keeps whatever it has.
            bundle.sshConfig = services_.settings->stringValue(GitHubCredentialSettings::sshConfigKey);
            bundle.apply(*services_.settings, GitHubCredentialStore(services_.keychain));
        }
        return "git credential bundle (mode " + bundle.authMode + ")";
    }

    const Landing* row = landing(record.kind);
    if (!row) throw UnsupportedKind("no landing path for credential kind " + record.kind.rawValue());
    const fs::path file = home_ / row->relativePath;
    credential_files::makeFolder(file.parent_path(), 0700);
    credential_files::replacePrivately(file, plaintext);
    if (row->envVar)
        if (std::optional<std::string> value = envValue(plaintext))
            services_.environment->set(*row->envVar, std::move(*value));
    return file.string();
}

bool RunnerCredentialVault::remove(const CredentialKind& kind) const {
    std::lock_guard guard(vaultMutex());
    const Landing* row = landing(kind);
    if (!row) return false;
    if (row->envVar) services_.environment->unset(*row->envVar);
    const fs::path file = home_ / row->relativePath;
    if (kind == CredentialKind::githubToken() && services_.settings &&
        GitHubCredentialSettings::authMode(*services_.settings) == GitHubAuthMode::token) {
        std::optional<std::string> landed;
        if (auto bytes = credential_files::read(file)) landed = envValue(*bytes);
        const GitHubCredentialStore store(services_.keychain);
        const std::optional<std::string> stored = store.loadToken();
        // Only a token that came from the mesh stops being the git credential.
        if (landed && stored && *landed == *stored) {
            store.deleteToken();
            services_.settings->remove(GitHubCredentialSettings::authModeKey);
        }
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) return false;
    return fs::remove(file, error) && !error;
}

bool RunnerCredentialVault::adoptGitHubTokenFallback() const {
    std::lock_guard guard(vaultMutex());
    if (!services_.settings) return false;
    const GitHubCredentialStore store(services_.keychain);
    if (GitHubCredentialConfig::current(*services_.settings, store).isActive()) return false;
    const Landing* row = landing(CredentialKind::githubToken());
    const auto bytes = credential_files::read(home_ / row->relativePath);
    if (!bytes) return false;
    const std::optional<std::string> token = envValue(*bytes);
    if (!token) return false;
    services_.settings->set(GitHubCredentialSettings::authModeKey, std::string("token"));
    store.saveToken(*token);
    return true;
}

void RunnerCredentialVault::exportPersistedTokens() const {
    std::lock_guard guard(vaultMutex());
    for (const Landing& row : landings()) {
        if (!row.envVar || services_.environment->contains(*row.envVar)) continue;
        const auto bytes = credential_files::read(home_ / row.relativePath);
        if (!bytes) continue;
        if (std::optional<std::string> value = envValue(*bytes))
            services_.environment->set(*row.envVar, std::move(*value));
    }
}

std::optional<std::string> RunnerCredentialVault::digest(const CredentialKind& kind) const {
    const std::optional<std::vector<std::uint8_t>> bytes = currentPlaintext(kind);
    if (!bytes) return std::nullopt;
    return credential_files::sha256Hex(*bytes);
}

std::optional<std::vector<std::uint8_t>>
RunnerCredentialVault::currentPlaintext(const CredentialKind& kind) const {
    const Landing* row = landing(kind);
    if (!row) return std::nullopt;
    return credential_files::read(home_ / row->relativePath);
}

std::optional<SealedCredentialEnvelope>
RunnerCredentialVault::mirrorBackEnvelope(const std::vector<CredentialKind>& kinds,
                                          const std::vector<std::uint8_t>& sealingKey) const {
    SealedCredentialEnvelope envelope;
    for (const CredentialKind& kind : kinds) {
        const std::optional<std::vector<std::uint8_t>> bytes = currentPlaintext(kind);
        if (!bytes) continue;
        SealedCredentialRecord record{kind, now(), {}};
        try {
            record.box = SealedCredentialBox::seal(*bytes, sealingKey, record.additionalData());
        } catch (const std::exception&) {
            continue;
        }
        envelope.records.push_back(std::move(record));
    }
    if (envelope.records.empty()) return std::nullopt;
    return envelope;
}

} // namespace morvane
