#pragma once

// What the chats' operations share to leave the main thread and come back, and to find, after a
// wait, whether the store still runs a chat.

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::chats_work {

// The store's built-in project of scratch chats (`AppStore::ephemeralProjectID`), whose chats stay
// on this computer and are never archived by the timer.
inline constexpr std::string_view scratchProjectID = "morvane.ephemeral";

// Runs `work` (a blocking call: the metadata store, a file read) on `executor` and resumes the
// caller on its own executor with the result, or with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> onBlocking(const boost::asio::any_io_executor& executor,
                                                               Work work) {
    return callOn(executor, std::move(work));
}

// The chats and the store's state they live in, held for as long as this lives.
struct Held {
    std::shared_ptr<AppStoreState> state;
    Chats* chats = nullptr;
    explicit operator bool() const { return state != nullptr; }
    Chats* operator->() const { return chats; }
};

// The chats of a store that may be gone: they live as long as the store's state.
struct Weak {
    std::weak_ptr<AppStoreState> state;
    Chats* chats = nullptr;
    Held lock() const {
        std::shared_ptr<AppStoreState> held = state.lock();
        return Held{held, held ? chats : nullptr};
    }
};

// The chats while the store lives and still runs the chat on `controller`; empty otherwise. A
// task that waited on a chat writes nothing once the chat is gone or was rebuilt, so that a
// deleted chat's record is never saved back.
inline Held stillRunning(const Weak& weak, const SessionID& id,
                         const std::shared_ptr<SessionController>& controller) {
    Held held = weak.lock();
    if (!held) return {};
    auto found = held.state->controllers().find(id);
    if (found == held.state->controllers().end() || found->second != controller) return {};
    return held;
}

// Whether the chat's last turn ended with its work done and it now waits for the user: what lets
// its guest be suspended.
inline bool restsAfterCompletedTurn(const Session& session) {
    return session.lastTurnDisposition == TurnDisposition::completed &&
           session.status == SessionStatus::awaitingInput;
}

} // namespace morvane::chats_work
