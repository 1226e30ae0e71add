#include "MorvaneCore/Credentials/ManagedSSHKey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/SecureRandom.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr std::string_view ed25519KeyType = "ssh-ed25519";
constexpr std::size_t ed25519Bytes = 32;

// Cleared when it goes, since it holds the private half on its way into the keychain.
struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    ~WipedBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

struct WipedText {
    std::string text;
    ~WipedText() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

[[noreturn]] void failKeygen(std::string_view step) {
    std::string reason(step);
    if (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        reason += " (" + std::string(text.data()) + ")";
    }
    ERR_clear_error();
    throw ManagedSSHKeyError(ManagedSSHKeyError::Kind::keygenFailed, text::trimmed(reason));
}

// The SSH wire forms: a 32-bit big-endian length before every string.
void putUInt32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putString(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    putUInt32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void putString(std::vector<std::uint8_t>& out, std::string_view text) {
    putString(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> publicBlob(std::span<const std::uint8_t> publicKey) {
    std::vector<std::uint8_t> blob;
    putString(blob, ed25519KeyType);
    putString(blob, publicKey);
    return blob;
}

// The unencrypted "openssh-key-v1" container that ssh-keygen writes: no cipher, no KDF, one key,
// the private section padded to the cipher block size of 8 with 1, 2, 3, ...
std::string openSSHPrivateKeyText(std::span<const std::uint8_t> seed,
                                  std::span<const std::uint8_t> publicKey) {
    std::array<std::byte, 4> check{};
    try {
        secureRandomBytes(check);
    } catch (const std::system_error& error) {
        throw ManagedSSHKeyError(ManagedSSHKeyError::Kind::keygenFailed,
                                 std::string("could not write the key in the OpenSSH format: ") +
                                     error.what());
    }
    std::uint32_t checkInt = 0;
    for (const std::byte b : check)
        checkInt = (checkInt << 8) | static_cast<std::uint32_t>(b);

    WipedBytes secret;
    putUInt32(secret.bytes, checkInt);
    putUInt32(secret.bytes, checkInt);
    putString(secret.bytes, ed25519KeyType);
    putString(secret.bytes, publicKey);
    WipedBytes seedAndPublic;
    seedAndPublic.bytes.assign(seed.begin(), seed.end());
    seedAndPublic.bytes.insert(seedAndPublic.bytes.end(), publicKey.begin(), publicKey.end());
    putString(secret.bytes, seedAndPublic.bytes);
    putString(secret.bytes, ManagedSSHKey::comment);
    for (std::uint8_t pad = 1; secret.bytes.size() % 8 != 0; ++pad)
        secret.bytes.push_back(pad);

    WipedBytes container;
    constexpr std::string_view magic = "openssh-key-v1";
    container.bytes.assign(magic.begin(), magic.end());
    container.bytes.push_back(0);
    putString(container.bytes, "none");
    putString(container.bytes, "none");
    putString(container.bytes, "");
    putUInt32(container.bytes, 1);
    putString(container.bytes, publicBlob(publicKey));
    putString(container.bytes, secret.bytes);

    WipedText encoded{base64::encode(container.bytes)};
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t at = 0; at < encoded.text.size(); at += 70)
        out.append(encoded.text, at, 70).push_back('\n');
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    return out;
}

struct KeyPair {
    WipedText privateText;
    std::string publicLine;
};

KeyPair makeKeyPair() {
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1)
        failKeygen("could not start making an Ed25519 key");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(context.get(), &raw) != 1 || !raw) failKeygen("could not make an Ed25519 key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

    WipedBytes seed;
    seed.bytes.resize(ed25519Bytes);
    std::vector<std::uint8_t> publicKey(ed25519Bytes);
    std::size_t seedLength = seed.bytes.size();
    std::size_t publicLength = publicKey.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.bytes.data(), &seedLength) != 1 ||
        seedLength != ed25519Bytes)
        failKeygen("could not write the key in the OpenSSH format: the private half was not readable");
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &publicLength) != 1 ||
        publicLength != ed25519Bytes)
        failKeygen("could not write the key in the OpenSSH format: the public half was not readable");

    KeyPair pair;
    pair.privateText.text = openSSHPrivateKeyText(seed.bytes, publicKey);
    pair.publicLine = std::string(ed25519KeyType) + " " + base64::encode(publicBlob(publicKey)) + " " +
                      std::string(ManagedSSHKey::comment);
    return pair;
}

std::string describeManagedKeyError(ManagedSSHKeyError::Kind kind, const std::string& output) {
    if (kind == ManagedSSHKeyError::Kind::storeFailed)
        return "The managed SSH key could not be stored in the keychain.";
    return output.empty() ? "ssh-keygen failed." : "ssh-keygen failed: " + output;
}

} // namespace

ManagedSSHKeyError::ManagedSSHKeyError(Kind kind, std::string output)
    : std::runtime_error(describeManagedKeyError(kind, output)), kind_(kind), output_(std::move(output)) {}

std::string ManagedSSHKey::generate(SettingsStore& settings, const GitHubCredentialStore& store) {
    KeyPair pair = makeKeyPair();
    const std::optional<std::string> previous = store.loadManagedPrivateKey();

    store.saveManagedPrivateKey(pair.privateText.text);
    // The store does not report a refused save; without this check the settings would show a new
    // public line that no stored private half belongs to, and the user would register a key the
    // application cannot use.
    if (store.loadManagedPrivateKey() != pair.privateText.text) {
        logError(LogCategory::gitcred,
                 "The keychain did not keep the new managed SSH key; the previous one stays");
        throw ManagedSSHKeyError(ManagedSSHKeyError::Kind::storeFailed, "");
    }
    try {
        settings.set(GitHubCredentialSettings::managedPublicKeyKey, pair.publicLine);
    } catch (...) {
        // The halves belong together: the previous private half goes back beside the previous
        // public line.
        if (previous)
            store.saveManagedPrivateKey(*previous);
        else
            store.deleteManagedPrivateKey();
        throw;
    }
    return pair.publicLine;
}

void ManagedSSHKey::remove(SettingsStore& settings, const GitHubCredentialStore& store) {
    store.deleteManagedPrivateKey();
    settings.remove(GitHubCredentialSettings::managedPublicKeyKey);
}

std::optional<std::string> ManagedSSHKey::publicKey(const SettingsStore& settings) {
    return GitHubCredentialSettings::managedPublicKey(settings);
}

bool ManagedSSHKey::exists(const SettingsStore& settings, const GitHubCredentialStore& store) {
    if (!publicKey(settings)) return false;
    const std::optional<std::string> privateHalf = store.loadManagedPrivateKey();
    return privateHalf && !privateHalf->empty();
}

std::string ManagedGitIdentity::authorLine() {
    return std::string(name) + " <" + std::string(email) + ">";
}

} // namespace morvane
