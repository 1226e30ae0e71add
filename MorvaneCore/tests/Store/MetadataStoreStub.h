/*
 * Implements the session metadata interface with calls that discard their arguments and return
 * empty results. It holds no state, so order does not matter, and something just saved is still
 * not found by a later load. A fake inherits these answers and replaces those its test depends on.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane::testing {

// A metadata store that keeps nothing and finds nothing: a fake derives from it and overrides
// the calls its test looks at.
class MetadataStoreStub : public SessionMetadataStore {
public:
    // override makes the compiler reject a signature that no longer matches the interface. A pure
    // virtual method added there needs an empty body here, or fakes that do not define it become
    // abstract.
    void saveProject(const Project&) override {}
    std::vector<Project> loadProjects() override { return {}; }
    void deleteProject(const ProjectID&) override {}
    void saveSession(const Session&) override {}
    std::optional<Session> loadSession(const SessionID&) override { return std::nullopt; }
    std::vector<Session> loadSessions(const ProjectID&) override { return {}; }
    std::vector<Session> loadAllSessions() override { return {}; }
    void deleteSession(const SessionID&) override {}
    std::map<SessionID, ActivityCacheEntry> loadActivityCache() override { return {}; }
    void saveActivityCache(const SessionID&, const ActivityCacheEntry&) override {}
    std::vector<ToolSummaryCacheEntry> loadToolSummaries(const SessionID&) override { return {}; }
    void saveToolSummaries(const std::vector<ToolSummaryCacheEntry>&, const SessionID&) override {}
    void saveApproval(const ApprovalRequest&) override {}
    void resolveApproval(const ApprovalResolved&) override {}
    std::vector<ApprovalRequest> pendingApprovals(const SessionID&) override { return {}; }
    void saveTodo(const Todo&) override {}
    std::vector<Todo> loadTodos() override { return {}; }
    void deleteTodo(const TodoID&) override {}
    void beginTransfer(const SessionTransferLock&) override {}
    // Accepts an id that was never begun without complaint, so a fake must override it to notice
    // such a call.
    void updateTransferState(const std::string&, SessionTransferState, Date) override {}
    void clearTransfer(const std::string&) override {}
    std::optional<SessionTransferLock> transfer(const std::string&) override { return std::nullopt; }
    // Reports no lock even right after beginTransfer, so code under test sees the session as free
    // to transfer.
    std::optional<SessionTransferLock> activeTransfer(const SessionID&) override { return std::nullopt; }
    std::vector<SessionTransferLock> allActiveTransfers() override { return {}; }
    void tombstoneSession(const SessionID&, const std::string&, Date) override {}
    void tombstoneTransferredSession(const SessionID&, const std::string&, const std::string&,
                                     Date) override {}
    void activateTransferredSession(const Session&, const std::string&) override {}
};

} // namespace morvane::testing
