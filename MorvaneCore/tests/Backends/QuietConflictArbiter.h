/*
 * Gives tests a conflict arbiter whose every answer lets the caller go on. Each override completes
 * without waiting on anything and keeps no state, so calls may come in any order and a derived
 * arbiter can replace one answer without upsetting the others.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Backends/ConflictCoordinator.h"

namespace morvane::testing {

// An arbiter that finds no conflict, lets every host command run and ignores every report;
// a test overrides only the answers it is about.
class QuietConflictArbiter : public ConflictArbiter {
public:
    boost::asio::awaitable<ArbitrationOutcome> arbitrate(SessionID, std::string, std::vector<std::string>,
                                                         std::optional<std::string>) override {
        // The default-constructed outcome stands for no conflict.
        co_return ArbitrationOutcome{};
    }
    boost::asio::awaitable<void> observeGitOp(SessionID, std::vector<std::string>, std::int64_t) override {
        // The bare co_return is what makes this body a coroutine; without it the function would
        // have to build an awaitable to return.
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
    // A command is cleared on its first request, so a caller need not go on to the queue.
    boost::asio::awaitable<HostCommandClearance> beginHostCommand(SessionID, std::string, bool) override {
        co_return HostCommandClearance::clear();
    }
    boost::asio::awaitable<void> endHostCommand(SessionID) override { co_return; }
    boost::asio::awaitable<void> enqueueHostCommandWait(SessionID, std::string) override { co_return; }
    // Clears whether or not a wait was enqueued before, since nothing is remembered between calls.
    boost::asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID, std::string) override {
        co_return HostCommandClearance::clear();
    }
    boost::asio::awaitable<void> dequeueHostCommandWait(SessionID) override { co_return; }
};

} // namespace morvane::testing
