/*
 * Runs two coroutines side by side, one waiting for the decision and one announcing the request,
 * then emits the resolution. The announcer learns that the request is parked by polling the
 * coordinator's outstanding list for its id, so it relies on the wait running beside it.
 */
#include "ClaudeApprovalAsk.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Approval/ApprovalCoordinator.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view approvalNativeType = "mcp/tools/call";

asio::awaitable<void> announceOnceParked(ApprovalCoordinator& approvals, ApprovalRequest request,
                                         const ClaudeApprovalEventSink& emit) {
    for (;;) {
        std::vector<ApprovalRequest> waiting = co_await approvals.outstandingRequests();
        const bool parked = std::any_of(waiting.begin(), waiting.end(),
                                        [&](const ApprovalRequest& r) { return r.id == request.id; });
        if (parked) break;
        const auto executor = co_await asio::this_coro::executor;
        // Gives other work queued on this executor a turn between two looks at the list.
        co_await asio::post(executor, asio::use_awaitable);
    }
    if (emit) emit(kind::ApprovalRequested{std::move(request)}, std::string(approvalNativeType));
}

} // namespace

asio::awaitable<ApprovalResolved> askAndAnnounce(ApprovalCoordinator& approvals, ApprovalRequest request,
                                                 const ClaudeApprovalEventSink& emit) {
    ApprovalRequest announced = request;
    auto wait = approvals.waitForDecision(std::move(request));
    auto announce = announceOnceParked(approvals, std::move(announced), emit);
    using namespace asio::experimental::awaitable_operators;
    // Neither awaitable runs before this line. The && finishes when both have, so the resolution
    // is emitted after the announcement; an exception from either cancels the other.
    ApprovalResolved resolved = co_await (std::move(wait) && std::move(announce));
    if (emit) emit(kind::ApprovalResolved{resolved}, std::nullopt);
    co_return resolved;
}

} // namespace morvane
