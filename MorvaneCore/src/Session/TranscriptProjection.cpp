/*
 * Folds a list of events into transcript rows: message chunks merge into one row, a tool's start,
 * completion and result into one card, and neighbouring cards into a group. Events owned by a
 * subagent are first set aside under their owner's call id, then projected the same way and
 * attached as children of the spawning card. The order of the passes matters: flat rows come
 * first, then narrated cards and lock notes leave, then runs are coalesced, and children are
 * attached last. A signature over the names and inputs of the calls identifies the content of a
 * group.
 */
#include "MorvaneCore/Session/TranscriptProjection.h"

#include <array>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "MorvaneProtocol/Text.h"
#include "TranscriptEventRules.h"

namespace morvane {

namespace {

using Item = TranscriptItem;

// Events by pointer into the caller's list, which outlives every pass of one call; the passes
// take a reference only where a row keeps the event.
using EventRefs = std::vector<const SharedAgentEvent*>;
using detail::callOf;
using detail::isBlank;
using detail::ParentMap;
using detail::subagentOwner;
using detail::toolParentMap;
using ChildrenMap = std::unordered_map<std::string_view, EventRefs>;

constexpr std::array<std::string_view, 2> spawnCallNames{"Task", "Agent"};
// Wider than spawnCallNames: a call with the third name is grouped with the spawns but gets no
// children attached.
constexpr std::array<std::string_view, 3> spawnClassNames{"Task", "Agent", "mcp__morvane__morvane_subagent"};
constexpr std::array<std::string_view, 3> narratedToolNames{
    "mcp__morvane__mac_vm_control", "mcp__morvane__linux_vm_control", "mcp__morvane__linux_container"};

template <std::size_t N> bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

bool inSpawnClass(const ToolCall& call) {
    return contains(spawnClassNames, call.name);
}

// Rows that neither end a run of tool cards nor stand between a narrating note and its card. Both
// coalesceToolRuns and dropNarratedToolCards look past them.
bool isTransparent(const Item& item) {
    if (item.is<Item::ThinkingTokens>()) return true;
    if (auto* t = item.as<Item::Thinking>()) return isBlank(t->text);
    auto* e = item.as<Item::Event>();
    if (!e) return false;
    auto& k = e->event->kind;
    return k.is<kind::Usage>() || k.is<kind::RateLimit>() || k.is<kind::CodexUsage>() ||
           k.is<kind::TurnCompleted>() || k.is<kind::Raw>();
}

// Owns neither the handles it points to nor the text of its keys, so it must not outlive the
// events it was built from.
struct Partition {
    EventRefs topLevel;
    ChildrenMap byParent;
};

// One flat map serves every depth: project looks up the id of each spawn call in it again at each
// level. Events filed under an owner appear only where a spawn card with that id exists.
Partition partition(std::span<const SharedAgentEvent> events) {
    Partition p;
    auto parents = toolParentMap(events);
    p.topLevel.reserve(events.size());
    for (auto& e : events) {
        // Null handles end here, so the later passes dereference without a check.
        if (!e) continue;
        if (auto owner = subagentOwner(*e, parents))
            p.byParent[*owner].push_back(&e);
        else
            p.topLevel.push_back(&e);
    }
    return p;
}

// The top-level half of partition, for callers that show no children and need no map of them.
EventRefs topLevelEvents(std::span<const SharedAgentEvent> events) {
    auto parents = toolParentMap(events);
    EventRefs top;
    top.reserve(events.size());
    for (auto& e : events)
        if (e && !subagentOwner(*e, parents)) top.push_back(&e);
    return top;
}

template <class Case>
std::shared_ptr<const decltype(Case::payload)> sharedPayload(const SharedAgentEvent& e) {
    // Points at the payload inside the event and shares ownership of the event, so nothing is
    // copied and the row keeps it alive. The caller must have checked the kind, since a different
    // one would give a null payload.
    return {e, e->kind.template payloadIf<Case>()};
}

// Merging chunks of one message into one row; Row is Assistant or Thinking.
template <class Row, class Case>
void mergeChunk(std::vector<Item>& out, std::unordered_map<std::string, std::size_t>& index, std::string& key,
                std::string_view prefix, const TextChunk& chunk) {
    // The key buffer is reused from chunk to chunk. Its prefix keeps the assistant row and the
    // thinking row of one message id apart.
    key.assign(prefix).append(chunk.messageID);
    auto found = index.find(key);
    if (found == index.end()) {
        // The row stays where its first chunk arrived, even when other rows come between that
        // chunk and the next.
        index.emplace(key, out.size());
        out.emplace_back(Row{chunk.messageID, chunk.text, chunk.isPartial});
        return;
    }
    auto* row = out[found->second].template asMutable<Row>();
    if (!row) return;
    // Partial chunks "Hel" and "lo" build "Hello"; a final chunk "Hello!" then replaces that text
    // instead of being added to it.
    if (chunk.isPartial)
        row->text += chunk.text;
    else
        row->text = chunk.text; // a final chunk carries the whole message
    row->partial = chunk.isPartial;
}

std::vector<Item> flatItems(const EventRefs& events) {
    std::vector<Item> out;
    out.reserve(events.size());
    std::unordered_map<std::string, std::size_t> index;
    std::string key;
    // The row of the thinking-token count still being updated, or `noOpenCount`. (An optional
    // here makes g++ 12 warn of a use before initialisation that cannot happen.)
    constexpr std::size_t noOpenCount = std::numeric_limits<std::size_t>::max();
    std::size_t openCount = noOpenCount;
    Date countStart;

    // Leaves "tool-" plus the id in key. The emplace calls after a failed lookup rely on that, so
    // key must not change in between.
    auto toolIndex = [&](const std::string& toolCallID) {
        key.assign("tool-").append(toolCallID);
        return index.find(key);
    };

    for (auto* ref : events) {
        auto& shared = *ref;
        auto& e = *shared;

        // Has to come before the tests on the kind: these reports are Raw events and would
        // otherwise each become a row of their own.
        if (auto report = TranscriptProjection::parseThinkingTokens(e)) {
            auto* count =
                openCount != noOpenCount ? out[openCount].asMutable<Item::ThinkingTokens>() : nullptr;
            // Totals of 100 and then 250 update one row to 250. A following 40 is lower, so it is
            // taken as a new count and opens a second row.
            if (count && report->total >= count->totalTokens) {
                count->totalTokens = report->total;
                count->deltaTokens = report->delta;
                // Measured from the report that opened the row, not from the previous one.
                count->elapsed = e.at.secondsSince(countStart);
            } else {
                countStart = e.at;
                openCount = out.size();
                out.emplace_back(Item::ThinkingTokens{"thinktok-" + std::to_string(e.seq), report->total,
                                                      report->delta, 0});
            }
            continue;
        }
        // Thinking chunks may arrive between two reports of one count, so they leave it open. Any
        // other event closes it, even an input delta that adds no row.
        if (!e.kind.is<kind::Thinking>()) openCount = noOpenCount;

        auto& k = e.kind;
        if (auto* chunk = k.payloadIf<kind::AssistantText>()) {
            mergeChunk<Item::Assistant, kind::AssistantText>(out, index, key, "assist-", *chunk);
        } else if (auto* chunk = k.payloadIf<kind::Thinking>()) {
            mergeChunk<Item::Thinking, kind::Thinking>(out, index, key, "think-", *chunk);
        } else if (auto* call = k.payloadIf<kind::ToolCallStarted>()) {
            // A repeated start, or one that arrives after the completion, must not open a second
            // card or undo the finished state.
            if (toolIndex(call->toolCallID) != index.end()) continue;
            index.emplace(key, out.size());
            out.emplace_back(Item::Tool{
                call->toolCallID, sharedPayload<kind::ToolCallStarted>(shared), nullptr, false, {}});
        } else if (k.is<kind::ToolCallInputDelta>()) {
            continue;
        } else if (auto* call = k.payloadIf<kind::ToolCallCompleted>()) {
            auto completed = sharedPayload<kind::ToolCallCompleted>(shared);
            auto found = toolIndex(call->toolCallID);
            // A completion without an earlier start still gets a card, which is finished from the
            // outset.
            if (found == index.end()) {
                index.emplace(key, out.size());
                out.emplace_back(Item::Tool{call->toolCallID, std::move(completed), nullptr, true, {}});
            } else if (auto* tool = out[found->second].asMutable<Item::Tool>()) {
                // The completed call takes the place of the started one, while the card keeps its
                // position and any result already stored.
                tool->call = std::move(completed);
                tool->finished = true;
                tool->children.clear();
            }
        } else if (auto* result = k.payloadIf<kind::ToolResult>()) {
            auto found = toolIndex(result->toolCallID);
            auto* tool = found == index.end() ? nullptr : out[found->second].asMutable<Item::Tool>();
            // A result that finds no card stays visible as an event row. If a card gets several
            // results, the last one stands.
            if (tool)
                tool->result = sharedPayload<kind::ToolResult>(shared);
            else
                out.push_back(Item::event(shared));
        } else if (auto* change = k.payloadIf<kind::FileChange>()) {
            // The card already stands for this change. A change without a call id, or one that
            // comes before its card exists, keeps its own row.
            if (change->toolCallID && toolIndex(*change->toolCallID) != index.end()) continue;
            out.push_back(Item::event(shared));
        } else {
            out.push_back(Item::event(shared));
        }
    }

    // Blank thinking rows go only now: positions in the index refer to the list before this.
    std::erase_if(out, [](const Item& item) {
        auto* t = item.as<Item::Thinking>();
        return t && isBlank(t->text);
    });
    return out;
}

// Removes the card that a narrating note already describes. For the rows tool, usage, note, the
// search starts at the note, passes the usage row and marks the tool at position 0. This must run
// before coalesceToolRuns, because a card inside a group is no longer a Tool row and would not be
// found.
std::vector<Item> dropNarratedToolCards(std::vector<Item> items) {
    std::vector<bool> marked;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* row = items[i].as<Item::Event>();
        auto* note = row ? row->event->kind.payloadIf<kind::Note>() : nullptr;
        if (!note || !note->narratesTool) continue;
        std::size_t j = i;
        while (j > 0 && isTransparent(items[j - 1]))
            --j;
        // Nothing but transparent rows precede the note, so there is no card to drop.
        if (j == 0) continue;
        auto* tool = items[j - 1].as<Item::Tool>();
        if (!tool || !contains(narratedToolNames, tool->call->name)) continue;
        // Cards are marked and not erased here, so the positions used by the loop stay valid. The
        // list is allocated at the first hit; an empty one later means that the rows can be
        // returned untouched.
        if (marked.empty()) marked.assign(items.size(), false);
        marked[j - 1] = true;
    }
    if (marked.empty()) return items;
    std::vector<Item> kept;
    kept.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!marked[i]) kept.push_back(std::move(items[i]));
    return kept;
}

// Declared ahead because project and attachSubagentChildren call each other.
std::vector<Item> project(const EventRefs& events, const ChildrenMap& byParent, int depth);

// Runs after coalescing, so a spawn call may sit in a card of its own or inside a group, and both
// are handled. A spawn without any events gets an empty list.
void attachSubagentChildren(Item& item, const ChildrenMap& byParent, int depth) {
    auto childrenOf = [&](const ToolCall& call) {
        auto found = byParent.find(call.toolCallID);
        static const EventRefs none;
        return project(found == byParent.end() ? none : found->second, byParent, depth + 1);
    };
    if (auto* tool = item.asMutable<Item::Tool>()) {
        if (TranscriptProjection::isSubagentSpawn(*tool->call)) tool->children = childrenOf(*tool->call);
    } else if (auto* group = item.asMutable<Item::ToolGroup>()) {
        for (auto& entry : group->calls)
            if (TranscriptProjection::isSubagentSpawn(*entry.call)) entry.children = childrenOf(*entry.call);
    }
}

std::vector<Item> project(const EventRefs& events, const ChildrenMap& byParent, int depth) {
    auto items = TranscriptProjection::coalesceToolRuns(dropNarratedToolCards(flatItems(events)));
    // At the limit, spawn cards are returned without children. This also ends the recursion should
    // the owner ids ever form a loop.
    if (depth >= TranscriptProjection::maxSubagentDepth) return items;
    for (auto& item : items)
        attachSubagentChildren(item, byParent, depth);
    return items;
}

// With groupsOnly set, cards standing alone are skipped; otherwise each becomes a unit of one
// call, signed by the same hash as a group.
std::vector<SummarizableUnit> units(std::span<const SharedAgentEvent> events, bool groupsOnly) {
    std::vector<SummarizableUnit> result;
    for (auto& item : TranscriptProjection::coalesceToolRuns(flatItems(topLevelEvents(events)))) {
        if (auto* group = item.as<Item::ToolGroup>()) {
            SummarizableUnit unit{group->signature, {}, true};
            unit.calls.reserve(group->calls.size());
            for (auto& entry : group->calls) {
                unit.calls.push_back(entry.call);
                // Starts as true, so one unfinished entry is enough to make the whole unit
                // unfinished.
                unit.allFinished = unit.allFinished && entry.finished;
            }
            result.push_back(std::move(unit));
        } else if (auto* tool = item.as<Item::Tool>(); tool && !groupsOnly) {
            std::shared_ptr<const ToolCall> calls[] = {tool->call};
            result.push_back({TranscriptProjection::toolGroupSignature(calls), {tool->call}, tool->finished});
        }
    }
    return result;
}

// FNV-1a over each name and canonical input, with a byte that UTF-8 never holds between the
// pieces so that ("ab", "c") and ("a", "bc") differ.
class SignatureHasher {
public:
    void feed(std::string_view bytes) {
        for (unsigned char c : bytes)
            mix(c);
        mix(0xFF);
    }
    void feed(const ToolCall& call) {
        feed(call.name);
        scratch_.clear();
        // Assigning also discards whatever a failed call may have left in the buffer, so such
        // inputs all hash alike as "null".
        if (!call.input.appendCanonical(scratch_)) scratch_ = "null";
        feed(scratch_);
    }
    std::int64_t value() const { return static_cast<std::int64_t>(state_); }

private:
    // FNV-1a takes the XOR before the multiplication, and the product wraps modulo 2^64. Swapping
    // the two steps would change the signatures.
    void mix(unsigned char c) {
        state_ ^= c;
        state_ *= 0x100000001b3ULL;
    }
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
    std::string scratch_;
};

} // namespace

// Leaves lock notes among the rows; the overload with a worktree root folds them.
std::vector<TranscriptItem> TranscriptProjection::items(std::span<const SharedAgentEvent> events) {
    auto parts = partition(events);
    return project(parts.topLevel, parts.byParent, 0);
}

TranscriptProjection::ItemsWithLockLines
TranscriptProjection::items(std::span<const SharedAgentEvent> events,
                            std::optional<std::string_view> worktreeRoot) {
    // A whole transcript is treated as one segment with no edits before it, and the edits found in
    // it are not passed on.
    auto segment = buildSegment(events, worktreeRoot, {});
    return {std::move(segment.items), std::move(segment.lockLines)};
}

SegmentFold TranscriptProjection::buildSegment(std::span<const SharedAgentEvent> events,
                                               std::optional<std::string_view> worktreeRoot,
                                               const std::vector<PriorEdit>& priorEdits) {
    auto parts = partition(events);
    auto rows = dropNarratedToolCards(flatItems(parts.topLevel));
    SegmentFold segment;
    // Must be read before the next step, which moves the rows away.
    segment.edits = LockNoteFolding::edits(rows, worktreeRoot);
    // Lock notes leave before runs are coalesced, so a folded note does not split a run.
    auto fold = LockNoteFolding::foldLockNotes(std::move(rows), worktreeRoot, priorEdits);
    segment.lockLines = std::move(fold.lockLines);
    segment.items = coalesceToolRuns(std::move(fold.items));
    // The children come from project, which folds no lock notes, so folding reaches the top-level
    // rows only.
    for (auto& item : segment.items)
        attachSubagentChildren(item, parts.byParent, 0);
    return segment;
}

// Joins neighbouring tool cards into one group. The rows tool A, usage, tool B, text become a
// group of A and B, then usage, then text: the usage row waits in deferred until the text row
// closes the run.
std::vector<TranscriptItem> TranscriptProjection::coalesceToolRuns(std::vector<TranscriptItem> items) {
    std::vector<Item> out;
    out.reserve(items.size());
    std::vector<TranscriptToolEntry> run;
    std::vector<Item> deferred;

    // Closes the run: one call goes back to being a plain card, two or more become a group, and
    // the deferred rows follow in their old order.
    auto flush = [&] {
        if (run.size() == 1) {
            auto& only = run.front();
            // Copied before the call is moved out of the entry, as the pointer is null afterwards.
            auto id = only.call->toolCallID;
            out.emplace_back(Item::Tool{std::move(id), std::move(only.call), std::move(only.result),
                                        only.finished, std::move(only.children)});
        } else if (run.size() > 1) {
            auto signature = toolGroupSignature(run);
            // Named after the first call, so the id stays the same while the run grows at its end;
            // the signature is what changes.
            auto id = "toolgroup-" + run.front().call->toolCallID;
            out.emplace_back(Item::ToolGroup{std::move(id), signature, std::move(run)});
        }
        run.clear();
        for (auto& d : deferred)
            out.push_back(std::move(d));
        deferred.clear();
    };

    for (auto& item : items) {
        if (isTransparent(item)) {
            // With no run open there is nothing to hold the row back for, so it keeps its place.
            if (run.empty())
                out.push_back(std::move(item));
            else
                deferred.push_back(std::move(item));
        } else if (auto* tool = item.asMutable<Item::Tool>()) {
            // Spawn calls and other calls never share a group. Two ordinary calls followed by a
            // "Task" give a group of two and a separate card.
            if (!run.empty() && inSpawnClass(*run.front().call) != inSpawnClass(*tool->call)) flush();
            run.push_back(
                {std::move(tool->call), std::move(tool->result), tool->finished, std::move(tool->children)});
        } else {
            flush();
            out.push_back(std::move(item));
        }
    }
    // The last run has no later row to close it and would be lost without this.
    flush();
    return out;
}

// Depends on the names, the inputs and their order, but not on call ids, results or finished
// flags. Null calls are skipped.
std::int64_t
TranscriptProjection::toolGroupSignature(std::span<const std::shared_ptr<const ToolCall>> calls) {
    SignatureHasher hasher;
    for (auto& call : calls)
        if (call) hasher.feed(*call);
    return hasher.value();
}

// Gives the same value as the overload above for the same calls, so a signature can be compared
// whichever form it was made from.
std::int64_t TranscriptProjection::toolGroupSignature(std::span<const TranscriptToolEntry> entries) {
    SignatureHasher hasher;
    for (auto& entry : entries)
        if (entry.call) hasher.feed(*entry.call);
    return hasher.value();
}

std::vector<SummarizableUnit>
TranscriptProjection::summarizableUnits(std::span<const SharedAgentEvent> events) {
    return units(events, false);
}

std::vector<SummarizableUnit> TranscriptProjection::toolGroups(std::span<const SharedAgentEvent> events) {
    return units(events, true);
}

std::optional<ThinkingTokenReport> TranscriptProjection::parseThinkingTokens(const AgentEvent& event) {
    auto* raw = event.kind.payloadIf<kind::Raw>();
    if (!raw) return std::nullopt;
    bool named = event.nativeType && *event.nativeType == "system/thinking_tokens";
    // The report can be recognised by the event's native type or, failing that, by the subtype
    // inside the raw payload.
    if (!named) {
        auto* subtype = raw->native["subtype"];
        auto* text = subtype ? subtype->stringValue() : nullptr;
        named = text && *text == "thinking_tokens";
    }
    if (!named) return std::nullopt;
    auto* estimated = raw->native["estimated_tokens"];
    auto total = estimated ? estimated->intValue() : std::nullopt;
    // Without a whole-number total there is no report, and flatItems then keeps the event as an
    // ordinary row. A missing delta only counts as 0.
    if (!total) return std::nullopt;
    auto* delta = raw->native["estimated_tokens_delta"];
    auto deltaValue = delta ? delta->intValue() : std::nullopt;
    return ThinkingTokenReport{*total, deltaValue.value_or(0)};
}

// Decides which calls get children, whereas inSpawnClass decides only how cards are grouped.
bool TranscriptProjection::isSubagentSpawn(const ToolCall& call) {
    return contains(spawnCallNames, call.name);
}

} // namespace morvane
