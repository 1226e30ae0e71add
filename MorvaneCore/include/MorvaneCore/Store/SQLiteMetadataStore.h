#pragma once

#include <filesystem>
#include <memory>

#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

class SQLiteDatabase;

// The metadata store on SQLite. It keeps nothing but its database: every call reads or writes
// the tables, so two stores on one file always agree.
class SQLiteMetadataStore final : public SessionMetadataStore,
                                  public CastPersisting,
                                  public MeshDispatchPersisting {
public:
    // Opens (creating and migrating as needed) the database file; throws with the underlying
    // error's text when it cannot.
    static std::shared_ptr<SQLiteMetadataStore> open(const std::filesystem::path& path);
    // A private, migrated database in memory, for tests and previews.
    static std::shared_ptr<SQLiteMetadataStore> openInMemory();

    explicit SQLiteMetadataStore(std::shared_ptr<SQLiteDatabase> writer);

    const std::shared_ptr<SQLiteDatabase>& database() const { return writer_; }

    void saveProject(const Project& project) override;
    std::vector<Project> loadProjects() override;
    void deleteProject(const ProjectID& id) override;

    void saveSession(const Session& session) override;
    void saveSessions(const std::vector<Session>& sessions) override;
    std::optional<Session> loadSession(const SessionID& id) override;
    std::vector<Session> loadSessions(const ProjectID& projectID) override;
    std::vector<Session> loadAllSessions() override;
    void deleteSession(const SessionID& id) override;

    std::map<SessionID, ActivityCacheEntry> loadActivityCache() override;
    void saveActivityCache(const SessionID& sessionID, const ActivityCacheEntry& entry) override;
    // An entry whose session is no longer stored is left out; the others are kept.
    void saveActivityCaches(const std::vector<std::pair<SessionID, ActivityCacheEntry>>& entries) override;
    std::vector<ToolSummaryCacheEntry> loadToolSummaries(const SessionID& sessionID) override;
    void saveToolSummaries(const std::vector<ToolSummaryCacheEntry>& entries,
                           const SessionID& sessionID) override;

    // Saving a request that is already stored refreshes what it says about the call but keeps
    // an answer it already has: an answered approval never turns pending again.
    void saveApproval(const ApprovalRequest& request) override;
    void resolveApproval(const ApprovalResolved& resolution) override;
    std::vector<ApprovalRequest> pendingApprovals(const SessionID& sessionID) override;

    void saveTodo(const Todo& todo) override;
    std::vector<Todo> loadTodos() override;
    void deleteTodo(const TodoID& id) override;

    // A lock row that cannot be read (a missing column, an unreadable date) is invisible to the
    // lookups, so nothing could ever clear it: when such a row is all that stands in the way of
    // a new lock of its session, beginTransfer removes it (and logs that it did).
    void beginTransfer(const SessionTransferLock& lock) override;
    void updateTransferState(const std::string& transferID, SessionTransferState state, Date at) override;
    void clearTransfer(const std::string& transferID) override;
    std::optional<SessionTransferLock> transfer(const std::string& transferID) override;
    std::optional<SessionTransferLock> activeTransfer(const SessionID& sessionID) override;
    std::vector<SessionTransferLock> allActiveTransfers() override;
    void tombstoneSession(const SessionID& id, const std::string& movedToDeviceID, Date at) override;
    void tombstoneTransferredSession(const SessionID& id, const std::string& movedToDeviceID,
                                     const std::string& transferID, Date at) override;
    void activateTransferredSession(const Session& session, const std::string& transferID) override;

    // A cast a peer sent whose number is above what a stored integer holds (2^63 - 1) cannot be
    // kept: ingestCasts and replaceCasts skip it, with a log line, and store the rest.
    WireCast publishCast(const std::string& origin, const std::string& channel, const CastMode& mode,
                         const std::optional<std::string>& key, const std::string& typeID,
                         const std::vector<std::uint8_t>& payload, bool deleted, Date sentAt) override;
    std::vector<WireCast> ingestCasts(const std::vector<WireCast>& casts) override;
    void replaceCasts(const std::string& origin, const std::string& channel,
                      const std::vector<WireCast>& casts) override;
    // The reads leave out, and log, a stored row that cannot be read as a cast or a tip (changed
    // outside the store: a negative or non-integer number, a payload that is no blob, an
    // unreadable date).
    std::vector<CastTip> castTips() override;
    std::vector<WireCast> castsAfter(const std::string& origin, const std::string& channel,
                                     std::uint64_t afterSeq) override;
    std::vector<WireCast> castStateSnapshot(const std::string& origin, const std::string& channel) override;
    void removeCasts(const std::string& origin) override;

    void enqueueMeshDispatch(const MeshDispatchRecord& record) override;
    // A row that cannot be read as a record (changed outside the store) is left out and logged.
    std::vector<MeshDispatchRecord> queuedMeshDispatches() override;
    void removeMeshDispatch(const std::string& id) override;
    void removeMeshDispatches(const ProjectID& projectID) override;

private:
    std::shared_ptr<SQLiteDatabase> writer_;
};

} // namespace morvane
