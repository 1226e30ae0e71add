#pragma once

// What the control snapshot and the lock queue share: a chat's facts as the panel reads them,
// and the lock manager's tables turned into the queue the panel lists.

#include <map>
#include <string>
#include <vector>

#include "ControlSnapshotKeeper.h"
#include "MorvaneCore/Backends/LockQueueSnapshot.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {
struct Session;
} // namespace morvane

namespace morvane::control_panel_work {

ControlChatFacts controlChatFacts(const Session& session);

// The lock manager's tables as the panel lists them: files by path in plain string order with
// their holders and the waiters whose wish overlaps them, and every wait with its blockers.
// A chat without a controller here (another computer's, locking through this one) is titled by its
// identifier.
LockQueueSnapshot controlLockQueue(const std::vector<DavevaLockManager::RawHold>& rawHolds,
                                   const std::vector<DavevaLockManager::RawWait>& waits,
                                   std::vector<std::string> releasing,
                                   const std::map<SessionID, const ControlChatFacts*>& chats);

} // namespace morvane::control_panel_work
