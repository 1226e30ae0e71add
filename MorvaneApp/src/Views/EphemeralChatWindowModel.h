#pragma once

// What one scratch-chat window follows: the chat's history and live events, its record and its
// unanswered approvals. Main thread only. Each setter leaves its observers alone when the value
// did not change, so an unchanged snapshot costs no redraw.

#include <QObject>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class OpenChat;

class EphemeralChatModel : public QObject {
    Q_OBJECT
public:
    explicit EphemeralChatModel(SessionID sessionID, QObject* parent = nullptr);
    ~EphemeralChatModel() override;

    const SessionID& sessionID() const { return sessionID_; }
    // In arrival order, each `seq` once.
    const std::vector<SharedAgentEvent>& events() const { return events_; }
    const std::optional<Session>& session() const { return session_; }
    // Oldest first.
    const std::vector<ApprovalRequest>& pendingApprovals() const { return pendingApprovals_; }
    // The history and the first snapshot have been read; never unset.
    bool loaded() const { return loaded_; }
    bool following() const { return follow_ != nullptr; }

    // Reads the history, then the snapshot, then follows the chat's live events, refreshing the
    // snapshot after each; nothing while it already follows. Holds the store only for its calls.
    void start(const std::shared_ptr<AppStoreState>& state, OpenChat& openChat);
    // Stops following: no further event is taken. A later `start` reads the whole history again.
    void stop();

Q_SIGNALS:
    void eventsChanged();
    void sessionChanged();
    void pendingApprovalsChanged();
    void loadedChanged();

private:
    struct Follow;
    class Task;

    void setHistory(std::vector<SharedAgentEvent> events);
    // Appends an event whose `seq` was not seen; answers whether it did.
    bool appendEvent(SharedAgentEvent event);
    void setSession(std::optional<Session> session);
    void setPendingApprovals(std::vector<ApprovalRequest> approvals);
    void setLoaded();

    SessionID sessionID_;
    std::vector<SharedAgentEvent> events_;
    std::set<std::uint64_t> seen_;
    std::optional<Session> session_;
    std::vector<ApprovalRequest> pendingApprovals_;
    bool loaded_ = false;
    std::shared_ptr<Follow> follow_;
};

} // namespace morvane
