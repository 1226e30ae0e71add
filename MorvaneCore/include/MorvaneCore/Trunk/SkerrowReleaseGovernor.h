#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Keeps the paths a trunk chat has just landed warm, per chat, on the store's clock: the chat
// goes on holding its lock on such a path until the path has gone without a new landing for
// its idle time. It holds no locks and calls nothing; the store sweeps it and releases what the
// sweep returns. Any thread: each operation is one step under the governor's own lock, so a
// path a sweep returns has left the governor and is never returned twice.
class SkerrowReleaseGovernor {
public:
    struct Expired {
        SessionID session;
        std::vector<std::string> paths; // ascending
        friend bool operator==(const Expired&, const Expired&) = default;
    };

    explicit SkerrowReleaseGovernor(std::function<Date()> now) : now_(std::move(now)) {}
    SkerrowReleaseGovernor(const SkerrowReleaseGovernor&) = delete;
    SkerrowReleaseGovernor& operator=(const SkerrowReleaseGovernor&) = delete;

    Date now() const { return now_(); }

    // Records a landing of `path` now: a path already warm starts its idle time afresh, with
    // the new idle value. A negative idle time counts as none.
    void warmed(const SessionID& session, const std::string& path, std::int64_t idleSeconds);
    // Drops every warm path of the chat.
    void forget(const SessionID& session);
    // The paths whose idle time has run out (elapsed time at least the idle time), removed from
    // the governor; one entry per chat, in no particular order.
    std::vector<Expired> sweep();
    // No chat has a warm path.
    bool isEmpty() const;
    // The chat's warm paths, ascending; empty for a chat with none.
    std::vector<std::string> warmPaths(const SessionID& session) const;

private:
    struct Warm {
        Date landedAt;
        double idle = 0; // seconds, never negative
    };

    std::function<Date()> now_;
    mutable std::mutex mutex_;
    // A chat is present only while it has a warm path.
    std::map<SessionID, std::map<std::string, Warm>> warm_;
};

} // namespace morvane
