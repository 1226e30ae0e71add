#pragma once

// What a move away from here records before its snapshot commit (the worktree's head and the
// tree of its index), so that a move that never reached its commit gives the user's work back
// exactly as it was, also when the application ended in the middle of it.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane {

class AppStoreState;

// Gives back the work of every chat whose move was cut short before its commit, from the
// records such moves left; `locks` are the active transfer records read at the same time.
boost::asio::awaitable<void> giveBackInterruptedSnapshots(AppStoreState& state,
                                                          std::vector<SessionTransferLock> locks);

} // namespace morvane
