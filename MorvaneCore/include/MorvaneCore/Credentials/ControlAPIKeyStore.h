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

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

class ControlKeyBacking;

// The Anthropic key: service "Morvane Control API Key", account "anthropic".
class ControlAPIKeyStore {
public:
    static constexpr std::string_view service = "Morvane Control API Key";
    static constexpr std::string_view account = "anthropic";

    explicit ControlAPIKeyStore(std::shared_ptr<Keychain> keychain);

    // The stored key; nothing when there is none, it is not UTF-8 text or it is blank.
    std::optional<std::string> load() const;
    bool hasKey() const;
    // Stores the key trimmed; a blank key removes the stored one instead (and gives what
    // `clear` gives). False when the keychain refused, which leaves the previous key in place.
    bool save(std::string_view key);
    // Removes the key; true when none is stored afterwards (also when there was none).
    bool clear();

private:
    std::shared_ptr<ControlKeyBacking> backing_;
};

// The OpenAI key: service "Morvane Control Codex API Key", account "openai".
class CodexControlAPIKeyStore {
public:
    static constexpr std::string_view service = "Morvane Control Codex API Key";
    static constexpr std::string_view account = "openai";

    explicit CodexControlAPIKeyStore(std::shared_ptr<Keychain> keychain);

    // As `ControlAPIKeyStore`'s members, for the OpenAI key.
    std::optional<std::string> load() const;
    bool hasKey() const;
    bool save(std::string_view key);
    bool clear();

private:
    std::shared_ptr<ControlKeyBacking> backing_;
};

} // namespace morvane
