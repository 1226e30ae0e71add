/*
 * Keeps the newest mesh events in a bounded list in memory, counts them by category, and passes
 * each one on to the process log and, where there is one, to the debug log file. Observers are
 * told after each change, synchronously and on the thread that made it. Nothing here takes a lock,
 * so calls must not overlap across threads.
 */
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"

#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

std::string_view label(MeshDiagnosticsCategory category) {
    switch (category) {
    case MeshDiagnosticsCategory::peer:
        return "Peers";
    case MeshDiagnosticsCategory::presence:
        return "Presence";
    case MeshDiagnosticsCategory::cast:
        return "Casts";
    case MeshDiagnosticsCategory::approval:
        return "Approvals";
    case MeshDiagnosticsCategory::dispatch:
        return "Dispatch";
    case MeshDiagnosticsCategory::rebalance:
        return "Rebalance";
    case MeshDiagnosticsCategory::transfer:
        return "Transfers";
    }
    return rawValue(category);
}

std::string MeshDiagnosticsEvent::text() const {
    if (!detail) return message;
    return message + " \u2014 " + *detail;
}

// At least one event is kept: a capacity of 0 or -5 becomes 1.
MeshDiagnosticsLog::MeshDiagnosticsLog(std::int64_t capacity, std::shared_ptr<MeshDebugLog> debugLog)
    : capacity_(capacity < 2 ? 1 : capacity), debugLog_(std::move(debugLog)) {}

MeshDiagnosticsEvent MeshDiagnosticsLog::record(MeshDiagnosticsCategory category, MeshDiagnosticsLevel level,
                                                std::string message, std::optional<std::string> detail,
                                                Date at) {
    MeshDiagnosticsEvent event{nextSeq_, at, category, level, std::move(message), std::move(detail)};
    ++nextSeq_;
    notify(Property::nextSeq);
    // The list gets a copy, so an observer that clears it does not disturb the text logged and
    // returned below.
    events_.push_back(event);
    notify(Property::events);
    // Observers hear of the events twice when the list overflows: with a capacity of 3, first at
    // four events, then at three.
    if (static_cast<std::int64_t>(events_.size()) > capacity_) {
        while (static_cast<std::int64_t>(events_.size()) > capacity_)
            events_.pop_front();
        notify(Property::events);
    }
    ++totals_[category];
    notify(Property::totalsByCategory);

    const std::string line = std::string(rawValue(category)) + ": " + event.text();
    // Any level other than info is logged as an error; the debug log line keeps the exact level.
    logMessage(level == MeshDiagnosticsLevel::info ? LogLevel::info : LogLevel::error, LogCategory::mesh,
               line);
    if (debugLog_) debugLog_->append("[" + std::string(rawValue(level)) + "] " + line);
    return event;
}

// The sequence numbers and the totals by category carry on from where they were.
void MeshDiagnosticsLog::clear() {
    events_.clear();
    notify(Property::events);
}

MeshDiagnosticsLog::ObserverID MeshDiagnosticsLog::addObserver(Observer observer) {
    const ObserverID id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void MeshDiagnosticsLog::removeObserver(ObserverID id) {
    observers_.erase(id);
}

void MeshDiagnosticsLog::notify(Property property) {
    // Observers may come and go while they are told: each is looked up again, and one added
    // meanwhile (a higher id) hears of the next change only.
    const ObserverID last = nextObserver_;
    // The search starts above 0, so observer ids must be 1 or more to be told at all.
    for (ObserverID next = 0;;) {
        auto it = observers_.upper_bound(next);
        if (it == observers_.end() || it->first >= last) return;
        next = it->first;
        // A copy: the observer may remove itself.
        const Observer observer = it->second;
        observer(property);
    }
}

} // namespace morvane
