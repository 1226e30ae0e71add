#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace morvane {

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

    virtual ~DavevaService() = default;
    // Takes a snapshot of one chat's uncommitted work now.
    virtual boost::asio::awaitable<void> tickSession(SessionInput input);

    // The project UUID (upper-case 36-character text) of a project identifier that is no UUID:
    // the first 16 bytes of the SHA-256 of its UTF-8 text, marked as a version 4, RFC 4122
    // variant UUID, so that every Mac derives the same UUID from the same old identifier.
    static std::string derivedUUID(std::string_view legacyID);
    // A project's identity here: its identifier in upper-case form when it is a UUID text (of
    // either case), else the UUID derived from it.
    static std::string projectUUID(std::string_view projectID);
};

} // namespace morvane
