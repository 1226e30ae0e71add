#include "MorvaneCore/MDM/MDMCommandQueue.h"

#include <set>

namespace morvane {

namespace {

bool mdmQueueIsFinal(const std::string& status) {
    return status == "Acknowledged" || status == "Error" || status == "CommandFormatError";
}

} // namespace

void MDMCommandQueue::enqueue(MDMCommand command) {
    std::lock_guard guard(lock_);
    pending_.push_back(std::move(command));
}

void MDMCommandQueue::enqueue(std::vector<MDMCommand> commands) {
    std::lock_guard guard(lock_);
    for (MDMCommand& command : commands)
        pending_.push_back(std::move(command));
}

bool MDMCommandQueue::report(const std::string& status, const std::optional<std::string>& commandUUID) {
    std::lock_guard guard(lock_);
    return reportLocked(status, commandUUID);
}

bool MDMCommandQueue::reportLocked(const std::string& status, const std::optional<std::string>& commandUUID) {
    if (!commandUUID || !inFlight_ || inFlight_->uuid != *commandUUID) return false;
    if (mdmQueueIsFinal(status)) {
        completed_.push_back({std::move(*inFlight_), status});
        inFlight_.reset();
    }
    return true;
}

std::optional<MDMCommand> MDMCommandQueue::next(const MDMCommandStatusReport& afterReport) {
    std::lock_guard guard(lock_);
    reportLocked(afterReport.status, afterReport.commandUUID);
    if (inFlight_) return inFlight_;
    if (pending_.empty()) return std::nullopt;
    inFlight_ = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return inFlight_;
}

std::int64_t MDMCommandQueue::pendingCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(pending_.size());
}

std::optional<std::string> MDMCommandQueue::inFlightUUID() const {
    std::lock_guard guard(lock_);
    if (!inFlight_) return std::nullopt;
    return inFlight_->uuid;
}

std::vector<MDMCompletedCommand> MDMCommandQueue::completedCommands() const {
    std::lock_guard guard(lock_);
    return completed_;
}

std::map<std::string, std::string>
MDMCommandQueue::completionStatuses(const std::vector<std::string>& uuids) const {
    const std::set<std::string> wanted(uuids.begin(), uuids.end());
    std::lock_guard guard(lock_);
    std::map<std::string, std::string> statuses;
    for (const MDMCompletedCommand& entry : completed_)
        if (wanted.contains(entry.command.uuid)) statuses.insert_or_assign(entry.command.uuid, entry.status);
    return statuses;
}

bool MDMCommandQueue::isDrained() const {
    std::lock_guard guard(lock_);
    return pending_.empty() && !inFlight_;
}

std::int64_t MDMCommandQueue::acknowledgedCount() const {
    std::lock_guard guard(lock_);
    std::int64_t count = 0;
    for (const MDMCompletedCommand& entry : completed_)
        count += entry.status == "Acknowledged" ? 1 : 0;
    return count;
}

} // namespace morvane
