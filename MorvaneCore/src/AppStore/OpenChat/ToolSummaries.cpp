// One-line summaries of the open chat's tool-call groups: a line per block of shell commands,
// merged from per-command gists that are cached by command and saved with the chat, and lines
// per family of other tool calls. Groups that were in the transcript when the chat was opened
// get the heuristic line instead of a model request.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "OpenChatWork.h"

namespace morvane {

namespace asio = boost::asio;
using open_chat_work::Held;
using open_chat_work::Weak;

namespace {

using CallRef = std::shared_ptr<const ToolCall>;

// Hashes the call as a group of one, viewing it in place. The result is the key under which a
// command's gist is cached during a run.
std::int64_t callHash(const CallRef& call) {
    return TranscriptProjection::toolGroupSignature(std::span<const CallRef>(&call, 1));
}

// The command of a shell call that has one to summarise.
const std::string* commandOf(const ToolCall& call) {
    // A missing command, one that is not a string and an empty one all give null. The returned
    // pointer refers into the call, which must outlive it.
    const JSONValue* v = call.input["command"];
    const std::string* command = v ? v->stringValue() : nullptr;
    return command && !command->empty() ? command : nullptr;
}

// FNV-1a over the gists, each closed by a byte UTF-8 never holds, so that the split between
// neighbours counts.
template <class Gists> std::int64_t gistsHash(const Gists& gists) {
    // scheduleBashBlock hashes views and bashBlock hashes strings, and the two results are
    // compared, so both must run through the same bytes. "ab","c" mixes a b FF c FF, while
    // "a","bc" mixes a FF b c FF. Order counts too.
    std::uint64_t state = 0xcbf29ce484222325ULL;
    auto mix = [&](unsigned char c) {
        state ^= c;
        state *= 0x100000001b3ULL;
    };
    for (const auto& gist : gists) {
        for (unsigned char c : std::string_view(gist))
            mix(c);
        mix(0xFF);
    }
    return static_cast<std::int64_t>(state);
}

// The keys of one cache that are still in the transcript, sorted and without repeats, so that
// a cache (ordered by the same key) is checked in one walk beside it.
template <class Key> class LiveKeys {
public:
    // Repeats are accepted here and removed by seal. Until seal has run, contains and covers give
    // no meaningful answer, since both rely on sorted keys.
    void add(Key key) { keys_.push_back(key); }
    void seal() {
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    }
    bool contains(const Key& key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }
    // Whether every key of the ordered cache is live.
    template <class Container> bool covers(const Container& cache) const {
        // One pass over both sequences. With live keys 1, 2, 5, 9 and a cache of 2, 5 the walk
        // stops on 2, then on 5, and returns true; without the live 5 it stops on 9 and returns
        // false. An empty cache is always covered.
        auto live = keys_.begin();
        for (const auto& entry : cache) {
            const Key key = keyOf(entry);
            while (live != keys_.end() && *live < key)
                ++live;
            if (live == keys_.end() || *live != key) return false;
        }
        return true;
    }
    // Lets one prune serve maps and sets: a map entry gives its key, a set entry is the key
    // itself. For string keys the result is a view into the entry, not a copy.
    template <class Entry> static Key keyOf(const Entry& entry) {
        if constexpr (requires { entry.first; })
            return Key(entry.first);
        else
            return Key(entry);
    }

private:
    std::vector<Key> keys_;
};

// Erases the entries whose key is no longer live; writes (and so notifies) only when there is
// one.
template <class Container, class Key, class Modify>
void prune(const Container& current, const LiveKeys<Key>& live, Modify modify) {
    if (live.covers(current)) return;
    modify([&](Container& c) {
        std::erase_if(c, [&](const auto& entry) { return !live.contains(LiveKeys<Key>::keyOf(entry)); });
    });
}

} // namespace

// One summarised call of a block task: what it needs once the transcript has moved on.
struct BlockCall {
    // The two keys of one gist: the call's identifier finds it among the gists saved with the
    // chat, the hash among those of this run.
    std::string id;
    std::int64_t hash = 0;
    std::string command;
};

struct OpenChatToolSummaryBodies {
    using OpenToolFamily = OpenChat::OpenToolFamily;

    // The identifiers of the calls a block line is merged from, one per line: what a stored line
    // is checked against on reopening.
    static std::string inputCursor(const OpenToolFamily& family) {
        // Calls "a1" and "a2" give "a1\na2". A third call changes the cursor, so a line stored for
        // the first two no longer matches.
        std::string cursor;
        for (const CallRef& call : family.summarised) {
            if (!cursor.empty()) cursor += '\n';
            cursor += call->toolCallID;
        }
        return cursor;
    }

    // The unit's calls by family, in order of each family's first call, as the heuristic groups
    // them; the calls are shared, not copied, since this runs over the whole transcript on every
    // refresh.
    static std::vector<OpenToolFamily> familiesOf(const SummarizableUnit& unit) {
        std::vector<OpenToolFamily> out;
        for (const CallRef& call : unit.calls) {
            // Null calls are dropped here, which lets the later loops dereference a family's calls
            // without checking.
            if (!call) continue;
            const std::string_view key = HeuristicSummary::familyKey(call->name);
            auto it =
                std::find_if(out.begin(), out.end(), [&](const OpenToolFamily& f) { return f.key == key; });
            if (it == out.end()) {
                out.push_back(OpenToolFamily{std::string(key), {}, {}, {}, 0});
                // Adding an element may move the vector's storage, so the iterator is taken
                // afresh.
                it = std::prev(out.end());
            }
            it->calls.push_back(call);
        }
        // A second pass, because a signature covers all calls of the family. A shell call without
        // a command stays in the family's calls but not in its summarised list; that list and its
        // hashes share their indices. A family with a single call gets no signature, so code that
        // uses one checks the size first.
        for (OpenToolFamily& family : out) {
            if (family.isBash()) {
                for (const CallRef& call : family.calls) {
                    if (!commandOf(*call)) continue;
                    family.summarised.push_back(call);
                    family.summarisedHashes.push_back(callHash(call));
                }
            } else if (!family.isRead() && family.calls.size() > 1) {
                family.signature = TranscriptProjection::toolGroupSignature(family.calls);
            }
        }
        return out;
    }

    // The provider takes the calls by value, so here, unlike in familiesOf, they are really
    // copied. It runs only when a request is about to start.
    static std::vector<ToolCall> copiedCalls(const OpenToolFamily& family) {
        std::vector<ToolCall> calls;
        calls.reserve(family.calls.size());
        for (const CallRef& call : family.calls)
            calls.push_back(*call);
        return calls;
    }

    // The heuristic line of a family, with paths relative to the root.
    static std::string heuristicLine(const OpenToolFamily& family, const std::optional<std::string>& root) {
        // The pointers stay valid because the family shares ownership of its calls for the length
        // of this call.
        std::vector<const ToolCall*> calls;
        calls.reserve(family.calls.size());
        for (const CallRef& call : family.calls)
            calls.push_back(call.get());
        // The calls already belong to one family, so the first group is the one wanted.
        const HeuristicSummary::ToolFamilies grouped = HeuristicSummary::families(calls);
        return grouped.empty() ? std::string() : HeuristicSummary::line(grouped.front(), root);
    }

    // A task started from inside a refresh begins on a later turn of the main loop: a provider
    // that answers without waiting would otherwise run the task, and the refresh it ends with,
    // inside the refresh that scheduled it, one nesting per block.
    static asio::awaitable<void> nextTurn() {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }

    // The store while the work that started in generation `seq` may still store its results:
    // the open chat has not changed since.
    static Held sameOpenChat(const Weak& weak, std::int64_t seq) {
        // An empty result tells the task to stop without touching the table. The check has to be
        // repeated after each wait, since the open chat may change during any of them.
        Held store = weak.lock();
        if (!store || store->table_.intelligenceWorkSeq() != seq) return Held{};
        return store;
    }

    // While the mark stands, scheduleBashBlock refuses the block, so a task that gives up on a
    // block of the chat still open must clear it.
    static void endBlock(OpenChatState& table, const std::string& block) {
        table.modifyBashBlocksInFlight([&](auto& inFlight) { inFlight.erase(block); });
    }

    // Makes the missing gists one by one in call order, merges them into the block's line, stores
    // both, and then looks at the transcript again. Before each result is stored it checks that
    // the same chat is open and that the block is still wanted.
    static asio::awaitable<void> bashBlock(Weak weak, std::int64_t seq, std::string block,
                                           std::vector<BlockCall> calls, std::string cursor,
                                           std::optional<std::string> root,
                                           std::shared_ptr<IntelligenceProviding> intelligence,
                                           std::optional<SessionID> saveUnder,
                                           std::optional<AFMSessionRef> ref) {
        co_await nextTurn();
        std::vector<std::string> gists;
        gists.reserve(calls.size());
        for (const BlockCall& call : calls) {
            {
                // The handle lives only in this inner scope, so the task does not keep the store
                // alive while it waits for the provider.
                auto store = sameOpenChat(weak, seq);
                if (!store) co_return;
                // The cache is read again for each call, because another block with the same
                // command may have filled it since this task was scheduled.
                const auto& known = store->table_.bashCallSummaries();
                if (auto it = known.find(call.hash); it != known.end()) {
                    gists.push_back(it->second);
                    continue;
                }
            }
            // The provider sees paths relative to the root, but the gist is cached under the hash
            // of the unchanged call, which is the one scheduleBashBlock looks up.
            std::string command = HeuristicSummary::relativizePaths(call.command, root);
            std::string gist = co_await intelligence->summarizeBashCommand(std::move(command), ref);

            // A chat closed meanwhile reset the caches: its in-flight marks are gone with them.
            auto store = sameOpenChat(weak, seq);
            if (!store) co_return;
            // The block has left the transcript or summaries were switched off. The gist is
            // discarded, and clearing the mark lets the block be scheduled again if it returns.
            if (!store->currentBashBlockIDs().contains(block)) {
                endBlock(store->table_, block);
                co_return;
            }
            // The gist is stored under both keys and written to the database at once, not with the
            // finished line. If the chat is closed halfway through a block, the gists made so far
            // need not be requested again.
            store->table_.modifyBashCallSummaries([&](auto& known) { known[call.hash] = gist; });
            store->table_.modifyPersistedBashGists([&](auto& persisted) { persisted[call.id] = gist; });
            store->persistToolSummaries({ToolSummaryCacheEntry{call.id, ToolSummaryKind::gist, gist, {}}},
                                        saveUnder);
            gists.push_back(std::move(gist));
        }

        // The hash must be taken before the next line moves the gists away.
        const std::int64_t inputs = gistsHash(gists);
        std::string line = co_await intelligence->mergeBashSummaries(std::move(gists), ref);
        auto store = sameOpenChat(weak, seq);
        if (!store) co_return;
        if (!store->currentBashBlockIDs().contains(block)) {
            endBlock(store->table_, block);
            co_return;
        }
        // The line, the hash of its gists and its cursor are set together, since scheduleBashBlock
        // uses the other two to decide whether the line still stands.
        store->table_.modifyBashBlockLines([&](auto& lines) { lines[block] = line; });
        store->table_.modifyBashBlockInputs([&](auto& known) { known[block] = inputs; });
        store->table_.modifyPersistedBlockInputs([&](auto& cursors) { cursors[block] = cursor; });
        store->persistToolSummaries({ToolSummaryCacheEntry{block, ToolSummaryKind::block, line, cursor}},
                                    saveUnder);
        store->broadcastOpenToolSummaries();
        // The mark has to go before the regeneration below, which would otherwise skip this block.
        // If the block did not grow, its gists hash to the value just stored and nothing new
        // starts, so the cycle ends.
        endBlock(store->table_, block);
        // The block may have grown while its line was made.
        store->regenerateToolGroupSummaries();
    }

    // Unlike a block's line, the result is neither saved with the chat nor broadcast; it lives in
    // the table only.
    static asio::awaitable<void> toolFamily(Weak weak, std::int64_t seq, std::int64_t signature,
                                            std::vector<ToolCall> calls, std::optional<std::string> root,
                                            std::shared_ptr<IntelligenceProviding> intelligence,
                                            std::optional<AFMSessionRef> ref) {
        co_await nextTurn();
        std::vector<std::string> lines =
            co_await intelligence->summarizeToolFamily(std::move(calls), std::move(root), ref);
        auto store = sameOpenChat(weak, seq);
        if (!store) co_return;
        // Lines whose signature is no longer current are dropped, but the in-flight mark below is
        // cleared either way.
        if (store->currentFamilySignatures().contains(signature))
            store->table_.modifyFamilySummaryLines([&](auto& known) { known[signature] = std::move(lines); });
        store->table_.modifyFamilyLinesInFlight([&](auto& inFlight) { inFlight.erase(signature); });
    }

    static asio::awaitable<void> refresh(Weak weak, SessionID id) {
        {
            // The store is held through the hydration, because that coroutine runs on its members.
            // It is locked afresh afterwards.
            auto store = weak.lock();
            if (!store) co_return;
            co_await store->hydrateToolSummaries(id);
        }
        auto store = weak.lock();
        // The user may have opened another chat while the stored lines were read; its summaries
        // are not this task's to regenerate.
        if (store && store.state->openSessionID() == id) store->regenerateToolGroupSummaries();
    }

    static void save(const std::shared_ptr<SessionMetadataStore>& database,
                     const std::vector<ToolSummaryCacheEntry>& entries, const SessionID& id) {
        // This runs in a handler posted to the executor, where no caller could catch an exception,
        // so it ends here.
        try {
            database->saveToolSummaries(entries, id);
        } catch (...) {
            // A line that could not be saved is asked for again when the chat is next opened.
            logDroppedError(LogCategory::store, "Could not save a chat's tool-call summaries");
        }
    }
};

using SummaryBodies = OpenChatToolSummaryBodies;

// The in-flight marks are reset along with the results. The work sequence stays as it is, so a
// running task is not stopped by sameOpenChat; with summaries switched off, the current block and
// family sets are empty and its result is dropped.
void OpenChat::clearToolSummaryCaches() {
    table_.setBashCallSummaries({});
    table_.setBashCallSummariesInFlight({});
    table_.setBashBlockLines({});
    table_.setBashBlockInputs({});
    table_.setBashBlocksInFlight({});
    table_.setFamilySummaryLines({});
    table_.setFamilyLinesInFlight({});
    table_.setPersistedBashGists({});
    table_.setPersistedBlockInputs({});
}

// Works in two passes over the transcript's units: the first collects the keys still in use and
// prunes the caches to them, the second schedules what is missing. It may run on every refresh,
// since unchanged blocks and families start nothing.
void OpenChat::regenerateToolGroupSummaries() {
    if (!state_.summarizeToolCalls()) {
        // Checked first so that a refresh with summaries switched off does not write to the table
        // each time.
        if (!table_.bashBlockLines().empty() || !table_.familySummaryLines().empty() ||
            !table_.bashCallSummaries().empty())
            clearToolSummaryCaches();
        return;
    }

    const std::vector<SummarizableUnit> units =
        TranscriptProjection::summarizableUnits(table_.openTranscript());
    const bool allFamilies = state_.toolSummaryScope() == ToolSummaryScope::all;
    const std::optional<std::string> root =
        state_.openSession() ? state_.openSession()->worktreePath : std::nullopt;

    std::vector<std::vector<OpenToolFamily>> families;
    families.reserve(units.size());
    // These keys are views into strings owned by the families and the calls they share, so both
    // must outlive the pruning below.
    LiveKeys<std::string_view> liveBlocks, liveCallIDs;
    // With no stored gists there is nothing to prune, so their call identifiers need not be
    // collected and sorted.
    const bool prunesStoredGists = !table_.persistedBashGists().empty();
    LiveKeys<std::int64_t> liveCallHashes, liveFamilies;
    // Historical units count as live too. They are left out only when work is scheduled; otherwise
    // the lines seeded for them would be pruned here.
    for (const SummarizableUnit& unit : units) {
        families.push_back(SummaryBodies::familiesOf(unit));
        for (const OpenToolFamily& family : families.back()) {
            if (family.isRead()) continue;
            if (family.isBash()) {
                liveBlocks.add(family.blockID());
                for (std::size_t i = 0; i < family.summarised.size(); ++i) {
                    liveCallHashes.add(family.summarisedHashes[i]);
                    if (prunesStoredGists) liveCallIDs.add(family.summarised[i]->toolCallID);
                }
            } else if (family.calls.size() > 1 && allFamilies) {
                // When the scope is narrower than all, no family is live, so the pruning removes
                // family lines left from a wider setting.
                liveFamilies.add(family.signature);
            }
        }
    }

    // Pruning searches these lists by order, so each has to be sealed first.
    liveBlocks.seal();
    liveCallIDs.seal();
    liveCallHashes.seal();
    liveFamilies.seal();
    prune(table_.bashCallSummaries(), liveCallHashes, [&](auto f) { table_.modifyBashCallSummaries(f); });
    prune(table_.bashBlockLines(), liveBlocks, [&](auto f) { table_.modifyBashBlockLines(f); });
    prune(table_.bashBlockInputs(), liveBlocks, [&](auto f) { table_.modifyBashBlockInputs(f); });
    // In-flight marks are pruned like results, so a mark does not outlast its block in the
    // transcript.
    prune(table_.bashBlocksInFlight(), liveBlocks, [&](auto f) { table_.modifyBashBlocksInFlight(f); });
    prune(table_.persistedBlockInputs(), liveBlocks, [&](auto f) { table_.modifyPersistedBlockInputs(f); });
    prune(table_.persistedBashGists(), liveCallIDs, [&](auto f) { table_.modifyPersistedBashGists(f); });
    prune(table_.familySummaryLines(), liveFamilies, [&](auto f) { table_.modifyFamilySummaryLines(f); });
    prune(table_.familyLinesInFlight(), liveFamilies, [&](auto f) { table_.modifyFamilyLinesInFlight(f); });

    const std::shared_ptr<IntelligenceProviding> provider = state_.intelligence();
    const std::set<std::int64_t>& historical = table_.historicalToolGroupSignatures();
    for (std::size_t u = 0; u < units.size(); ++u) {
        // These units were there when the chat was opened and have seeded lines, so no request is
        // made for them.
        if (historical.contains(units[u].signature)) continue;
        for (const OpenToolFamily& family : families[u]) {
            // Shell blocks are scheduled while their unit is still running, because finished gists
            // are reused when the block grows. Other families wait until the whole unit has
            // finished, since their lines are made from all calls at once.
            if (family.isRead()) continue;
            if (family.isBash())
                scheduleBashBlock(family, root, provider);
            else if (family.calls.size() > 1 && allFamilies && units[u].allFinished)
                scheduleToolFamily(family, root, provider);
        }
    }
}

// Starts a task only if a gist is missing or the merged line is out of date. Gists are looked up
// first by hash in this run's cache, then by call identifier among the saved ones.
void OpenChat::scheduleBashBlock(const OpenToolFamily& family, std::optional<std::string> root,
                                 std::shared_ptr<IntelligenceProviding> intelligence) {
    const std::string& block = family.blockID();
    if (table_.bashBlocksInFlight().contains(block)) return;
    // Shell calls without a command leave nothing to merge.
    if (family.summarised.empty()) return;

    // Gists saved with the chat stand in for the ones this run has not made yet.
    const auto& gists = table_.bashCallSummaries();
    const std::size_t count = family.summarised.size();
    // Views of the cached gists in call order; the slots of missing ones stay empty until the
    // restored gists fill them.
    std::vector<std::string_view> made(count);
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < count; ++i) {
        if (auto it = gists.find(family.summarisedHashes[i]); it != gists.end())
            made[i] = it->second;
        else
            missing.push_back(i);
    }
    if (!missing.empty()) {
        const auto& persisted = table_.persistedBashGists();
        std::vector<std::pair<std::int64_t, std::string>> restored;
        for (std::size_t i : missing) {
            if (auto it = persisted.find(family.summarised[i]->toolCallID); it != persisted.end())
                restored.emplace_back(family.summarisedHashes[i], it->second);
        }
        if (!restored.empty()) {
            // Existing entries are kept, so if two calls share a hash, the first restored gist
            // serves both.
            table_.modifyBashCallSummaries([&](auto& known) {
                for (auto& [hash, gist] : restored)
                    known.emplace(hash, std::move(gist));
            });
        }
        // The reference taken above refers to the table's own cache, so this second lookup finds
        // the entries just restored. With three commands, two cached and one saved, the missing
        // list shrinks from one index to none.
        std::erase_if(missing, [&](std::size_t i) {
            auto it = gists.find(family.summarisedHashes[i]);
            if (it == gists.end()) return false;
            made[i] = it->second;
            return true;
        });
    }

    // Only a complete set of gists can show that a line is current. With any of them missing, the
    // code goes straight on to start a task.
    if (missing.empty()) {
        const std::int64_t inputs = gistsHash(made);
        const auto& merged = table_.bashBlockInputs();
        // The line was merged from exactly these gists.
        if (auto it = merged.find(block); it != merged.end() && it->second == inputs) return;
        if (table_.bashBlockLines().contains(block)) {
            // The stored line was made from these same commands: it stands.
            const auto& cursors = table_.persistedBlockInputs();
            if (auto it = cursors.find(block);
                it != cursors.end() && it->second == SummaryBodies::inputCursor(family)) {
                // Recording the hash lets the next refresh stop at the comparison above without
                // building the cursor again.
                table_.modifyBashBlockInputs([&](auto& known) { known[block] = inputs; });
                return;
            }
        }
    }

    // For a chat of another host this stays empty, and persistToolSummaries then writes nothing to
    // the local database.
    std::optional<SessionID> saveUnder = state_.openHostID() ? std::nullopt : state_.openSessionID();
    // Set before the task starts. The task begins on a later turn, and a refresh in between would
    // otherwise schedule the block a second time.
    table_.modifyBashBlocksInFlight([&](auto& inFlight) { inFlight.insert(block); });
    std::vector<BlockCall> calls;
    calls.reserve(family.summarised.size());
    // The command can be dereferenced here because familiesOf puts only calls with a command in
    // the summarised list.
    for (std::size_t i = 0; i < family.summarised.size(); ++i)
        calls.push_back({family.summarised[i]->toolCallID, family.summarisedHashes[i],
                         *commandOf(*family.summarised[i])});
    Weak weak{state_.weakState(), this};
    // The sequence is read when the task is scheduled, so a change of chat before its first step
    // already makes it stale.
    const std::int64_t seq = table_.intelligenceWorkSeq();
    std::optional<AFMSessionRef> ref = openSessionRef();
    std::string cursor = SummaryBodies::inputCursor(family);
    table_.setToolGroupTask(
        state_.startMainTask([weak, seq, block, calls = std::move(calls), cursor = std::move(cursor),
                              root = std::move(root), intelligence = std::move(intelligence),
                              saveUnder = std::move(saveUnder), ref = std::move(ref)](TaskHandle) {
            // The captures are passed by value into the coroutine's frame, so it does not depend
            // on how long this closure lives.
            return SummaryBodies::bashBlock(weak, seq, block, calls, cursor, root, intelligence, saveUnder,
                                            ref);
        }));
}

void OpenChat::scheduleToolFamily(const OpenToolFamily& family, std::optional<std::string> root,
                                  std::shared_ptr<IntelligenceProviding> intelligence) {
    const std::int64_t signature = family.signature;
    // The signature stands for the set of calls, so lines found under it need no freshness check,
    // unlike a block's line.
    if (table_.familySummaryLines().contains(signature) || table_.familyLinesInFlight().contains(signature))
        return;
    table_.modifyFamilyLinesInFlight([&](auto& inFlight) { inFlight.insert(signature); });
    Weak weak{state_.weakState(), this};
    const std::int64_t seq = table_.intelligenceWorkSeq();
    std::optional<AFMSessionRef> ref = openSessionRef();
    table_.setToolGroupTask(state_.startMainTask(
        [weak, seq, signature, calls = SummaryBodies::copiedCalls(family), root = std::move(root),
         intelligence = std::move(intelligence), ref = std::move(ref)](TaskHandle) {
            return SummaryBodies::toolFamily(weak, seq, signature, calls, root, intelligence, ref);
        }));
}

// Computed from the transcript as it is now, so that a task can ask after a wait whether its block
// is still wanted. Historical units are left out, which differs from the live keys used for
// pruning.
std::set<std::string> OpenChat::currentBashBlockIDs() const {
    std::set<std::string> blocks;
    if (!state_.summarizeToolCalls()) return blocks;
    const std::set<std::int64_t>& historical = table_.historicalToolGroupSignatures();
    for (const SummarizableUnit& unit : TranscriptProjection::summarizableUnits(table_.openTranscript())) {
        if (historical.contains(unit.signature)) continue;
        for (const OpenToolFamily& family : SummaryBodies::familiesOf(unit))
            if (family.isBash()) blocks.insert(family.blockID());
    }
    return blocks;
}

// The family counterpart, with the same limits on scope and size that scheduling applies. Whether
// the unit has finished is not checked here.
std::set<std::int64_t> OpenChat::currentFamilySignatures() const {
    std::set<std::int64_t> signatures;
    if (!state_.summarizeToolCalls() || state_.toolSummaryScope() != ToolSummaryScope::all) return signatures;
    const std::set<std::int64_t>& historical = table_.historicalToolGroupSignatures();
    for (const SummarizableUnit& unit : TranscriptProjection::summarizableUnits(table_.openTranscript())) {
        if (historical.contains(unit.signature)) continue;
        for (const OpenToolFamily& family : SummaryBodies::familiesOf(unit))
            if (!family.isBash() && !family.isRead() && family.calls.size() > 1)
                signatures.insert(family.signature);
    }
    return signatures;
}

// Returns before the write is done. Without a session identifier, entries or a database it does
// nothing.
void OpenChat::persistToolSummaries(std::vector<ToolSummaryCacheEntry> entries,
                                    std::optional<SessionID> sessionID) {
    if (!sessionID || entries.empty()) return;
    std::shared_ptr<SessionMetadataStore> store = state_.database();
    if (!store) return;
    // One line saved twice (a block that grew) must end with its later text.
    if (!toolSummaryWrites_) toolSummaryWrites_ = asio::make_strand(state_.blockingExecutor());
    // The closure shares ownership of the database, so a write already posted does not depend on
    // this object.
    asio::post(*toolSummaryWrites_, [store, entries = std::move(entries), id = std::move(*sessionID)] {
        SummaryBodies::save(store, entries, id);
    });
}

// Adds the lines stored for the chat to the table but starts no requests; refresh does that
// afterwards.
asio::awaitable<void> OpenChat::hydrateToolSummaries(SessionID id) {
    std::vector<ToolSummaryCacheEntry> entries;
    if (state_.summarizeToolCalls()) {
        if (std::shared_ptr<SessionMetadataStore> store = state_.database()) {
            auto load = [store, id]() -> std::vector<ToolSummaryCacheEntry> {
                try {
                    return store->loadToolSummaries(id);
                } catch (...) {
                    // Read as none: the lines are asked for again.
                    logDroppedError(LogCategory::store, "Could not read a chat's tool-call summaries");
                    return {};
                }
            };
            std::vector<ToolSummaryCacheEntry> loaded =
                co_await callOn(state_.blockingExecutor(), std::move(load));
            entries = std::move(loaded);
        }
    }
    // All three conditions are checked after the load, because the open chat, its host and the
    // setting can change while it runs.
    if (state_.openSessionID() != id || state_.openHostID() || !state_.summarizeToolCalls()) co_return;
    if (entries.empty()) co_return;

    // The maps are edited as copies and written back once each, instead of changing the table for
    // every entry.
    std::map<std::string, std::string> gists = table_.persistedBashGists();
    std::map<std::string, std::string> lines = table_.bashBlockLines();
    std::map<std::string, std::string> cursors = table_.persistedBlockInputs();
    for (ToolSummaryCacheEntry& entry : entries) {
        if (entry.kind == ToolSummaryKind::gist) {
            // A gist already in the table wins over the stored one.
            gists.emplace(entry.toolCallID, std::move(entry.line));
        } else if (!lines.contains(entry.toolCallID)) {
            // The line and its cursor are taken together or not at all. If the table already has a
            // line for the block, the stored cursor is ignored as well, since it would describe a
            // different line.
            lines.emplace(entry.toolCallID, std::move(entry.line));
            cursors[entry.toolCallID] = std::move(entry.inputs);
        }
    }
    table_.setPersistedBashGists(std::move(gists));
    table_.setBashBlockLines(std::move(lines));
    table_.setPersistedBlockInputs(std::move(cursors));
}

void OpenChat::seedHistoricalToolGroupLines(const std::vector<SharedAgentEvent>& events,
                                            std::optional<std::string> root) {
    if (!state_.summarizeToolCalls()) return;
    const bool allFamilies = state_.toolSummaryScope() == ToolSummaryScope::all;
    const std::set<std::int64_t>& historical = table_.historicalToolGroupSignatures();
    std::map<std::string, std::string> blockLines;
    std::map<std::int64_t, std::vector<std::string>> familyLines;
    for (const SummarizableUnit& unit : TranscriptProjection::summarizableUnits(events)) {
        // Blocks added after the chat was opened are left to the scheduling in
        // regenerateToolGroupSummaries.
        if (!historical.contains(unit.signature)) continue;
        for (const OpenToolFamily& family : SummaryBodies::familiesOf(unit)) {
            if (family.isRead()) continue;
            if (family.isBash()) {
                // A line already known, such as one restored from the database, is kept in
                // preference to the heuristic one. The second check covers blocks met earlier in
                // this loop.
                if (!table_.bashBlockLines().contains(family.blockID()) &&
                    !blockLines.contains(family.blockID()))
                    blockLines.emplace(family.blockID(), SummaryBodies::heuristicLine(family, root));
            } else if (family.calls.size() > 1 && allFamilies) {
                // Family lines are not saved with the chat, so the heuristic line is set without
                // looking for an existing one.
                familyLines[family.signature] = {SummaryBodies::heuristicLine(family, root)};
            }
        }
    }
    // Merging keeps the entries whose key is already in the table.
    if (!blockLines.empty()) table_.modifyBashBlockLines([&](auto& lines) { lines.merge(blockLines); });
    if (!familyLines.empty()) {
        table_.modifyFamilySummaryLines([&](auto& lines) {
            for (auto& [signature, shown] : familyLines)
                lines[signature] = std::move(shown);
        });
    }
    broadcastOpenToolSummaries();
}

void OpenChat::broadcastOpenToolSummaries() {
    // Without a broadcast continuation the snapshot is not built at all.
    if (!state_.syncBroadcastContinuation()) return;
    const std::optional<SessionID> id = state_.openSessionID();
    if (!id) return;
    state_.events().broadcast(HostBroadcast::toolSummaries(*id, toolSummaryLinesForSnapshot(*id)));
}

// Holds the shell block lines only; family lines are not part of it. For a chat other than the
// open one the list is empty, because the table describes the open chat alone.
std::vector<ToolSummaryLine> OpenChat::toolSummaryLinesForSnapshot(const SessionID& id) const {
    std::vector<ToolSummaryLine> lines;
    if (state_.openSessionID() != id) return lines;
    lines.reserve(table_.bashBlockLines().size());
    for (const auto& [block, line] : table_.bashBlockLines())
        lines.push_back({block, line});
    return lines;
}

// A received line replaces the one known for its block, and blocks that are not mentioned keep
// theirs. Lines that arrive for a chat no longer open are ignored.
void OpenChat::applyRemoteToolSummaries(const std::vector<ToolSummaryLine>& lines, const SessionID& id) {
    if (state_.openSessionID() != id || lines.empty()) return;
    table_.modifyBashBlockLines([&](auto& known) {
        for (const ToolSummaryLine& line : lines)
            known[line.toolCallID] = line.line;
    });
}

// No value means that no line has been made yet, which differs from a line that is an empty
// string.
std::optional<std::string> OpenChat::bashBlockLine(const std::string& blockID) const {
    const auto& lines = table_.bashBlockLines();
    auto it = lines.find(blockID);
    if (it == lines.end()) return std::nullopt;
    return it->second;
}

// The signature must be that of the family's present calls; lines made for an earlier set are not
// found under it.
std::optional<std::vector<std::string>> OpenChat::toolFamilyLines(std::int64_t signature) const {
    const auto& lines = table_.familySummaryLines();
    auto it = lines.find(signature);
    if (it == lines.end()) return std::nullopt;
    return it->second;
}

// The title comes from the open record, or else from the sidebar's row. If neither is there, the
// reference still carries the identifier, with an empty title.
std::optional<AFMSessionRef> OpenChat::openSessionRef() const {
    const std::optional<SessionID> id = state_.openSessionID();
    if (!id) return std::nullopt;
    if (state_.openSession()) return AFMSessionRef{*id, state_.openSession()->title};
    for (const SessionSummary& row : state_.summaries())
        if (row.id == *id) return AFMSessionRef{*id, row.title};
    return AFMSessionRef{*id, {}};
}

// For a chat of this computer the stored lines are read before anything is scheduled; otherwise
// lines already in the database would be requested again.
void OpenChat::refreshToolGroupSummaries() {
    const std::optional<SessionID> id = state_.openSessionID();
    if (id && !state_.openHostID() && state_.summarizeToolCalls()) {
        Weak weak{state_.weakState(), this};
        table_.setToolGroupTask(
            state_.startMainTask([weak, id = *id](TaskHandle) { return SummaryBodies::refresh(weak, id); }));
        return;
    }
    // With no chat open, a chat of another host, or summaries switched off, there is nothing to
    // read first, so this runs at once. In the last case it clears the caches.
    regenerateToolGroupSummaries();
}

} // namespace morvane
