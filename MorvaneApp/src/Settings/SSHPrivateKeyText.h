#pragma once

// What the Git pane decides about a private key the user pasted or loaded, before anything goes
// to the keychain: whether the text is a private key ssh can use at all, and whether it is
// encrypted. Both are read from the key's own structure (the PEM block's type and headers, the
// OpenSSH blob's cipher name), never from a word found somewhere in the text, so that an
// encrypted key in the OpenSSH format (which carries no "ENCRYPTED" marker) asks for its
// passphrase and a plain key never stores one; a passphrase is kept only once it opens the key.
// Qt-free; never throws.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

enum class SSHPrivateKeyKind {
    // No private-key block ssh reads, or one whose contents do not parse.
    notAKey,
    // An OpenSSH key with the cipher "none", or an unencrypted PEM key (PKCS#1, SEC1, PKCS#8).
    unencrypted,
    // An OpenSSH key with a cipher, a PKCS#8 "ENCRYPTED PRIVATE KEY", or a legacy PEM key with
    // "Proc-Type: 4,ENCRYPTED".
    encrypted,
};

// Looks at the first private-key block of `text`; anything around it is ignored.
SSHPrivateKeyKind classifySSHPrivateKey(std::string_view text);

namespace SSHKeyWording {
inline constexpr std::string_view notAKey =
    "That doesn't look like an OpenSSH private key (expected a \u201c-----BEGIN \u2026 PRIVATE "
    "KEY-----\u201d block).";
inline constexpr std::string_view passphraseNeeded =
    "This key is passphrase-protected. Enter its passphrase below so the sandbox can unlock it "
    "non-interactively.";
inline constexpr std::string_view passphraseWrong =
    "That passphrase doesn't unlock this key. Check it and save again.";
inline constexpr std::string_view keyNotKept = "Couldn't save the SSH key: the keychain did not keep it.";
inline constexpr std::string_view tokenNotKept = "Couldn't save the token: the keychain did not keep it.";
} // namespace SSHKeyWording

// What "Save SSH key" does with the drafts: either a warning (nothing is stored) or the key,
// trimmed, and the passphrase to store, which is present only for an encrypted key that it
// opens (`opens(key, passphrase)`; by default libcrypto reads a PEM key with it, and ssh-keygen
// derives the public half of an OpenSSH one); for a plain key any stored passphrase is to be
// deleted.
struct SSHKeySave {
    std::optional<std::string> warning;
    std::string key;
    std::optional<std::string> passphrase;
};
using SSHPassphraseCheck = std::function<bool(const std::string& key, const std::string& passphrase)>;
SSHKeySave decideSSHKeySave(std::string_view keyDraft, std::string_view passphraseDraft,
                            const SSHPassphraseCheck& opens = {});

// A key path as typed: trimmed, a leading "~" (alone or before "/") standing for `home`.
// Empty when nothing is left.
std::string expandedKeyPath(std::string_view typed, const std::string& home);

// The whole file as text, or the sentence of why it could not be read.
struct KeyFileRead {
    std::optional<std::string> text;
    std::string error;
};
KeyFileRead readKeyFile(const std::filesystem::path& path);

} // namespace morvane
