#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ConflictCoordinator.h"

namespace morvane::testing {

// An arbiter that answers each arbitration with the outcome it is given and keeps what it was
// asked.
class ScriptedArbiter final : public ConflictArbiter {
public:
    boost::asio::awaitable<ArbitrationOutcome> arbitrate(SessionID session, std::string task,
                                                         std::vector<std::string> files,
                                                         std::optional<std::string> toolUseID) override {
        std::string asked = session.rawValue() + "|" + task + "|";
        for (const std::string& file : files)
            asked += file + ",";
        asked += "|" + toolUseID.value_or("-");
        std::lock_guard lock(mutex);
        calls.push_back(std::move(asked));
        if (fails) throw std::runtime_error("the lock authority is unreachable");
        co_return outcome;
    }
    boost::asio::awaitable<void> observeGitOp(SessionID, std::vector<std::string>, std::int64_t) override {
        co_return;
    }
    boost::asio::awaitable<void> observeGhOp(SessionID, std::vector<std::string>, std::int64_t) override {
        co_return;
    }
    boost::asio::awaitable<void> observeCommand(SessionID, MCPReportRecords::CommandReportCall) override {
        co_return;
    }
    boost::asio::awaitable<void> observeShellEvent(SessionID, MCPReportRecords::ShellReportCall) override {
        co_return;
    }
    boost::asio::awaitable<HostCommandClearance> beginHostCommand(SessionID, std::string, bool) override {
        co_return HostCommandClearance::clear();
    }
    boost::asio::awaitable<void> endHostCommand(SessionID) override { co_return; }
    boost::asio::awaitable<void> enqueueHostCommandWait(SessionID, std::string) override { co_return; }
    boost::asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID, std::string) override {
        co_return HostCommandClearance::clear();
    }
    boost::asio::awaitable<void> dequeueHostCommandWait(SessionID) override { co_return; }

    ArbitrationOutcome outcome;
    bool fails = false;
    std::mutex mutex;
    std::vector<std::string> calls;
};

} // namespace morvane::testing
