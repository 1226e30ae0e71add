#pragma once

// The file-lock queue at one moment, as the store describes it to the control sidebar: which
// paths are locked by whom and who waits for them, which chats wait and for what, and which
// paths are being released.

#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A chat that holds or waits for a file lock.
struct LockParticipant {
    SessionID sessionID;
    std::string title;
    std::string task;

    const std::string& id() const { return sessionID.rawValue(); }
    bool operator==(const LockParticipant&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockParticipant, (), (sessionID, title, task))

// One locked path with the chats that hold it and those that wait for it.
struct FileLock {
    std::string path;
    std::vector<LockParticipant> holders;
    std::vector<LockParticipant> waiters;

    const std::string& id() const { return path; }
    bool operator==(const FileLock&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileLock, (), (path, holders, waiters))

// A chat waiting for access: the paths it wants and the chats that hold them.
struct WaitingSession {
    SessionID sessionID;
    std::string title;
    std::string task;
    std::vector<std::string> wantedFiles;
    std::vector<LockParticipant> blockedBy;

    const std::string& id() const { return sessionID.rawValue(); }
    bool operator==(const WaitingSession&) const = default;
};
BOOST_DESCRIBE_STRUCT(WaitingSession, (), (sessionID, title, task, wantedFiles, blockedBy))

struct LockQueueSnapshot {
    std::vector<FileLock> files;
    std::vector<WaitingSession> waiters;
    std::vector<std::string> releasing; // paths whose locks are being released, not yet free

    // Nothing locked, nobody waiting and nothing being released.
    bool isEmpty() const { return files.empty() && waiters.empty() && releasing.empty(); }
    bool operator==(const LockQueueSnapshot&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockQueueSnapshot, (), (files, waiters, releasing))

} // namespace morvane
