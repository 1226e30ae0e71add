#pragma once

// What the control panel keeps of its snapshot between polls, so that a poll with nothing
// changed costs the main thread almost nothing. The chats' facts and the lock queue are
// gathered off the main thread, each handed back as the same object when it did not change;
// the parts built on the main thread (the shipping queue with the chat counts and the guests'
// owners, the git activity, the commands) are each rebuilt only after a write to a property
// they read, or after a chat's facts changed, or once a shipped entry's time to stay is up.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/AutoshipEntry.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Backends/LockQueueSnapshot.h"
#include "MorvaneCore/Commands/CommandInterceptorEvent.h"
#include "MorvaneCore/Commands/GitInterceptorEvent.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// What the panel reads of one chat with a controller here.
struct ControlChatFacts {
    SessionID id;
    ProjectID projectID;
    std::string title;
    std::string task; // the title and the summary, as a lock participant shows them
    bool archived = false;
    bool autoShip = false;
    std::optional<std::string> shipBranch;
    std::optional<std::string> parentRef;
    friend bool operator==(const ControlChatFacts&, const ControlChatFacts&) = default;
};

// The lock manager's tables and what they were turned into with the chats' titles.
struct ControlLockPart {
    std::vector<DavevaLockManager::RawHold> holds;
    std::vector<DavevaLockManager::RawWait> waits;
    std::vector<std::string> releasing;
    LockQueueSnapshot queue;
};

struct ControlGuestOwner {
    SessionID id;
    std::string title;
};

class ControlSnapshotKeeper {
public:
    // One part built on the main thread: stale until built, and again after a write to any
    // property its build read.
    struct Part {
        bool stale = true;
        ObservationToken token;
    };

    // Gathered off the main thread; the chats in the order of the store's controllers.
    std::shared_ptr<const std::vector<ControlChatFacts>> chats;
    std::shared_ptr<const ControlLockPart> locks;

    Part chatPart;
    std::vector<AutoshipEntry> autoship;
    std::int64_t activeSessions = 0;
    std::int64_t controlProjects = 0;
    std::map<std::string, ControlGuestOwner> guestOwners;
    // When the first listed shipped entry has stayed its time and leaves the list.
    std::optional<Date> autoshipExpiry;

    Part activityPart;
    std::vector<GitInterceptorEvent> activity;
    Part commandsPart;
    std::vector<CommandInterceptorEvent> commands;
};

} // namespace morvane
