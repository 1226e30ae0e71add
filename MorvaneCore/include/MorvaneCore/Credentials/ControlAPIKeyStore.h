#pragma once

// The vendor API keys the user may give the agents of Control projects instead of a
// subscription sign-in: one Anthropic key for the Claude agent, one OpenAI key for the Codex
// agent, each a generic-password item of its own (the services and the accounts both differ,
// so neither key can overwrite the other). Keys are opaque: stored trimmed of white space and
// line breaks, never looked into, never logged.
//
// Synchronous, stateless beyond the keychain they are given, callable from any thread. Without a
// keychain (null) there is no key and a save fails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

// The one keychain routine behind both stores; each store binds it to its own item.
class ControlKeyBacking {
public:
    // The stored key; nothing when there is none, it is not UTF-8 text or it is blank.
    std::optional<std::string> load() const;
    bool hasKey() const;
    // Stores the key trimmed; a blank key removes the stored one instead (and gives what
    // `clear` gives). False when the keychain refused, which leaves the previous key in place.
    bool save(std::string_view key);
    // Removes the key; true when none is stored afterwards (also when there was none).
    bool clear();

protected:
    ControlKeyBacking(std::shared_ptr<Keychain> keychain, std::string_view service, std::string_view account);

private:
    std::shared_ptr<Keychain> keychain_;
    KeychainQuery identity_;
};

// The Anthropic key: service "Morvane Control API Key", account "anthropic".
class ControlAPIKeyStore : public ControlKeyBacking {
public:
    static constexpr std::string_view service = "Morvane Control API Key";
    static constexpr std::string_view account = "anthropic";

    explicit ControlAPIKeyStore(std::shared_ptr<Keychain> keychain)
        : ControlKeyBacking(std::move(keychain), service, account) {}
};

// The OpenAI key: service "Morvane Control Codex API Key", account "openai".
class CodexControlAPIKeyStore : public ControlKeyBacking {
public:
    static constexpr std::string_view service = "Morvane Control Codex API Key";
    static constexpr std::string_view account = "openai";

    explicit CodexControlAPIKeyStore(std::shared_ptr<Keychain> keychain)
        : ControlKeyBacking(std::move(keychain), service, account) {}
};

} // namespace morvane
