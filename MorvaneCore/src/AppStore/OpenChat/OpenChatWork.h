#pragma once

// What the open chat's background work shares: the chat held weakly through the store's state,
// which owns it, and blocking calls awaited from the main thread.

#include <memory>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::open_chat_work {

// The open chat while the store lives; holding it keeps the store's state, and so the chat, alive.
struct Held {
    std::shared_ptr<AppStoreState> state;
    OpenChat* chat = nullptr;
    explicit operator bool() const { return state != nullptr; }
    void reset() {
        state.reset();
        chat = nullptr;
    }
};

// The open chat as its tasks hold it: through the store's state, which owns it.
struct Weak {
    std::weak_ptr<AppStoreState> state;
    OpenChat* chat = nullptr;
    Held lock() const {
        std::shared_ptr<AppStoreState> held = state.lock();
        return Held{held, held ? chat : nullptr};
    }
};

// The open chat while the store lives and still runs the chat on `controller`; empty otherwise.
// A task that waited on a chat writes nothing once the chat is gone or was rebuilt, so that a
// deleted chat's record is never saved back.
inline Held stillRunning(const Weak& weak, const SessionID& id,
                         const std::shared_ptr<SessionController>& controller) {
    Held held = weak.lock();
    if (!held) return held;
    auto found = held.state->controllers().find(id);
    if (found == held.state->controllers().end() || found->second != controller) return Held{};
    return held;
}

} // namespace morvane::open_chat_work
