#pragma once

// The values in which chats of one project learn that their host commands collide: what runs on
// the host now, who waits for a turn, and the answer to "may this command run now". The state
// itself (the running commands and the waiting queue) belongs to the conflict arbiter; these
// are exchanged by copy between the backends and the arbiter.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A host command that a chat runs now; the arbiter keeps at most one per chat.
struct RunningHostCommand {
    SessionID sessionID;
    ProjectID projectID;
    std::string title;   // the chat's title when it was registered, named in conflicts
    std::string command; // trimmed of white space and line breaks
    Date startedAt;

    const std::string& id() const { return sessionID.rawValue(); }
    bool operator==(const RunningHostCommand&) const = default;
};
BOOST_DESCRIBE_STRUCT(RunningHostCommand, (), (sessionID, projectID, title, command, startedAt))

// A chat waiting for its turn to run a host command; the queue holds at most one per chat, in
// arrival order.
struct QueuedHostCommand {
    SessionID sessionID;
    ProjectID projectID;
    std::string command; // trimmed of white space and line breaks
    Date enqueuedAt;

    const std::string& id() const { return sessionID.rawValue(); }
    bool operator==(const QueuedHostCommand&) const = default;
};
BOOST_DESCRIBE_STRUCT(QueuedHostCommand, (), (sessionID, projectID, command, enqueuedAt))

// One running command of another chat that a new command collides with.
struct HostCommandConflict {
    SessionID sessionID;      // the chat that runs the other command
    std::string sessionTitle; // its title
    std::string command;      // its running command
    std::string reason;       // one of `HostCommandConflictDetector`'s reason texts

    const std::string& id() const { return sessionID.rawValue(); }
    bool operator==(const HostCommandConflict&) const = default;
};
BOOST_DESCRIBE_STRUCT(HostCommandConflict, (), (sessionID, sessionTitle, command, reason))

// Whether a host command may run now: `clear`, or a conflict with the similar running commands
// (in the order they were examined). A conflict may name no command: the chat waits behind an
// earlier waiter of its project.
class HostCommandClearance {
public:
    struct Clear {
        bool operator==(const Clear&) const = default;
    };
    struct Conflict {
        std::vector<HostCommandConflict> conflicts;
        bool operator==(const Conflict&) const = default;
    };

    HostCommandClearance() = default; // clear
    static HostCommandClearance clear() { return HostCommandClearance(Clear{}); }
    static HostCommandClearance conflict(std::vector<HostCommandConflict> conflicts) {
        return HostCommandClearance(Conflict{std::move(conflicts)});
    }

    bool isClear() const { return std::holds_alternative<Clear>(value_); }
    // The colliding commands of a conflict; null when clear.
    const std::vector<HostCommandConflict>* conflicts() const {
        const auto* conflict = std::get_if<Conflict>(&value_);
        return conflict ? &conflict->conflicts : nullptr;
    }

    bool operator==(const HostCommandClearance&) const = default;

private:
    explicit HostCommandClearance(std::variant<Clear, Conflict> value) : value_(std::move(value)) {}
    std::variant<Clear, Conflict> value_;
};

namespace HostCommandConflictSignal {
// The key of the edited input with which the user's answer to a conflict asks to wait (set to
// true) instead of running the command at once.
inline constexpr std::string_view waitInputKey = "host_command_wait";
} // namespace HostCommandConflictSignal

} // namespace morvane
