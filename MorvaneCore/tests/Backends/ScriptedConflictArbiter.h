/*
 * Answers arbitration from preset fields and logs each request as one line of text, leaving the
 * other operations to the quiet base class. A test sets the outcome or the failure flag first,
 * then compares the log.
 */
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "QuietConflictArbiter.h"

namespace morvane::testing {

// An arbiter that answers each arbitration with the outcome it is given and keeps what it was
// asked.
class ScriptedArbiter final : public QuietConflictArbiter {
public:
    boost::asio::awaitable<ArbitrationOutcome> arbitrate(SessionID session, std::string task,
                                                         std::vector<std::string> files,
                                                         std::optional<std::string> toolUseID) override {
        // Session S, task t, files a and b and no tool use give "S|t|a,b,|-".
        std::string asked = session.rawValue() + "|" + task + "|";
        for (const std::string& file : files)
            asked += file + ",";
        asked += "|" + toolUseID.value_or("-");
        std::lock_guard lock(mutex);
        calls.push_back(std::move(asked));
        // The call is logged before this throw, so a failed arbitration still shows up in calls.
        if (fails) throw std::runtime_error("the lock authority is unreachable");
        co_return outcome;
    }

    ArbitrationOutcome outcome;
    bool fails = false;
    // Guards calls against arbitrations on several threads. Nothing is awaited while it is held.
    std::mutex mutex;
    std::vector<std::string> calls;
};

} // namespace morvane::testing
