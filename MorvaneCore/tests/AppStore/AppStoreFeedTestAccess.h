/*
 * Lets a test take single steps of the open chat without running a whole turn to reach them.
 * Nothing is stored here: a call takes the store, reaches the domain through its openChat() and
 * passes the arguments on, so what a step changes is read back from the store afterwards.
 */
#pragma once

// The private steps of the activity feed and of answered approvals, as the tests call them.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"

namespace morvane {

struct AppStoreFeedTestAccess {
    static void recordFeedEvent(AppStore& store, FeedEvent::Kind kind, const Session& session,
                                std::optional<std::string> detail = std::nullopt,
                                std::optional<ApprovalID> approvalID = std::nullopt,
                                std::optional<std::string> counterpartHostID = std::nullopt,
                                std::optional<std::string> counterpartHostName = std::nullopt) {
        store.openChat().recordFeedEvent(std::move(kind), session, std::move(detail), std::move(approvalID),
                                         std::move(counterpartHostID), std::move(counterpartHostName));
    }
    static void recordApprovalResponse(AppStore& store, const ApprovalResolved& resolved,
                                       const Session& session) {
        store.openChat().recordApprovalResponse(resolved, session);
    }
    // Unlike the two recording steps this one hands back an awaitable, so the caller has to await
    // or spawn it, and the store must live until it has finished.
    static boost::asio::awaitable<void> reconcileUnseenCompletion(AppStore& store, SessionID id,
                                                                  SessionController::Snapshot snapshot) {
        return store.openChat().reconcileUnseenCompletion(std::move(id), std::move(snapshot));
    }
};

} // namespace morvane
