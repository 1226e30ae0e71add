#pragma once

// What the chats' operations share to leave the main thread and come back, and to find, after a
// wait, whether the store still runs a chat.

#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "../State/ServiceHold.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::chats_work {

// Runs `work` (a blocking call: the metadata store, a file read) on `executor` and resumes the
// caller on its own executor with the result, or with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> onBlocking(const boost::asio::any_io_executor& executor,
                                                               Work work) {
    return callOn(executor, std::move(work));
}

// The chats as their background work holds them (see ServiceHold.h).
using Held = ServiceHeld<Chats>;
using Weak = ServiceWeak<Chats>;
using morvane::stillRunning;

// Whether the chat's last turn ended with its work done and it now waits for the user: what lets
// its guest be suspended and its container go.
inline bool restsAfterCompletedTurn(const Session& session) {
    return session.lastTurnDisposition == TurnDisposition::completed &&
           session.status == SessionStatus::awaitingInput;
}

} // namespace morvane::chats_work
