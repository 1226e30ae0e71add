#pragma once

// Copies of the transcripts of chats that other machines own, kept so that such a chat can be
// shown while its owner is offline, served to other peers and taken over in a transfer.
//
// Layout: <root>/<source device id>/<session id>/transcript.jsonl, in the format of local
// transcripts (TranscriptFile.h), events keeping the numbers they have at their owner. There is
// no index file: the tree is the only durable state and the in-memory index is rebuilt from it
// by the first call after construction (or after removeSource).
//
// Device and session identifiers arrive from peers, so they become path components only through
// safePathComponent, and every path is checked to stay under the root before anything is
// written or deleted.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class MirrorError : public std::runtime_error {
public:
    enum class Kind { notMirrored };

    static MirrorError notMirrored(SessionID sessionID);

    Kind kind() const { return kind_; }
    const SessionID& sessionID() const { return sessionID_; }

private:
    MirrorError(Kind kind, SessionID sessionID);

    Kind kind_;
    SessionID sessionID_;
};

// Blocking and thread-safe: calls run one at a time, each to its end, so callers on a strand
// reach it through their blocking-work executor. Writes raise the transcript writer's and
// reader's errors (std::system_error, the coder's errors) and UnsafePathError.
class TranscriptMirrorStore {
public:
    // Touches no file; the root comes into being (0700) with the first mirror written.
    explicit TranscriptMirrorStore(std::filesystem::path root);

    TranscriptMirrorStore(const TranscriptMirrorStore&) = delete;
    TranscriptMirrorStore& operator=(const TranscriptMirrorStore&) = delete;

    // 0 when the session is not mirrored or its copy holds no event.
    std::uint64_t heldSeq(const SessionID& sessionID);
    std::optional<std::uint64_t> heldEpoch(const SessionID& sessionID);
    std::optional<std::filesystem::path> url(const SessionID& sessionID);
    std::optional<std::string> sourceDeviceID(const SessionID& sessionID);
    bool has(const SessionID& sessionID);

    // Replaces the session's mirror by `header` and `events` (sorted by seq, all kept) and
    // returns the new held seq. The new copy is written beside the old one and renamed into
    // place before the old one goes, so a failure leaves the previous mirror as it was.
    std::uint64_t writeFull(const SessionID& sessionID, const std::string& sourceDeviceID,
                            const SessionHeader& header, const std::vector<AgentEvent>& events);

    // Writes, in ascending order, the events numbered above the held seq and returns the new
    // held seq. Numbers an owner skipped (a failed append uses its number up) are skipped here
    // too rather than waited for. Raises MirrorError::notMirrored without a mirror.
    std::uint64_t append(const SessionID& sessionID, const std::vector<AgentEvent>& events);

    // Cuts the mirror back to the events numbered up to `throughSeq` and records `revertEpoch`
    // when given, rewriting the file only when that changes something; the old file stays
    // whole until the new one replaces it. Returns the held seq afterwards, 0 without a mirror.
    std::uint64_t truncate(const SessionID& sessionID, std::uint64_t throughSeq,
                           std::optional<std::uint64_t> revertEpoch);

    // Never fail; a folder that can't be deleted is left behind.
    void remove(const SessionID& sessionID);
    void removeSource(const std::string& sourceDeviceID);

    const std::filesystem::path& root() const { return root_; }

private:
    struct Entry {
        std::string sourceDeviceID;
        std::filesystem::path url;
        std::uint64_t heldSeq = 0;
        std::optional<std::uint64_t> revertEpoch;
    };
    using Index = std::unordered_map<SessionID, Entry>;

    Index& ensureIndex();
    const Entry* entry(const SessionID& sessionID);
    std::filesystem::path mirrorLocation(std::string_view sourceDeviceID, const SessionID& sessionID) const;
    void removeMirrorFolder(const std::filesystem::path& url) const;

    const std::filesystem::path root_;
    std::mutex mutex_;
    std::optional<Index> index_; // absent until first loaded; a loaded index may be empty
};

} // namespace morvane
