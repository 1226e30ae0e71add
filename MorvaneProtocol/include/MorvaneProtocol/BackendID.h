#pragma once

#include <optional>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// Which agent backend runs a session.
MORVANE_ENUM(BackendID, claudeCode, codex, codexExec, grok, opencode, hermes, cursorAgent, openclaw, acp)

inline bool isCodexFamily(BackendID b) {
    return b == BackendID::codex || b == BackendID::codexExec;
}

// The backend that serves a model identifier, or nothing (the caller then uses its own default).
// Never gives codexExec: exec mode is chosen by the user, not by the model.
std::optional<BackendID> backendForModel(std::optional<std::string_view> model);

} // namespace morvane
