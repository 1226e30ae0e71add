/*
 * Turns a growing event list into display items and lock lines without rebuilding the settled
 * front on each call. The rows in result_ are those of a sealed prefix followed by those of a
 * tail, which is dropped and rendered anew. chooseWatermark decides how far the prefix may grow,
 * seal moves those events into it along with their identifiers and edits, and render appends the
 * rest. When a new list contradicts the sealed state, by its order, its root or a reference to a
 * sealed identifier, everything is reset and projected again.
 */
#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "MorvaneProtocol/Text.h"
#include "TranscriptEventRules.h"

namespace morvane {

namespace {

using Events = std::span<const SharedAgentEvent>;
using Position = std::ptrdiff_t;

// A missing event refers to nothing and shows nothing, as in the full projection; as seq 0 it
// breaks the rising order, so a list with one in its tail is projected whole.
std::uint64_t seqAt(Events events, std::size_t index) {
    auto& e = events[index];
    return e ? e->seq : 0;
}

// The identifiers an event refers to, at most two.
struct Refs {
    // add checks no bounds, so a branch of refsOf that adds a third identifier would write past
    // this array. The views point into the event and must not outlive it.
    std::array<std::string_view, 2> ids;
    std::size_t count = 0;

    void add(std::string_view id) { ids[count++] = id; }
    void addIf(const std::optional<std::string>& id) {
        if (id) add(*id);
    }
    const std::string_view* begin() const { return ids.data(); }
    const std::string_view* end() const { return ids.data() + count; }
};

const TextChunk* chunkOf(const AgentEvent& e) {
    auto& k = e.kind;
    if (auto* c = k.payloadIf<kind::UserText>()) return c;
    if (auto* c = k.payloadIf<kind::AssistantText>()) return c;
    return k.payloadIf<kind::Thinking>();
}

using detail::callOf;
using detail::isBlank;
using detail::ParentMap;
using detail::toolParentMap;

// The sealing rules see only the identifiers returned here. An event kind that gains a reference
// needs it added, or a cut could fall between two events that belong together.
Refs refsOf(const AgentEvent& e) {
    Refs refs;
    auto& k = e.kind;
    if (auto* chunk = chunkOf(e)) {
        refs.add(chunk->messageID);
        refs.addIf(chunk->parentToolCallID);
    } else if (auto* call = callOf(e)) {
        refs.add(call->toolCallID);
        refs.addIf(call->parentToolCallID);
    } else if (auto* delta = k.payloadIf<kind::ToolCallInputDelta>()) {
        refs.add(delta->toolCallID);
    } else if (auto* result = k.payloadIf<kind::ToolResult>()) {
        refs.add(result->toolCallID);
    } else if (auto* change = k.payloadIf<kind::FileChange>()) {
        refs.addIf(change->toolCallID);
    } else if (auto* note = k.payloadIf<kind::Note>()) {
        refs.addIf(note->toolCallID);
    }
    return refs;
}

// What the tail says of one identifier. Positions count from the start of the tail, not of the
// list. chunkScope is unset for an identifier that is no text chunk's message, empty for a
// top-level message, and otherwise names the parent call.
struct IDSpan {
    Position firstRef = 0;
    Position lastRef = 0;
    bool resultSeen = false;
    bool closedByChunk = false;
    std::optional<std::string_view> chunkScope;
};

// What an event starts in the display, as far as where a block of rows may end.
struct Creation {
    // A separator ends the open block and a tool opens or extends one. Thinking ends it only if
    // its text is not blank; the other two leave the state as it was.
    enum class Kind { none, thinking, separator, tool, transparent };
    Kind kind = Kind::none;
    std::string_view messageID; // for `thinking`
};

using Spans = std::unordered_map<std::string_view, IDSpan>;

// Within a scope, a chunk of another message counts as the end of the one before: after m1, m1,
// m2, m1 is closed and m2 still open. Subagents of different calls have different scopes, so they
// don't close each other's messages.
void trackChunk(const TextChunk& chunk, Spans& spans,
                std::unordered_map<std::string_view, std::string_view>& lastChunkInScope) {
    std::string_view scope = chunk.parentToolCallID ? std::string_view(*chunk.parentToolCallID) : "";
    spans[chunk.messageID].chunkScope = scope;
    auto [last, inserted] = lastChunkInScope.try_emplace(scope, chunk.messageID);
    if (inserted) return;
    if (last->second != chunk.messageID) spans[last->second].closedByChunk = true;
    last->second = chunk.messageID;
}

bool carriesLockPaths(const NoteEvent& note) {
    return note.lock && !note.lock->paths.empty();
}

} // namespace

const IncrementalTranscriptProjection::Result&
IncrementalTranscriptProjection::update(std::span<const SharedAgentEvent> events,
                                        std::optional<std::string_view> worktreeRoot) {
    if (memoMatches(events, worktreeRoot)) return result_;

    // A failure half way would leave sealed state that matches no list; the next call starts
    // over instead.
    try {
        memoKey_.reset();
        if (needsReset(events, worktreeRoot)) reset();
        // Comes after reset, which clears these fields, and before seal and render, which pass
        // worktreeRoot_ on.
        noteStream(events, worktreeRoot);
        auto watermark = chooseWatermark(events);
        if (!watermark) {
            reset();
            noteStream(events, worktreeRoot);
            watermark = chooseWatermark(events);
        }
        // The old tail's rows must go first, because seal appends at the end of items.
        dropTail();
        // With nothing sealed, only a list whose seqs don't rise gives no watermark again. The
        // fallback is then 0, so seal does nothing and render projects the whole list.
        seal(events, watermark.value_or(sealedEventCount_));
        render(events);
    } catch (...) {
        reset();
        throw;
    }

    memoKey_ = MemoKey{events.size(), events.empty() ? 0 : seqAt(events, 0),
                       events.empty() ? 0 : seqAt(events, events.size() - 1),
                       worktreeRoot ? std::optional<std::string>(*worktreeRoot) : std::nullopt};
    return result_;
}

// Equal length, first and last seq and root count as the same list. The events between are not
// compared, so this relies on a seq standing for fixed content.
bool IncrementalTranscriptProjection::memoMatches(std::span<const SharedAgentEvent> events,
                                                  std::optional<std::string_view> worktreeRoot) const {
    if (!memoKey_) return false;
    auto& key = *memoKey_;
    if (key.count != events.size()) return false;
    if (key.firstSeq != (events.empty() ? 0 : seqAt(events, 0))) return false;
    if (key.lastSeq != (events.empty() ? 0 : seqAt(events, events.size() - 1))) return false;
    if (key.worktreeRoot.has_value() != worktreeRoot.has_value()) return false;
    return !worktreeRoot || *key.worktreeRoot == *worktreeRoot;
}

bool IncrementalTranscriptProjection::needsReset(std::span<const SharedAgentEvent> events,
                                                 std::optional<std::string_view> worktreeRoot) const {
    if (hasWorktreeRoot_) {
        if (worktreeRoot_.has_value() != worktreeRoot.has_value()) return true;
        if (worktreeRoot && *worktreeRoot_ != *worktreeRoot) return true;
    }
    if (events.size() < sealedEventCount_) return true;
    if (sealedEventCount_ == 0)
        return streamFirstSeq_ && (events.empty() || seqAt(events, 0) != *streamFirstSeq_);
    // The size check above ensures at least one event here, so both indexes are valid. With 100
    // events sealed, events 0 and 99 must still have the seqs noted for them.
    return !streamFirstSeq_ || seqAt(events, 0) != *streamFirstSeq_ ||
           seqAt(events, sealedEventCount_ - 1) != sealedLastSeq_;
}

void IncrementalTranscriptProjection::reset() {
    ++startOverCount_;
    result_ = {};
    sealedItemCount_ = 0;
    tailLockLineCounts_.clear();
    sealedEventCount_ = 0;
    sealedLastSeq_ = 0;
    streamFirstSeq_.reset();
    worktreeRoot_.reset();
    hasWorktreeRoot_ = false;
    sealedIDs_.clear();
    sealedEdits_.clear();
    memoKey_.reset();
}

void IncrementalTranscriptProjection::noteStream(std::span<const SharedAgentEvent> events,
                                                 std::optional<std::string_view> worktreeRoot) {
    worktreeRoot_ = worktreeRoot ? std::optional<std::string>(*worktreeRoot) : std::nullopt;
    hasWorktreeRoot_ = true;
    streamFirstSeq_ = events.empty() ? std::nullopt : std::optional<std::uint64_t>(seqAt(events, 0));
}

// Returns how many events from the start of the list may be sealed, never fewer than now, or
// nothing if the sealed part can't be kept. It changes no state, so update can reset and ask
// again.
std::optional<std::size_t>
IncrementalTranscriptProjection::chooseWatermark(std::span<const SharedAgentEvent> events) const {
    const std::size_t sealed = sealedEventCount_;
    const auto tail = events.subspan(sealed);
    const auto count = Position(tail.size());
    if (count == 0) return sealed;

    if (sealed > 0 && seqAt(tail, 0) <= sealedLastSeq_) return std::nullopt;
    for (std::size_t i = 1; i < tail.size(); ++i)
        if (seqAt(tail, i) <= seqAt(tail, i - 1)) return std::nullopt;

    // A short tail seals nothing, but it must still be checked for references to sealed
    // identifiers, since such an event could change rows that are no longer rebuilt.
    if (tail.size() <= edgeLag) {
        for (auto& e : tail) {
            if (!e) continue;
            for (auto id : refsOf(*e))
                if (sealedIDs_.contains(id)) return std::nullopt;
        }
        return sealed;
    }

    // The tail alone is enough here, because an event naming a sealed parent makes the loop below
    // give up.
    const ParentMap parents = toolParentMap(tail);

    Spans spans;
    spans.reserve(tail.size() / 2);
    std::vector<Creation> creations(tail.size());
    std::unordered_map<std::string_view, std::string> thinkingText;
    std::unordered_set<std::string_view> topLevelCalls, thinkingMessages, assistantMessages;
    std::unordered_map<std::string_view, std::string_view> lastChunkInScope;
    std::vector<std::pair<Position, Position>> closedRuns;
    std::optional<std::pair<Position, Position>> openRun;
    Position lastBoundary = -1;

    using CK = Creation::Kind;
    for (Position p = 0; p < count; ++p) {
        auto& shared = tail[std::size_t(p)];
        if (!shared) continue;
        auto& e = *shared;
        auto& creation = creations[std::size_t(p)];

        for (auto id : refsOf(e)) {
            if (sealedIDs_.contains(id)) return std::nullopt;
            auto [span, inserted] = spans.try_emplace(id, IDSpan{.firstRef = p,
                                                                 .lastRef = p,
                                                                 .resultSeen = false,
                                                                 .closedByChunk = false,
                                                                 .chunkScope = {}});
            if (!inserted) span->second.lastRef = p;
        }

        // Token events skip the code below, so they extend the open run and never close it.
        if (TranscriptProjection::parseThinkingTokens(e)) {
            if (!openRun) openRun.emplace(p, p);
            openRun->second = p;
            creation.kind = CK::transparent;
            continue;
        }

        const bool topLevel = !detail::subagentOwner(e, parents);
        auto& k = e.kind;
        // A run lasts through thinking and subagent events; the next other top-level event closes
        // it. A closed run must lie whole on one side of a cut, while an open one holds the cut
        // back.
        if (topLevel && !k.is<kind::Thinking>() && openRun) {
            closedRuns.push_back(*openRun);
            openRun.reset();
        }

        if (auto* chunk = k.payloadIf<kind::UserText>()) {
            trackChunk(*chunk, spans, lastChunkInScope);
            creation.kind = CK::separator;
        } else if (auto* chunk = k.payloadIf<kind::AssistantText>()) {
            trackChunk(*chunk, spans, lastChunkInScope);
            if (topLevel && assistantMessages.insert(chunk->messageID).second) creation.kind = CK::separator;
        } else if (auto* chunk = k.payloadIf<kind::Thinking>()) {
            trackChunk(*chunk, spans, lastChunkInScope);
            if (topLevel) {
                auto& text = thinkingText[chunk->messageID];
                // A partial chunk adds and a full one replaces: partial "ab", partial "c" and full
                // "abc" leave "abc", not the text twice.
                if (chunk->isPartial)
                    text += chunk->text;
                else
                    text = chunk->text;
                if (thinkingMessages.insert(chunk->messageID).second)
                    creation = {CK::thinking, chunk->messageID};
            }
        } else if (auto* call = callOf(e)) {
            if (topLevel && topLevelCalls.insert(call->toolCallID).second) creation.kind = CK::tool;
        } else if (k.is<kind::ToolCallInputDelta>()) {
            // Shows nothing of its own.
        } else if (auto* result = k.payloadIf<kind::ToolResult>()) {
            spans[result->toolCallID].resultSeen = true;
            if (topLevel && !topLevelCalls.contains(result->toolCallID)) creation.kind = CK::separator;
        } else if (auto* change = k.payloadIf<kind::FileChange>()) {
            if (topLevel && (!change->toolCallID || !topLevelCalls.contains(*change->toolCallID)))
                creation.kind = CK::separator;
        } else if (k.is<kind::Usage>() || k.is<kind::RateLimit>() || k.is<kind::CodexUsage>() ||
                   k.is<kind::Raw>()) {
            creation.kind = CK::transparent;
        } else if (k.is<kind::TurnCompleted>()) {
            creation.kind = CK::transparent;
            lastBoundary = p;
        } else if (k.is<kind::RunFinished>()) {
            creation.kind = CK::separator;
            lastBoundary = p;
        } else if (auto* note = k.payloadIf<kind::Note>()) {
            // A lock note normally folds onto an earlier edit and leaves the rows.
            if (topLevel) creation.kind = carriesLockPaths(*note) ? CK::transparent : CK::separator;
        } else {
            // Session start, approvals and errors.
            creation.kind = CK::separator;
        }
    }

    // Nothing that may still grow is sealed: a message that may get more chunks, or a call
    // without result since the last turn boundary.
    Position limit = count - Position(edgeLag);
    for (auto& [id, span] : spans) {
        // An identifier last seen before the boundary is settled, as is one with a result or one
        // followed by another message. The earliest of the rest sets the limit: a call at 10
        // without a result keeps events 10 and later in the tail.
        if (span.lastRef < lastBoundary || span.resultSeen || span.closedByChunk) continue;
        // A subagent's message also counts as finished once the call that owns it has its result.
        if (span.chunkScope && !span.chunkScope->empty()) {
            auto owner = spans.find(*span.chunkScope);
            if (owner != spans.end() && owner->second.resultSeen) continue;
        }
        limit = std::min(limit, span.firstRef);
    }

    // reach[p] is the last position of what begins at p, or -1 if nothing does. Several
    // identifiers may begin at one event, so the farthest wins.
    std::vector<Position> reach(tail.size(), -1);
    for (auto& [id, span] : spans) {
        auto& r = reach[std::size_t(span.firstRef)];
        r = std::max(r, span.lastRef);
    }
    for (auto [first, last] : closedRuns) {
        auto& r = reach[std::size_t(first)];
        r = std::max(r, last);
    }

    Position cap = limit;
    if (openRun && openRun->first < cap) cap = openRun->first;

    // A cut is clean after an event that closes a top-level block, and only where no
    // identifier or thinking-token run reaches across it.
    bool clean = true;
    Position maxReach = -1;
    std::size_t watermark = 0;
    // With a separator at 0, a call at 1, its result at 2 and a separator at 3, all below cap, the
    // cut moves to 1, stays there while the call's block is open, and ends at 4.
    for (Position p = 0; p < cap; ++p) {
        auto& creation = creations[std::size_t(p)];
        switch (creation.kind) {
        case CK::separator:
            clean = true;
            break;
        case CK::tool:
            clean = false;
            break;
        case CK::thinking: {
            auto text = thinkingText.find(creation.messageID);
            if (text != thinkingText.end() && !isBlank(text->second)) clean = true;
            break;
        }
        case CK::transparent:
        case CK::none:
            break;
        }
        maxReach = std::max(maxReach, reach[std::size_t(p)]);
        // An identifier seen at 2 and 5 has a reach of 5: p = 4 fails, as 5 < 5 is false, while p
        // = 5 passes and gives a watermark of 6.
        if (clean && maxReach < p + 1) watermark = std::size_t(p + 1);
    }
    return sealed + watermark;
}

void IncrementalTranscriptProjection::seal(std::span<const SharedAgentEvent> events, std::size_t upTo) {
    if (upTo <= sealedEventCount_) return;
    auto run = events.subspan(sealedEventCount_, upTo - sealedEventCount_);
    // Passing sealedEdits_ lets a lock note fold onto an edit of an earlier segment. The run's own
    // edits join the list only after the build, so they are not prior edits to themselves.
    auto segment = TranscriptProjection::buildSegment(run, worktreeRoot_, sealedEdits_);

    auto& items = result_.items;
    items.insert(items.end(), std::make_move_iterator(segment.items.begin()),
                 std::make_move_iterator(segment.items.end()));
    sealedItemCount_ = items.size();
    appendLockLines(std::move(segment.lockLines), false);
    sealedEdits_.insert(sealedEdits_.end(), std::make_move_iterator(segment.edits.begin()),
                        std::make_move_iterator(segment.edits.end()));
    for (auto& e : run) {
        if (!e) continue;
        for (auto id : refsOf(*e))
            if (!sealedIDs_.contains(id)) sealedIDs_.emplace(id);
    }
    sealedEventCount_ = upTo;
    sealedLastSeq_ = seqAt(events, upTo - 1);
}

void IncrementalTranscriptProjection::render(std::span<const SharedAgentEvent> events) {
    if (sealedEventCount_ == events.size()) return;
    // The tail's edits are not added to sealedEdits_, as the tail is built again by the next call
    // that gets past the memo.
    auto segment =
        TranscriptProjection::buildSegment(events.subspan(sealedEventCount_), worktreeRoot_, sealedEdits_);
    auto& items = result_.items;
    items.insert(items.end(), std::make_move_iterator(segment.items.begin()),
                 std::make_move_iterator(segment.items.end()));
    appendLockLines(std::move(segment.lockLines), true);
}

void IncrementalTranscriptProjection::dropTail() {
    result_.items.erase(result_.items.begin() + std::ptrdiff_t(sealedItemCount_), result_.items.end());
    for (auto& [id, added] : tailLockLineCounts_) {
        auto lines = result_.lockLines.find(id);
        if (lines == result_.lockLines.end()) continue;
        auto& list = lines->second;
        // Tail lines lie at the end of each list, because seal runs only after they are dropped. A
        // list of 5 with 2 added goes back to 3; the min keeps the unsigned size from wrapping.
        list.resize(list.size() - std::min(added, list.size()));
        if (list.empty()) result_.lockLines.erase(lines);
    }
    tailLockLineCounts_.clear();
}

void IncrementalTranscriptProjection::appendLockLines(LockLines&& lines, bool recordAsTail) {
    for (auto& [id, added] : lines) {
        // Skipped before operator[] would make an empty entry for the id.
        if (added.empty()) continue;
        auto& list = result_.lockLines[id];
        if (recordAsTail) tailLockLineCounts_.emplace_back(id, added.size());
        list.insert(list.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    }
}

} // namespace morvane
