#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaShardStore;

// This Mac's versioned history service of projects and locks.
class DavevaService {
public:
    // The project a covered chat belongs to.
    struct ProjectInput {
        std::string uuid;
        std::string rootPath;
        std::string defaultBranch;
    };
    // One live chat of this Mac that snapshots cover.
    struct SessionInput {
        std::string sessionID;
        std::string worktreePath;
        std::string branch;
        std::optional<std::string> baseSHA;
        ProjectInput project;
        std::optional<std::string> nativeTranscriptURL; // a file URL
        std::optional<std::string> backendSessionID;
    };

    // Main-thread callbacks, each given a head that advanced on this computer.
    using HeadCallback = std::function<void(DavevaHead)>;

    // `store` is the content store of the snapshots; none where nothing is stored.
    explicit DavevaService(std::shared_ptr<DavevaShardStore> store = nullptr);
    virtual ~DavevaService() = default;
    // Takes a snapshot of one chat's uncommitted work now.
    virtual boost::asio::awaitable<void> tickSession(SessionInput input);
    // Snapshots every given chat whose cadence has elapsed at `now`. Until snapshots are
    // produced no chat is ever due.
    virtual boost::asio::awaitable<void> tick(std::vector<SessionInput> sessions, Date now);
    // The current head of every stream of one project, or of every project the content store
    // knows; none until snapshots are produced.
    virtual boost::asio::awaitable<std::vector<DavevaHead>>
    headsSnapshot(std::optional<std::string> projectUUID);

    const std::shared_ptr<DavevaShardStore>& store() const { return store_; }

    // Main thread. Each replaces the earlier callback, which is released.
    void setOnHeadAdvanced(HeadCallback callback) { onHeadAdvanced_ = std::move(callback); }
    void setOnLockLedgerAdvanced(HeadCallback callback) { onLockLedgerAdvanced_ = std::move(callback); }
    // Main thread. What producing a snapshot, and appending to a project's lock ledger, call with
    // the new head.
    void announceHead(const DavevaHead& head) const {
        if (onHeadAdvanced_) onHeadAdvanced_(head);
    }
    void announceLockLedgerHead(const DavevaHead& head) const {
        if (onLockLedgerAdvanced_) onLockLedgerAdvanced_(head);
    }

    // The project UUID (upper-case 36-character text) of a project identifier that is no UUID:
    // the first 16 bytes of the SHA-256 of its UTF-8 text, marked as a version 4, RFC 4122
    // variant UUID, so that every Mac derives the same UUID from the same old identifier.
    static std::string derivedUUID(std::string_view legacyID);
    // A project's identity here: its identifier in upper-case form when it is a UUID text (of
    // either case), else the UUID derived from it.
    static std::string projectUUID(std::string_view projectID);

private:
    std::shared_ptr<DavevaShardStore> store_;
    HeadCallback onHeadAdvanced_;
    HeadCallback onLockLedgerAdvanced_;
};

} // namespace morvane
