#pragma once

// The MDM commands the embedded server holds for its one enrolled guest, handed out one at a
// time in answer to the guest's status reports: one command in flight, sent again until the
// guest reports a final status naming it ("Acknowledged", "Error", "CommandFormatError"; exact
// text), then the next pending one in arrival order. Every finished command is remembered with
// its final status. In memory only; a new server controller gets a new, empty queue.
//
// Any thread may call any operation; each is one step under the queue's lock, so of two
// overlapping device requests at most one takes a new command from the pending list.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/MDM/MDMMessages.h"

namespace morvane {

struct MDMCompletedCommand {
    MDMCommand command;
    std::string status; // one of the three final statuses
};

class MDMCommandQueue {
public:
    MDMCommandQueue() = default;
    MDMCommandQueue(const MDMCommandQueue&) = delete;
    MDMCommandQueue& operator=(const MDMCommandQueue&) = delete;

    void enqueue(MDMCommand command);
    // All of them, in order, in one step.
    void enqueue(std::vector<MDMCommand> commands);

    // Applies one report to the in-flight command: true when it names that command (finished
    // or not), false when it is ignored.
    bool report(const std::string& status, const std::optional<std::string>& commandUUID);
    // Applies the report, then the command this answer carries: the in-flight one again, else
    // the first pending one (now in flight), else nothing.
    std::optional<MDMCommand> next(const MDMCommandStatusReport& afterReport);

    // Pending commands, the in-flight one not counted.
    std::int64_t pendingCount() const;
    std::optional<std::string> inFlightUUID() const;
    // In completion order.
    std::vector<MDMCompletedCommand> completedCommands() const;
    // UUID → final status for those of `uuids` that have completed.
    std::map<std::string, std::string> completionStatuses(const std::vector<std::string>& uuids) const;
    bool isDrained() const;
    // Completed with exactly "Acknowledged".
    std::int64_t acknowledgedCount() const;

private:
    bool reportLocked(const std::string& status, const std::optional<std::string>& commandUUID);

    mutable std::mutex lock_;
    std::vector<MDMCommand> pending_; // oldest first
    std::optional<MDMCommand> inFlight_;
    std::vector<MDMCompletedCommand> completed_;
};

} // namespace morvane
