#pragma once

// What the open chat's background work shares: the chat held weakly through the store's state,
// which owns it, and blocking calls awaited from the main thread.

#include <memory>
#include <optional>

#include "../State/ServiceHold.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::open_chat_work {

// The open chat as its background work holds it (see ServiceHold.h).
using Held = ServiceHeld<OpenChat>;
using Weak = ServiceWeak<OpenChat>;
using morvane::stillRunning;

// The open chat's id and controller, when the open chat runs on this computer.
struct OpenController {
    SessionID id;
    std::shared_ptr<SessionController> controller;
};
inline std::optional<OpenController> openController(AppStoreState& state) {
    const std::optional<SessionID> id = state.openSessionID();
    if (!id) return std::nullopt;
    const auto found = state.controllers().find(*id);
    if (found == state.controllers().end()) return std::nullopt;
    return OpenController{*id, found->second};
}

} // namespace morvane::open_chat_work
