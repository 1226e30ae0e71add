#include "Settings/SSHPrivateKeyText.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <system_error>

#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// What PEM_read_bio hands back, freed as OpenSSL asks.
struct PEMKeyBlock {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;

    ~PEMKeyBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        if (data) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
};

struct KeyBIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyBIOPointer = std::unique_ptr<BIO, KeyBIODeleter>;

KeyBIOPointer keyTextBIO(std::string_view text) {
    return KeyBIOPointer(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A password callback that never gives one, so that reading a key never prompts on a terminal.
int neverAskPassphrase(char*, int, int, void*) {
    return -1;
}

// The SSH wire form the OpenSSH key blob is written in: 32-bit big-endian lengths.
class OpenSSHBlobReader {
public:
    explicit OpenSSHBlobReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    std::optional<std::uint32_t> uint32() {
        if (bytes_.size() - offset_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | bytes_[offset_++];
        return value;
    }

    std::optional<std::span<const unsigned char>> string() {
        const auto length = uint32();
        if (!length || bytes_.size() - offset_ < *length) return std::nullopt;
        auto out = bytes_.subspan(offset_, *length);
        offset_ += *length;
        return out;
    }

    bool skipPrefix(std::string_view prefix) {
        if (bytes_.size() - offset_ < prefix.size()) return false;
        if (std::memcmp(bytes_.data() + offset_, prefix.data(), prefix.size()) != 0) return false;
        offset_ += prefix.size();
        return true;
    }

private:
    std::span<const unsigned char> bytes_;
    std::size_t offset_ = 0;
};

bool blobSpells(std::span<const unsigned char> bytes, std::string_view text) {
    return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// The format ssh-keygen writes by default (PROTOCOL.key): the magic, the cipher and KDF names,
// the KDF options, the key count, the public keys and the private section, which for the cipher
// "none" opens with two equal check numbers.
SSHPrivateKeyKind classifyOpenSSHBlob(std::span<const unsigned char> blob) {
    OpenSSHBlobReader reader(blob);
    // The magic is the text "openssh-key-v1" with its terminating NUL.
    if (!reader.skipPrefix(std::string_view("openssh-key-v1\0", 15))) return SSHPrivateKeyKind::notAKey;
    const auto cipher = reader.string();
    const auto kdf = reader.string();
    const auto kdfOptions = reader.string();
    const auto count = reader.uint32();
    if (!cipher || !kdf || !kdfOptions || !count || *count == 0 || cipher->empty())
        return SSHPrivateKeyKind::notAKey;
    for (std::uint32_t i = 0; i < *count; ++i)
        if (!reader.string()) return SSHPrivateKeyKind::notAKey;
    const auto privateSection = reader.string();
    if (!privateSection || privateSection->empty()) return SSHPrivateKeyKind::notAKey;
    if (!blobSpells(*cipher, "none")) return SSHPrivateKeyKind::encrypted;
    if (!blobSpells(*kdf, "none")) return SSHPrivateKeyKind::notAKey;
    OpenSSHBlobReader section(*privateSection);
    const auto check1 = section.uint32();
    const auto check2 = section.uint32();
    if (!check1 || !check2 || *check1 != *check2) return SSHPrivateKeyKind::notAKey;
    return SSHPrivateKeyKind::unencrypted;
}

bool pemTypeEndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

SSHPrivateKeyKind classifyPEM(std::string_view text) {
    KeyBIOPointer bio = keyTextBIO(text);
    if (!bio) return SSHPrivateKeyKind::notAKey;
    // The first block whose type names a private key; certificates or public keys before it are
    // passed over as the rest of the text is.
    for (;;) {
        PEMKeyBlock block;
        if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1)
            return SSHPrivateKeyKind::notAKey;
        const std::string_view name(block.name);
        if (!pemTypeEndsWith(name, "PRIVATE KEY")) continue;
        const std::span<const unsigned char> data(block.data, static_cast<std::size_t>(block.length));
        if (name == "OPENSSH PRIVATE KEY") return classifyOpenSSHBlob(data);
        if (name == "ENCRYPTED PRIVATE KEY") {
            const unsigned char* cursor = block.data;
            X509_SIG* sig = d2i_X509_SIG(nullptr, &cursor, block.length);
            if (!sig) return SSHPrivateKeyKind::notAKey;
            X509_SIG_free(sig);
            return SSHPrivateKeyKind::encrypted;
        }
        if (block.header && *block.header) {
            EVP_CIPHER_INFO cipher;
            if (PEM_get_EVP_CIPHER_INFO(block.header, &cipher) != 1) return SSHPrivateKeyKind::notAKey;
            if (cipher.cipher) return SSHPrivateKeyKind::encrypted;
        }
        // An unencrypted PEM key counts only when libcrypto can read it as a private key.
        KeyBIOPointer again = keyTextBIO(text);
        EVP_PKEY* key =
            again ? PEM_read_bio_PrivateKey(again.get(), nullptr, neverAskPassphrase, nullptr) : nullptr;
        if (!key) return SSHPrivateKeyKind::notAKey;
        EVP_PKEY_free(key);
        return SSHPrivateKeyKind::unencrypted;
    }
}

// Hands libcrypto the passphrase being tried, once.
int sshKeyTextGivePassphrase(char* buffer, int size, int, void* passphrase) {
    const std::string& text = *static_cast<const std::string*>(passphrase);
    if (size < 0 || text.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, text.data(), text.size());
    return static_cast<int>(text.size());
}

// A PEM key (PKCS#1, SEC1, PKCS#8) is opened here; the OpenSSH format only ssh-keygen reads.
bool sshKeyTextOpensWith(const std::string& key, const std::string& passphrase) {
    if (key.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos)
        return GitHubCredentialProvisioner::sshKeyOpensWith(key, passphrase);
    KeyBIOPointer bio = keyTextBIO(key);
    std::string tried = passphrase;
    EVP_PKEY* opened =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, sshKeyTextGivePassphrase, &tried) : nullptr;
    OPENSSL_cleanse(tried.data(), tried.size());
    ERR_clear_error();
    if (!opened) return false;
    EVP_PKEY_free(opened);
    return true;
}

} // namespace

SSHPrivateKeyKind classifySSHPrivateKey(std::string_view text) {
    const SSHPrivateKeyKind kind = classifyPEM(text);
    // libcrypto leaves the reasons of every failed read on the thread's queue.
    ERR_clear_error();
    return kind;
}

SSHKeySave decideSSHKeySave(std::string_view keyDraft, std::string_view passphraseDraft,
                            const SSHPassphraseCheck& opens) {
    SSHKeySave save;
    save.key = text::trimmed(keyDraft);
    switch (classifySSHPrivateKey(save.key)) {
    case SSHPrivateKeyKind::notAKey:
        save.warning = std::string(SSHKeyWording::notAKey);
        break;
    case SSHPrivateKeyKind::encrypted: {
        if (passphraseDraft.empty()) {
            save.warning = std::string(SSHKeyWording::passphraseNeeded);
            break;
        }
        // A wrong passphrase saved as good would fail only later, inside a sandbox's git.
        const std::string passphrase(passphraseDraft);
        const bool opened = opens ? opens(save.key, passphrase) : sshKeyTextOpensWith(save.key, passphrase);
        if (opened)
            save.passphrase = passphrase;
        else
            save.warning = std::string(SSHKeyWording::passphraseWrong);
        break;
    }
    case SSHPrivateKeyKind::unencrypted:
        break;
    }
    return save;
}

std::string expandedKeyPath(std::string_view typed, const std::string& home) {
    std::string path = text::trimmed(typed);
    if (path == "~") return home;
    if (path.starts_with("~/")) return home + path.substr(1);
    return path;
}

KeyFileRead readKeyFile(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return {std::nullopt, std::strerror(EISDIR)};
    std::ifstream file(path, std::ios::binary);
    if (!file) return {std::nullopt, std::strerror(errno ? errno : ENOENT)};
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return {std::nullopt, std::strerror(errno ? errno : EIO)};
    if (!text::isValidUTF8(text)) return {std::nullopt, "The file isn't UTF-8 text."};
    return {std::move(text), {}};
}

} // namespace morvane
