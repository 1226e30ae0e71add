#include "MorvaneCore/Cloud/CredentialProvider.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "CredentialFiles.h"
#include "MorvaneCore/Credentials/AgentCredentialFormats.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/GitCredentialBundle.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/NoiseKeys.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> providerBytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The bytes of the untrimmed text, unless it is blank.
std::optional<std::vector<std::uint8_t>> providerNonBlank(const std::optional<std::string>& value) {
    if (!value || text::trimmed(*value).empty()) return std::nullopt;
    return providerBytes(*value);
}

Date providerMillisecondsDate(double milliseconds) {
    return Date::fromUnixSeconds(milliseconds / 1000.0);
}

} // namespace

std::vector<std::uint8_t> DeviceSealingKeyStore::loadOrCreate(Keychain& keychain) {
    // Two first uses at once would each make a key and the second would overwrite the first,
    // after a device may already have sealed to it: one at a time, the second finds the first's.
    static std::mutex making;
    std::lock_guard guard(making);
    const KeychainRead stored = keychain.read(identity());
    if (stored.outcome == KeychainRead::Outcome::found && stored.data.size() == X25519PrivateKey::rawSize)
        return stored.data;
    const auto raw = X25519PrivateKey::generate().rawRepresentation();
    std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    // A key the keychain refused still seals this one exchange; the next one makes another. A
    // keychain that could not be read may hold the key devices seal to: it is not written over.
    if (stored.outcome != KeychainRead::Outcome::unreadable)
        keychain.set(identity().withData(bytes), "Morvane credential sealing key");
    return bytes;
}

const std::vector<CredentialKind>& CredentialProvider::allKinds() {
    static const std::vector<CredentialKind> kinds{
        CredentialKind::claudeOAuth(), CredentialKind::codexAuth(),           CredentialKind::grokConfig(),
        CredentialKind::githubToken(), CredentialKind::anthropicAPIKey(),     CredentialKind::openAIAPIKey(),
        CredentialKind::xaiAPIKey(),   CredentialKind::gitCredentialBundle(),
    };
    return kinds;
}

CredentialProvider::CredentialProvider(std::string deviceID, CredentialProviderServices services)
    : deviceID_(std::move(deviceID)), services_(std::move(services)) {
    if (services_.keychain) sealingKeyBytes_ = DeviceSealingKeyStore::loadOrCreate(*services_.keychain);
}

std::vector<std::uint8_t> CredentialProvider::sealingPublicKey() const {
    try {
        const X25519PrivateKey key = X25519PrivateKey::fromRaw(sealingKeyBytes_);
        return std::vector<std::uint8_t>(key.publicKey().begin(), key.publicKey().end());
    } catch (const std::exception&) {
        return {};
    }
}

Date CredentialProvider::now() const {
    return services_.now ? services_.now() : Date::now();
}

std::optional<std::vector<std::uint8_t>> CredentialProvider::envBytes(const std::string& name) const {
    if (services_.environment) return providerNonBlank(services_.environment(name));
    const char* value = std::getenv(name.c_str());
    return providerNonBlank(value ? std::optional<std::string>(value) : std::nullopt);
}

std::optional<std::string> CredentialProvider::storedClaudeLogin() const {
    if (!services_.claudeLogins || services_.claudeLogins->disabled()) return std::nullopt;
    return services_.claudeLogins->read();
}

fs::path CredentialProvider::codexAuthFile() const {
    return services_.home / ".codex" / "auth.json";
}

std::optional<std::vector<std::uint8_t>> CredentialProvider::plaintext(const CredentialKind& kind) const {
    if (kind == CredentialKind::claudeOAuth()) {
        const std::optional<std::string> stored = storedClaudeLogin();
        if (!stored || !text::isValidUTF8(*stored)) return std::nullopt;
        return claudeCredentialsFileBytes(*stored);
    }
    if (kind == CredentialKind::codexAuth()) return credential_files::read(codexAuthFile());
    if (kind == CredentialKind::grokConfig())
        return credential_files::read(services_.home / ".grok" / "config.toml");
    if (kind == CredentialKind::githubToken())
        return providerNonBlank(GitHubCredentialStore(services_.keychain).loadToken());
    if (kind == CredentialKind::anthropicAPIKey()) {
        if (auto key = providerNonBlank(ControlAPIKeyStore(services_.keychain).load())) return key;
        return envBytes("ANTHROPIC_API_KEY");
    }
    if (kind == CredentialKind::openAIAPIKey()) {
        if (auto key = providerNonBlank(CodexControlAPIKeyStore(services_.keychain).load())) return key;
        return envBytes("OPENAI_API_KEY");
    }
    if (kind == CredentialKind::xaiAPIKey()) return envBytes("XAI_API_KEY");
    if (kind == CredentialKind::gitCredentialBundle()) {
        if (!services_.settings) return std::nullopt;
        const std::optional<GitCredentialBundle> bundle =
            GitCredentialBundle::capture(*services_.settings, GitHubCredentialStore(services_.keychain));
        if (!bundle) return std::nullopt;
        try {
            return bundle->encoded();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>>
CredentialProvider::claudeCredentialsFileBytes(std::string_view blob) {
    try {
        const JSONValue parsed = JSONValue::parse(blob);
        const JSONObject* object = parsed.objectValue();
        if (!object) return std::nullopt;
        if (!object->empty() && object->contains("claudeAiOauth")) return providerBytes(blob);
        JSONObject wrapped;
        wrapped.set("claudeAiOauth", parsed);
        return providerBytes(JSONValue(std::move(wrapped)).encodedData());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Date CredentialProvider::freshness(const CredentialKind& kind) const {
    if (kind == CredentialKind::claudeOAuth()) {
        if (const std::optional<std::string> stored = storedClaudeLogin())
            if (const std::optional<double> expires = ClaudeCredentialFormat::expiresAt(*stored))
                return providerMillisecondsDate(*expires);
    } else if (kind == CredentialKind::codexAuth()) {
        if (const auto bytes = plaintext(kind))
            if (const auto text = credential_files::utf8Text(*bytes))
                if (const std::optional<double> refreshed = CodexCredentialFormat::lastRefresh(*text))
                    return Date::fromUnixSeconds(*refreshed);
    }
    return now();
}

CredentialManifest CredentialProvider::manifest(std::vector<CredentialRefreshLease> leases) const {
    CredentialManifest manifest;
    std::optional<CredentialTombstoneStore> tombstones;
    if (services_.settings) tombstones.emplace(*services_.settings);
    for (const CredentialKind& kind : allKinds()) {
        if (!plaintext(kind)) continue;
        const Date date = freshness(kind);
        if (tombstones && tombstones->suppresses(kind, date)) continue;
        manifest.records.push_back(CredentialRecordDescriptor{kind, date, deviceID_});
    }
    if (std::vector<std::uint8_t> key = sealingPublicKey(); !key.empty())
        manifest.sealingPublicKey = std::move(key);
    if (tombstones) manifest.tombstones = tombstones->all();
    manifest.leases = std::move(leases);
    return manifest;
}

std::optional<SealedCredentialEnvelope>
CredentialProvider::sealedEnvelope(const WireCredentialNeed& need) const {
    SealedCredentialEnvelope envelope;
    std::optional<CredentialTombstoneStore> tombstones;
    if (services_.settings) tombstones.emplace(*services_.settings);
    for (const CredentialKind& kind : need.kinds) {
        const std::optional<std::vector<std::uint8_t>> bytes = plaintext(kind);
        if (!bytes) continue;
        const Date date = freshness(kind);
        if (tombstones && tombstones->suppresses(kind, date)) continue;
        SealedCredentialRecord record{kind, date, {}};
        try {
            record.box = SealedCredentialBox::seal(*bytes, need.sealingPublicKey, record.additionalData());
        } catch (const std::exception&) {
            continue; // a malformed recipient key
        }
        envelope.records.push_back(std::move(record));
    }
    if (envelope.records.empty()) return std::nullopt;
    return envelope;
}

std::vector<CredentialKind> CredentialProvider::landUpdate(const SealedCredentialEnvelope& envelope) const {
    std::optional<X25519PrivateKey> key;
    try {
        key.emplace(X25519PrivateKey::fromRaw(sealingKeyBytes_));
    } catch (const std::exception&) {
        return {};
    }
    std::optional<CredentialTombstoneStore> tombstones;
    if (services_.settings) tombstones.emplace(*services_.settings);
    std::vector<CredentialKind> landed;
    for (const SealedCredentialRecord& record : envelope.records) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = record.box.open(*key, record.additionalData());
        } catch (const std::exception&) {
            continue;
        }
        const std::optional<std::string> incoming = credential_files::utf8Text(bytes);
        Date revision = record.updatedAt;
        if (incoming && record.kind == CredentialKind::claudeOAuth()) {
            if (const auto expires = ClaudeCredentialFormat::expiresAt(*incoming))
                revision = providerMillisecondsDate(*expires);
        } else if (incoming && record.kind == CredentialKind::codexAuth()) {
            if (const auto refreshed = CodexCredentialFormat::lastRefresh(*incoming))
                revision = Date::fromUnixSeconds(*refreshed);
        }
        if (tombstones && tombstones->suppresses(record.kind, revision)) continue;
        if (!incoming) continue;

        if (record.kind == CredentialKind::claudeOAuth()) {
            if (!ClaudeCredentialFormat::isValidLogin(*incoming) ||
                !ClaudeCredentialFormat::expiresAt(*incoming))
                continue;
            if (!services_.claudeLogins || services_.claudeLogins->disabled()) continue;
            const std::optional<std::string> current = storedClaudeLogin();
            const bool replace = !current || ClaudeCredentialFormat::shouldReplace(
                                                 *incoming, std::optional<std::string_view>(*current));
            if (replace && services_.claudeLogins->write(*incoming)) landed.push_back(record.kind);
        } else if (record.kind == CredentialKind::codexAuth()) {
            if (!CodexCredentialFormat::isValidLogin(*incoming) ||
                !CodexCredentialFormat::lastRefresh(*incoming))
                continue;
            const fs::path file = codexAuthFile();
            std::optional<std::string> current;
            if (const auto held = credential_files::read(file)) current = credential_files::utf8Text(*held);
            const bool replace = !current || CodexCredentialFormat::shouldReplace(
                                                 *incoming, std::optional<std::string_view>(*current));
            if (!replace) continue;
            std::error_code ignored;
            fs::create_directories(file.parent_path(), ignored);
            try {
                credential_files::replacePrivately(file, bytes);
            } catch (const std::exception&) {
                continue;
            }
            landed.push_back(record.kind);
        } else if (record.kind == CredentialKind::anthropicAPIKey() ||
                   record.kind == CredentialKind::openAIAPIKey()) {
            const std::string key = text::trimmed(*incoming);
            if (key.empty()) continue;
            const bool saved = record.kind == CredentialKind::anthropicAPIKey()
                                   ? ControlAPIKeyStore(services_.keychain).save(key)
                                   : CodexControlAPIKeyStore(services_.keychain).save(key);
            if (saved) landed.push_back(record.kind);
        }
        // Every other kind has no place on a computer.
    }
    return landed;
}

void CredentialProvider::clearLocalStore(const CredentialKind& kind) const {
    if (kind == CredentialKind::claudeOAuth()) {
        if (services_.claudeLogins && !services_.claudeLogins->disabled()) services_.claudeLogins->remove();
    } else if (kind == CredentialKind::codexAuth()) {
        std::error_code ignored;
        fs::remove(codexAuthFile(), ignored);
    } else if (kind == CredentialKind::anthropicAPIKey()) {
        ControlAPIKeyStore(services_.keychain).clear();
    } else if (kind == CredentialKind::openAIAPIKey()) {
        CodexControlAPIKeyStore(services_.keychain).clear();
    }
}

std::vector<CredentialTombstone>
CredentialProvider::applyTombstones(const std::vector<CredentialTombstone>& tombstones) const {
    if (!services_.settings) return {};
    CredentialTombstoneStore store(*services_.settings);
    std::vector<CredentialTombstone> applied;
    for (CredentialTombstone tombstone : store.record(tombstones)) {
        if (plaintext(tombstone.kind)) {
            const Date held = freshness(tombstone.kind);
            if (!(held < tombstone.deletedAt)) {
                tombstone = tombstone.absorbing(held);
                store.record({tombstone});
            }
        }
        clearLocalStore(tombstone.kind);
        applied.push_back(std::move(tombstone));
    }
    return applied;
}

std::vector<CredentialTombstone> CredentialProvider::recordedTombstones() const {
    if (!services_.settings) return {};
    return CredentialTombstoneStore(*services_.settings).all();
}

} // namespace morvane
