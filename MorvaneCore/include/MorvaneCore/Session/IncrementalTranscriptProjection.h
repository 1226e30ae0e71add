#pragma once

// The open chat's display rows, kept current while its transcript grows a batch at a time.
// Projecting a long transcript from the start on every batch would cost the main thread time
// that grows with the chat, so this keeps a sealed prefix whose rows no later event can change
// and projects only the events after it. Its results are exactly those of
// TranscriptProjection::items(events, worktreeRoot) for the same list.
//
// Used from one thread; no locks, no reference to the store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "MorvaneCore/Session/LockNoteFolding.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Session/TranscriptProjection.h"

namespace morvane {

class IncrementalTranscriptProjection {
public:
    using Result = TranscriptProjection::ItemsWithLockLines;

    IncrementalTranscriptProjection() = default;
    IncrementalTranscriptProjection(const IncrementalTranscriptProjection&) = delete;
    IncrementalTranscriptProjection& operator=(const IncrementalTranscriptProjection&) = delete;
    IncrementalTranscriptProjection(IncrementalTranscriptProjection&&) = default;
    IncrementalTranscriptProjection& operator=(IncrementalTranscriptProjection&&) = default;

    // The rows and lock lines of the whole list. The list normally grows at its end between
    // calls; anything else (a revert, another root, renumbered events) starts over. A list with
    // the same count, first and last seq and root as the previous call's gets the previous
    // result without any other work, whatever changed inside it.
    //
    // The result is held here and stays valid and unchanged until the next call or the end of
    // this object: the sealed rows are never copied, so one more event costs only the tail.
    const Result& update(std::span<const SharedAgentEvent> events,
                         std::optional<std::string_view> worktreeRoot);

    // The first rows of the last result that no later call changes until the next start-over,
    // and how many times this projection has started over, so that a reader that keeps
    // something made from the rows redoes only what followed them.
    std::size_t sealedItemCount() const { return sealedItemCount_; }
    std::uint64_t startOverCount() const { return startOverCount_; }

private:
    struct MemoKey {
        std::size_t count = 0;
        std::uint64_t firstSeq = 0;
        std::uint64_t lastSeq = 0;
        std::optional<std::string> worktreeRoot;

        friend bool operator==(const MemoKey&, const MemoKey&) = default;
    };

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    static constexpr std::size_t edgeLag = 4; // the newest events, never sealed

    bool memoMatches(std::span<const SharedAgentEvent> events,
                     std::optional<std::string_view> worktreeRoot) const;
    bool needsReset(std::span<const SharedAgentEvent> events,
                    std::optional<std::string_view> worktreeRoot) const;
    void reset();
    void noteStream(std::span<const SharedAgentEvent> events, std::optional<std::string_view> worktreeRoot);
    std::optional<std::size_t> chooseWatermark(std::span<const SharedAgentEvent> events) const;
    void seal(std::span<const SharedAgentEvent> events, std::size_t upTo);
    void render(std::span<const SharedAgentEvent> events);
    void dropTail();
    void appendLockLines(LockLines&& lines, bool recordAsTail);

    // The result holds the sealed rows followed by the tail's: sealedItems are its first
    // sealedItemCount rows and sealedLockLines are its lock lines without the tail's, so that
    // a new tail replaces only the old one instead of copying every sealed row.
    Result result_;
    std::size_t sealedItemCount_ = 0;
    // How many lock lines the tail appended to each identifier's list.
    std::vector<std::pair<std::string, std::size_t>> tailLockLineCounts_;

    std::size_t sealedEventCount_ = 0;
    std::uint64_t sealedLastSeq_ = 0;
    std::optional<std::uint64_t> streamFirstSeq_;
    std::optional<std::string> worktreeRoot_;
    bool hasWorktreeRoot_ = false;
    std::unordered_set<std::string, StringHash, std::equal_to<>> sealedIDs_;
    std::vector<PriorEdit> sealedEdits_;
    std::optional<MemoKey> memoKey_;
    std::uint64_t startOverCount_ = 0;
};

} // namespace morvane
