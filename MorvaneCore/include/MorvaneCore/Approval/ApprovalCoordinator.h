#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// The approvals of one chat session: it parks each gated call that waits for the user, hands
// the user's decision to it exactly once, remembers allow-always answers as standing
// permissions, and answers what is still waiting when a run or the session ends. It tells
// nobody about requests or answers; its owner does that.
//
// An actor: every operation hops onto the coordinator's strand, and a waiter resumes on its own
// executor. The coordinator must outlive the operations awaited on it; waits still parked when
// it is destroyed are abandoned.
class ApprovalCoordinator {
public:
    using Clock = std::function<Date()>;

    enum class ResolveOutcome { resolved, alreadyResolved, unknownID };

    explicit ApprovalCoordinator(boost::asio::any_io_executor executor, Clock now = &Date::now);
    ~ApprovalCoordinator();
    ApprovalCoordinator(const ApprovalCoordinator&) = delete;
    ApprovalCoordinator& operator=(const ApprovalCoordinator&) = delete;

    // An allow decided by "always-rule" and marked automatic, with a fresh identifier, when a
    // standing permission covers the call: the first one recorded whose tool is the call's and
    // whose scope lets the call's canonical input through. Never for a call the risk classifier
    // rates destructive.
    boost::asio::awaitable<std::optional<ApprovalResolved>> cachedDecision(std::string toolName,
                                                                           JSONValue input);

    // Parks the request until `resolve` or `cancelOutstanding` answers it. No time-out, and
    // cancelling the waiting task does not end it: the request stays before the user until
    // answered. Every request needs an identifier of its own; waiters that share one that is
    // still pending all receive the one answer it gets.
    boost::asio::awaitable<ApprovalResolved> waitForDecision(ApprovalRequest request);

    // The requests still waiting, oldest `createdAt` first; equal times keep arrival order.
    boost::asio::awaitable<std::vector<ApprovalRequest>> outstandingRequests();

    // Answers a pending request once. An identifier answered or cancelled before gives
    // `alreadyResolved`, one that was never pending `unknownID`; neither changes anything.
    // `allowAlways` records a standing permission for the request's tool: without a pattern for
    // scope `toolName`, else with the request input's canonical text. The answer is never marked
    // automatic, whoever `decidedBy` names.
    boost::asio::awaitable<ResolveOutcome> resolve(ApprovalID id, Decision decision, std::string decidedBy);

    // Denies every pending request with `reason`, decided by "system" and marked automatic.
    // Standing permissions stay.
    boost::asio::awaitable<void> cancelOutstanding(std::string reason);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
