// The activity feed of this Mac's chats and the bookkeeping of answered approvals.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

void AppStore::recordFeedEvent(FeedEvent::Kind, const Session&, std::optional<std::string>,
                               std::optional<ApprovalID>, std::optional<std::string>,
                               std::optional<std::string>) {}

void AppStore::recordApprovalResponse(const ApprovalResolved&, const Session&) {}

boost::asio::awaitable<void> AppStore::reconcileUnseenCompletion(SessionID, SessionController::Snapshot) {
    co_return;
}

} // namespace morvane
