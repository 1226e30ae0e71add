#pragma once

// The open chat's displayed rows, kept for the detail column. The column draws far more often
// than the transcript changes, so a request with the key of the last answer gets that answer
// without any work; a transcript that grew costs the projection of its new events and the
// filtering of the rows after the projector's sealed ones, never a pass over the whole chat.
//
// The rows are the projection of the open transcript without the debug lines (unless shown),
// without the lock lines (unless shown; rows nested in a call keep theirs) and without the
// sign-in traces a later completed sign-in made moot. Every row before the projector's sealed
// count was filtered once and stays as it is; all rows are filtered again only after the
// projector started over, a filter changed or a new completed sign-in appeared. Another chat
// gets a new projector: chats that share a worktree and number their events alike would
// otherwise be taken for one.
//
// Main thread only; holds no reference to the store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"

namespace morvane::SessionDetail {

// What the answer depends on, compared field by field.
struct ProjectionToken {
    std::optional<SessionID> session;
    std::int64_t version = 0; // the store's openTranscriptVersion
    std::optional<std::string> worktree;
    bool showDebug = false;
    bool showLock = true;
    friend bool operator==(const ProjectionToken&, const ProjectionToken&) = default;
};

class ProjectionCache {
public:
    struct Value {
        const std::vector<TranscriptItem>& items;
        // As the projector gave them, whatever the filters.
        const LockLines& lockLines;
        // The first rows that are the same rows as in the previous answer.
        std::size_t unchangedPrefix = 0;
    };

    ProjectionCache() = default;
    ProjectionCache(const ProjectionCache&) = delete;
    ProjectionCache& operator=(const ProjectionCache&) = delete;

    // `events` is the open transcript, oldest first, for the chat and root of `token`. The
    // answer stays valid until the next call.
    Value projected(const ProjectionToken& token, std::span<const SharedAgentEvent> events);

    // How many answers were worked out rather than returned as kept, and how many of those
    // filtered every row again.
    std::uint64_t computations() const { return computations_; }
    std::uint64_t fullFilterings() const { return fullFilterings_; }

private:
    bool passes(const TranscriptItem& item) const;
    void filter(const std::vector<TranscriptItem>& projected, std::size_t from, std::size_t sealed,
                const TranscriptDisplay::SignInCutOffs& cutOff);

    std::optional<ProjectionToken> token_;
    IncrementalTranscriptProjection projector_;
    std::uint64_t seenStartOvers_ = 0;
    const LockLines* lockLines_ = nullptr;
    LockLines noLockLines_;

    std::vector<TranscriptItem> items_;
    std::size_t unchangedPrefix_ = 0;
    // Rows [0, sealedSource_) of the projection, the sealed ones when last filtered, became
    // items_[0, sealedOutput_); the sign-in notes among them end at sealedCutOff_, and the
    // traces were hidden against cutOff_.
    std::size_t sealedSource_ = 0;
    std::size_t sealedOutput_ = 0;
    TranscriptDisplay::SignInCutOffs sealedCutOff_;
    TranscriptDisplay::SignInCutOffs cutOff_;

    std::uint64_t computations_ = 0;
    std::uint64_t fullFilterings_ = 0;
};

} // namespace morvane::SessionDetail
