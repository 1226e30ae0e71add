#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "MorvaneCore/Store/ActivityCache.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The engine's persistence interface: what the application state, each session controller and
// session transfer hold. Every operation is one short transaction and may throw the database's
// error (SQLiteError) or the store's own (StoreError). Calls block for that transaction; they
// are safe from any thread, and actors call them from their blocking-work executor rather than
// from the main thread's loop.
class SessionMetadataStore {
public:
    virtual ~SessionMetadataStore() = default;

    virtual void saveProject(const Project& project) = 0;
    // Ordered by name, byte-wise; archived projects included.
    virtual std::vector<Project> loadProjects() = 0;
    virtual void deleteProject(const ProjectID& id) = 0;

    virtual void saveSession(const Session& session) = 0;
    // All or none of them, in one transaction; a store that cannot make one saves them in turn.
    virtual void saveSessions(const std::vector<Session>& sessions) {
        for (const Session& session : sessions)
            saveSession(session);
    }
    virtual std::optional<Session> loadSession(const SessionID& id) = 0;
    // Newest updatedAt first; archived and moved sessions included.
    virtual std::vector<Session> loadSessions(const ProjectID& projectID) = 0;
    virtual std::vector<Session> loadAllSessions() = 0;
    // Also removes the session's activity and tool-summary caches.
    virtual void deleteSession(const SessionID& id) = 0;

    virtual std::map<SessionID, ActivityCacheEntry> loadActivityCache() = 0;
    virtual void saveActivityCache(const SessionID& sessionID, const ActivityCacheEntry& entry) = 0;
    // Several sessions' counts at once: in one transaction where the store can make one, else
    // in turn.
    virtual void saveActivityCaches(const std::vector<std::pair<SessionID, ActivityCacheEntry>>& entries) {
        for (const auto& [sessionID, entry] : entries)
            saveActivityCache(sessionID, entry);
    }
    virtual std::vector<ToolSummaryCacheEntry> loadToolSummaries(const SessionID& sessionID) = 0;
    virtual void saveToolSummaries(const std::vector<ToolSummaryCacheEntry>& entries,
                                   const SessionID& sessionID) = 0;

    virtual void saveApproval(const ApprovalRequest& request) = 0;
    // Raises StoreError, changing nothing, when no request with that identifier is stored.
    virtual void resolveApproval(const ApprovalResolved& resolution) = 0;
    // Oldest first.
    virtual std::vector<ApprovalRequest> pendingApprovals(const SessionID& sessionID) = 0;

    virtual void saveTodo(const Todo& todo) = 0;
    // Newest updatedAt first.
    virtual std::vector<Todo> loadTodos() = 0;
    virtual void deleteTodo(const TodoID& id) = 0;

    // Session transfers. Stores a new lock in whatever state it holds. Raises
    // SessionTransferConflict when the session has an active lock already and
    // SessionTransferIDInUse when the transfer identifier is stored already; either way nothing
    // is written.
    virtual void beginTransfer(const SessionTransferLock& lock) = 0;
    // Any state may follow any other. Raises StoreError, changing nothing, when no lock with that
    // identifier is stored.
    virtual void updateTransferState(const std::string& transferID, SessionTransferState state, Date at) = 0;
    // Raises StoreError when no lock with that identifier is stored.
    virtual void clearTransfer(const std::string& transferID) = 0;
    // The lookups read a direction other than "inbound" as outbound and a state they do not know
    // as offering (so it still counts as active). A row that cannot be read at all is left out
    // and logged.
    virtual std::optional<SessionTransferLock> transfer(const std::string& transferID) = 0;
    virtual std::optional<SessionTransferLock> activeTransfer(const SessionID& sessionID) = 0;
    // In no particular order.
    virtual std::vector<SessionTransferLock> allActiveTransfers() = 0;
    // Marks the session that moved to another computer archived and moved there, all three times set
    // to `at`; the row stays as its tombstone. An unknown session changes nothing.
    virtual void tombstoneSession(const SessionID& id, const std::string& movedToDeviceID, Date at) = 0;
    // The sender's side of a move's commit: tombstones the session as tombstoneSession does and
    // marks the transfer's lock tombstoned as of `at`, in one transaction, so that a crash leaves
    // either a chat still here or one a recovery hands over, never a tombstone whose lock says
    // the move never got that far. Raises StoreError, writing nothing, when no lock with that
    // identifier is stored.
    virtual void tombstoneTransferredSession(const SessionID& id, const std::string& movedToDeviceID,
                                             const std::string& transferID, Date at) = 0;
    // Stores the arrived session unless a row for it is stored already (that row is left as it
    // is) and marks the lock activated as of the session's updatedAt, in one transaction. Raises
    // StoreError, writing nothing, when no lock with that identifier is stored.
    virtual void activateTransferredSession(const Session& session, const std::string& transferID) = 0;
};

} // namespace morvane
