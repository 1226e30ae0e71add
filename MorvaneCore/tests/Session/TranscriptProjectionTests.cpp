/*
 * Turns small scripted event lists into transcript rows and compares the row ids, then the details
 * of single rows. An id carries the kind of row and where it came from: assist-m is message m,
 * tool-c is call c, toolgroup-r1 is a group whose first call is r1, and seq-2 is the second event
 * added. One list of strings therefore checks kind, order and merging together, and the expected
 * numbers depend on the order of the add calls. Later tests cover sub-agent rows nested under
 * their calls, lock notes folded onto edits, and the units that summaries work on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Session/TranscriptProjection.h"
#include "TranscriptTestEvents.h"

namespace morvane {
namespace {

using namespace testevents;
using ProjectedItem = TranscriptItem;
using P = TranscriptProjection;
using StringList = std::vector<std::string>;

// Uses the form of items that takes events alone. It returns plain rows and folds no lock notes,
// unlike the form with a worktree used further down.
std::vector<ProjectedItem> projectedItems(const Events& ev) {
    auto shared = ev.shared();
    return P::items(shared);
}

TEST(TranscriptProjection, EmptyListGivesNothing) {
    std::vector<SharedAgentEvent> none;
    EXPECT_TRUE(P::items(none).empty());
    // The prior edit is passed in on purpose: the segment must still report no edits, because its
    // edits list covers its own events and not those handed to it.
    auto segment = P::buildSegment(none, "/wt", {PriorEdit{"p", {"a"}}});
    EXPECT_TRUE(segment.items.empty());
    EXPECT_TRUE(segment.lockLines.empty());
    EXPECT_TRUE(segment.edits.empty());
    EXPECT_TRUE(P::summarizableUnits(none).empty());
    EXPECT_TRUE(P::toolGroups(none).empty());
}

TEST(TranscriptProjection, NullEventsAreSkipped) {
    // Nulls stand on both sides of the one real event, so a leading and a trailing null are both
    // passed over without leaving a row.
    std::vector<SharedAgentEvent> events{nullptr, Events().add(userText("hi")).shared()[0], nullptr};
    EXPECT_EQ(ids(P::items(events)), StringList{"seq-1"});
}

TEST(TranscriptProjection, StreamedChunksMergeIntoOneMessage) {
    Events ev;
    // The last argument marks a partial chunk. Chunks with the same message id are appended in
    // order, so Hel, lo and ! give Hello!, and the row stays partial until a complete message
    // arrives.
    ev.add(userText("q"))
        .add(assistant("m", "Hel", true))
        .add(assistant("m", "lo", true))
        .add(assistant("m", "!", true));
    auto items = projectedItems(ev);
    ASSERT_EQ(ids(items), (StringList{"seq-1", "assist-m"}));
    EXPECT_EQ(items[1], ProjectedItem(ProjectedItem::Assistant{"m", "Hello!", true}));

    // A complete message replaces the gathered text instead of extending it: the row reads Hello.
    // and not Hello!Hello. It keeps its id and place and loses the partial mark.
    ev.add(assistant("m", "Hello.", false)).add(assistant("m2", "", false));
    items = projectedItems(ev);
    ASSERT_EQ(ids(items), (StringList{"seq-1", "assist-m", "assist-m2"})); // empty assistant text stays
    EXPECT_EQ(items[1], ProjectedItem(ProjectedItem::Assistant{"m", "Hello.", false}));
}

TEST(TranscriptProjection, ThinkingMergesAndBlankThinkingDisappears) {
    Events ev;
    // Thinking t holds only line breaks so far and yields no row, while the two chunks of t2 merge
    // into xy just as assistant text does.
    ev.add(thinking("t", "\n\n", true))
        .add(assistant("m", "a"))
        .add(thinking("t2", "x", true))
        .add(thinking("t2", "y", true));
    auto items = projectedItems(ev);
    ASSERT_EQ(ids(items), (StringList{"assist-m", "think-t2"}));
    EXPECT_EQ(items[1], ProjectedItem(ProjectedItem::Thinking{"t2", "xy", true}));

    // Once no longer blank it shows up where its first chunk was.
    ev.add(thinking("t", "now", true));
    EXPECT_EQ(ids(projectedItems(ev)), (StringList{"think-t", "assist-m", "think-t2"}));
}

TEST(TranscriptProjection, ThinkingTokenCounts) {
    Events ev;
    // The second argument of add is the event's time. Events 1 and 4 are reports with rising
    // totals and only thinking between them, blank or not, so they share one row. Event 5 falls
    // from 250 to 90 and opens another, and event 7 opens a third because message m came in
    // between.
    ev.add(raw(thinkingTokensNative(100, 100)), 10.0)
        .add(thinking("t", "\n\n", true), 11.0) // blank thinking leaves the count open
        .add(thinking("t3", "pondering", true), 11.5)
        .add(raw(thinkingTokensNative(250, 150)), 12.5)
        .add(raw(thinkingTokensNative(90)), 13.0) // a lower total starts a new row
        .add(assistant("m", "a"), 14.0)
        .add(raw(thinkingTokensNative(300, 5)), 15.0); // anything else in between starts a new row
    auto items = projectedItems(ev);
    ASSERT_EQ(ids(items), (StringList{"thinktok-1", "think-t3", "thinktok-5", "assist-m", "thinktok-7"}));
    // The row keeps the id of its first report and shows the figures of its last: total 250 and
    // delta 150, not the deltas' sum. The final field is the time between the two, 12.5 - 10.0 =
    // 2.5.
    EXPECT_EQ(items[0], ProjectedItem(ProjectedItem::ThinkingTokens{"thinktok-1", 250, 150, 2.5}));
    // This report came without a delta, which reads as 0, and a row made of a single report spans
    // no time.
    EXPECT_EQ(items[2], ProjectedItem(ProjectedItem::ThinkingTokens{"thinktok-5", 90, 0, 0}));
    // 300 is above 90, so the total alone would have allowed a merge; the message in between is
    // what forces the new row.
    EXPECT_EQ(items[4], ProjectedItem(ProjectedItem::ThinkingTokens{"thinktok-7", 300, 5, 0}));
}

TEST(TranscriptProjection, AnInputDeltaClosesTheCountThoughItShowsNothing) {
    Events ev;
    // The totals rise from 1 to 2 and no visible row separates them, yet two rows result. What
    // closes a count is decided on the events, not on the rows they produce.
    ev.add(raw(thinkingTokensNative(1))).add(inputDelta("c")).add(raw(thinkingTokensNative(2)));
    EXPECT_EQ(ids(projectedItems(ev)), (StringList{"thinktok-1", "thinktok-3"}));
}

TEST(TranscriptProjection, ParseThinkingTokens) {
    struct Row {
        const char* what;
        Kind kind;
        // Left empty, the event has no native type and the payload's subtype alone must identify
        // the report.
        std::optional<std::string> nativeType;
        std::optional<std::pair<std::int64_t, std::int64_t>> report;
    };
    // Either the payload's subtype or the event's native type can mark a report. The total has to
    // be an integer, or there is no report at all. The delta is optional: missing or fractional,
    // it counts as 0, so 5 with a delta of 1.5 gives the pair 5 and 0.
    const Row rows[] = {
        {"subtype", raw(thinkingTokensNative(100, 7)), {}, std::pair<std::int64_t, std::int64_t>{100, 7}},
        {"delta missing", raw(thinkingTokensNative(100)), {}, std::pair<std::int64_t, std::int64_t>{100, 0}},
        {"delta not integral",
         raw(JSONValue::object(
             {{"subtype", "thinking_tokens"}, {"estimated_tokens", 5}, {"estimated_tokens_delta", 1.5}})),
         {},
         std::pair<std::int64_t, std::int64_t>{5, 0}},
        {"native type", raw(JSONValue::object({{"estimated_tokens", 9}})), "system/thinking_tokens",
         std::pair<std::int64_t, std::int64_t>{9, 0}},
        {"no integral total",
         raw(JSONValue::object({{"estimated_tokens", "9"}})),
         "system/thinking_tokens",
         {}},
        {"fractional total",
         raw(JSONValue::object({{"subtype", "thinking_tokens"}, {"estimated_tokens", 2.5}})),
         {},
         {}},
        {"other subtype", raw(JSONValue::object({{"subtype", "init"}, {"estimated_tokens", 9}})), {}, {}},
        {"not an object", raw(JSONValue::array({1})), "system/thinking_tokens", {}},
        {"not raw", note("estimated_tokens"), "system/thinking_tokens", {}},
    };
    for (auto& row : rows) {
        // Only the kind and the native type are filled in, so the outcome of each row rests on
        // those two fields.
        AgentEvent e;
        e.kind = row.kind;
        e.nativeType = row.nativeType;
        auto r = P::parseThinkingTokens(e);
        // A fatal check, because the comparison below dereferences row.report and may be reached
        // only when both sides hold a value or both are empty.
        ASSERT_EQ(r.has_value(), row.report.has_value()) << row.what;
        if (r) {
            EXPECT_EQ(std::pair(r->total, r->delta), *row.report) << row.what;
        }
    }
    // Not a report, so an ordinary row.
    Events ev;
    // The total is the string 9 and not a number, so even with the matching native type the row is
    // seq-1 instead of thinktok-1.
    ev.add(raw(JSONValue::object({{"estimated_tokens", "9"}})), {}, "system/thinking_tokens");
    EXPECT_EQ(ids(projectedItems(ev)), StringList{"seq-1"});
}

TEST(TranscriptProjection, ToolCallsResultsAndFileChanges) {
    struct Row {
        const char* what;
        Events events;
        StringList ids;
    };
    // The second argument of fileChange names the call it belongs to. The change is hidden only
    // when that call has a row of its own, since it would otherwise show twice; with an unknown
    // call or none it gets an event row. A completion may open a tool row without a start, but a
    // lone result may not.
    const Row rows[] = {
        {"result without call is an event row", Events().add(result("ghost")), {"seq-1"}},
        {"file change of a listed call is dropped",
         Events().add(started("c", "Edit")).add(fileChange("a", "c")),
         {"tool-c"}},
        {"file change of another call is shown",
         Events().add(started("c", "Edit")).add(fileChange("a", "x")),
         {"tool-c", "seq-2"}},
        {"file change without call is shown", Events().add(fileChange("a", std::nullopt)), {"seq-1"}},
        {"completion without start",
         Events().add(userText("q")).add(completed("c", "Read")),
         {"seq-1", "tool-c"}},
        {"input deltas show nothing", Events().add(inputDelta("c")), {}},
    };
    for (auto& row : rows)
        EXPECT_EQ(ids(projectedItems(row.events)), row.ids) << row.what;

    Events ev;
    ev.add(completed("c", "Read", JSONValue::object({{"v", 1}})))
        .add(started("c", "Read", JSONValue::object({{"v", 2}})));
    auto items = projectedItems(ev);
    ASSERT_EQ(items.size(), 1u);
    auto* tool = items[0].as<ProjectedItem::Tool>();
    EXPECT_TRUE(tool->finished);
    EXPECT_EQ(tool->call->input, JSONValue::object({{"v", 1}})); // a later start changes nothing

    Events full;
    // In the usual order the completion's input is the one the row ends up with, and the result
    // attaches to the same row by call id instead of becoming an event row as the ghost result
    // above does.
    full.add(started("c", "Read"))
        .add(completed("c", "Read", JSONValue::object({{"v", 3}})))
        .add(result("c", "r", true));
    items = projectedItems(full);
    ASSERT_EQ(items.size(), 1u);
    // Fetched again because items was reassigned, which ends the life of the element that the
    // earlier pointer referred to.
    tool = items[0].as<ProjectedItem::Tool>();
    EXPECT_TRUE(tool->finished);
    EXPECT_EQ(tool->call->input, JSONValue::object({{"v", 3}}));
    ASSERT_NE(tool->result, nullptr);
    EXPECT_TRUE(tool->result->isError);
}

TEST(TranscriptProjection, ToolRuns) {
    struct Row {
        const char* what;
        Events events;
        StringList ids;
    };
    // Consecutive calls of one class form a group named after the first call; a call on its own
    // stays a tool row. Usage and turn-completed rows do not end a run: with r1, usage, r2 as
    // events 1 to 3, the group comes first and seq-2 follows it. Messages and notes do end it.
    // Task and the morvane_subagent tool count as one class, Read as another.
    const Row rows[] = {
        {"diagnostic rows move behind the group",
         Events().add(completed("r1", "Read")).add(usage()).add(completed("r2", "Read")),
         {"toolgroup-r1", "seq-2"}},
        {"a message ends the run",
         Events().add(completed("r1", "Read")).add(assistant("m", "x")).add(completed("r2", "Read")),
         {"tool-r1", "assist-m", "tool-r2"}},
        {"leading diagnostics stay in front",
         Events().add(turnCompleted()).add(completed("r1", "Read")).add(completed("r2", "Read")),
         {"seq-1", "toolgroup-r1"}},
        {"spawn class splits runs",
         Events().add(completed("r", "Read")).add(completed("t", "Task")),
         {"tool-r", "tool-t"}},
        {"spawn class members group together",
         Events().add(completed("t", "Task")).add(completed("s", "mcp__morvane__morvane_subagent")),
         {"toolgroup-t"}},
        {"a note ends the run",
         Events().add(completed("r1", "Read")).add(note("n")).add(completed("r2", "Read")),
         {"tool-r1", "seq-2", "tool-r2"}},
    };
    for (auto& row : rows)
        EXPECT_EQ(ids(projectedItems(row.events)), row.ids) << row.what;
}

TEST(TranscriptProjection, SignatureFollowsNamesAndInputs) {
    // The call id is the same in each list, so only names and inputs can make the signatures
    // differ.
    auto c = [](std::string name, JSONValue input) {
        return std::make_shared<const ToolCall>(ToolCall{"id", std::move(name), std::move(input), {}});
    };
    std::vector<std::shared_ptr<const ToolCall>> a{c("Read", JSONValue::object({{"x", 1}, {"y", 2}}))};
    // The same two members written in another order. The signature must follow the content of the
    // object, not the order in which its keys were given.
    std::vector<std::shared_ptr<const ToolCall>> sameContent{
        c("Read", JSONValue::object({{"y", 2}, {"x", 1}}))};
    std::vector<std::shared_ptr<const ToolCall>> otherInput{c("Read", JSONValue::object({{"x", 2}}))};
    std::vector<std::shared_ptr<const ToolCall>> otherName{
        c("Grep", JSONValue::object({{"x", 1}, {"y", 2}}))};
    // Name and input run together as plain text give Read in both cases: Rea plus d, and Re plus
    // ad. The signature has to keep the boundary between them, or different calls would share one.
    std::vector<std::shared_ptr<const ToolCall>> split{c("Rea", JSONValue("d"))},
        joined{c("Re", JSONValue("ad"))};
    EXPECT_EQ(P::toolGroupSignature(a), P::toolGroupSignature(sameContent));
    EXPECT_NE(P::toolGroupSignature(a), P::toolGroupSignature(otherInput));
    EXPECT_NE(P::toolGroupSignature(a), P::toolGroupSignature(otherName));
    EXPECT_NE(P::toolGroupSignature(split), P::toolGroupSignature(joined));
}

TEST(TranscriptProjection, SpawnCallsReceiveTheirSubagentsRows) {
    Events ev;
    // The last argument of the nested events names the spawn call that owns them. The result for
    // r1 is given no owner and finds its row through the call id alone. The file change f is
    // dropped because r1 is listed, even though that row sits inside t1 and not at the top.
    ev.add(started("t1", "Task"))
        .add(started("t2", "Task"))
        .add(assistant("a1", "from one", false, "t1"))
        .add(started("r1", "Read", JSONObject{}, "t1"))
        .add(result("r1", "x"))
        .add(thinking("k2", "deep", false, "t2"))
        .add(fileChange("f", "r1"));
    auto items = projectedItems(ev);
    ASSERT_EQ(ids(items), StringList{"toolgroup-t1"});
    auto& entries = items[0].as<ProjectedItem::ToolGroup>()->calls;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(ids(entries[0].children), (StringList{"assist-a1", "tool-r1"}));
    EXPECT_NE(entries[0].children[1].as<ProjectedItem::Tool>()->result, nullptr);
    EXPECT_EQ(ids(entries[1].children), StringList{"think-k2"});

    // Read and Task are of different classes and form no group, so here the children hang on the
    // tool row itself instead of on an entry of a group.
    Events mixed;
    mixed.add(started("r", "Read")).add(started("t", "Task")).add(assistant("a", "sub", false, "t"));
    items = projectedItems(mixed);
    ASSERT_EQ(ids(items), (StringList{"tool-r", "tool-t"}));
    EXPECT_EQ(ids(items[1].as<ProjectedItem::Tool>()->children), StringList{"assist-a"});
}

TEST(TranscriptProjection, EventsOfNonSpawnOwnersAreHidden) {
    Events ev;
    // Call s groups with Task elsewhere but is no spawn call, and nowhere is no call in the list.
    // Events owned by either one are left out altogether: they appear neither as children nor at
    // the top level, where they would read as the main agent's own words.
    ev.add(started("s", "mcp__morvane__morvane_subagent"))
        .add(assistant("a", "hidden", false, "s"))
        .add(assistant("b", "orphan", false, "nowhere"));
    auto items = projectedItems(ev);
    ASSERT_EQ(ids(items), StringList{"tool-s"});
    EXPECT_TRUE(items[0].as<ProjectedItem::Tool>()->children.empty());
}

TEST(TranscriptProjection, SubagentNestingStopsAtFourLevels) {
    Events ev;
    ev.add(started("L0", "Task"));
    // Builds a chain in which each level adds a message and a further spawn call, both owned by
    // the call one level up. Level 5 is present in the events, so its absence from the rows comes
    // from the depth limit and not from missing input.
    for (int level = 1; level <= 5; ++level) {
        auto parent = "L" + std::to_string(level - 1);
        ev.add(assistant("m" + std::to_string(level), "text", false, parent));
        ev.add(started("L" + std::to_string(level), "Task", JSONObject{}, parent));
    }
    auto items = projectedItems(ev);
    // The walk goes down through pointers into items, so items must stay unchanged until the last
    // check.
    const ProjectedItem* spawn = &items.at(0);
    for (int level = 1; level <= 4; ++level) {
        auto& children = spawn->as<ProjectedItem::Tool>()->children;
        ASSERT_EQ(ids(children),
                  (StringList{"assist-m" + std::to_string(level), "tool-L" + std::to_string(level)}))
            << "level " << level;
        spawn = &children[1];
    }
    EXPECT_TRUE(spawn->as<ProjectedItem::Tool>()->children.empty()); // the spawn call at level 4
}

TEST(TranscriptProjection, CyclicParentsEnd) {
    Events ev;
    // The call must also return: following owners from A leads to B and back to A, with no top to
    // arrive at.
    ev.add(started("A", "Task", JSONObject{}, "B")).add(started("B", "Task", JSONObject{}, "A"));
    EXPECT_TRUE(projectedItems(ev).empty()); // each owns the other: neither is top-level
}

TEST(TranscriptProjection, NarratingNotesRemoveNarratedCards) {
    struct Row {
        const char* what;
        Events events;
        StringList ids;
    };
    // A narrating note takes away the card of the container or VM call before it. The search looks
    // past usage rows, so with call, usage and note as events 1 to 3 only seq-2 and seq-3 remain.
    // A message stops the search, an Edit card is not of the kind removed, and a second narrating
    // note removes nothing further.
    const Row rows[] = {
        {"across a usage row",
         Events().add(completed("c", "mcp__morvane__linux_container")).add(usage()).add(narratingNote()),
         {"seq-2", "seq-3"}},
        {"not an Edit card", Events().add(completed("c", "Edit")).add(narratingNote()), {"tool-c", "seq-2"}},
        {"a second note finds the first",
         Events()
             .add(completed("c", "mcp__morvane__mac_vm_control"))
             .add(narratingNote())
             .add(narratingNote()),
         {"seq-2", "seq-3"}},
        {"nothing before it", Events().add(usage()).add(narratingNote()), {"seq-1", "seq-2"}},
        {"a message in between",
         Events()
             .add(completed("c", "mcp__morvane__linux_vm_control"))
             .add(assistant("m", "x"))
             .add(narratingNote()),
         {"tool-c", "assist-m", "seq-3"}},
        {"a plain note removes nothing",
         Events().add(completed("c", "mcp__morvane__linux_container")).add(note("n")),
         {"tool-c", "seq-2"}},
    };
    for (auto& row : rows)
        EXPECT_EQ(ids(projectedItems(row.events)), row.ids) << row.what;
}

TEST(TranscriptProjection, FoldedLockNotesDoNotSplitRuns) {
    Events ev;
    ev.add(edit("A", "/wt/src/a.swift"))
        .add(lockNote(NoteLock::State::acquired, {"src/a.swift"}))
        .add(edit("B", "/wt/src/b.swift"));
    auto shared = ev.shared();
    // The edits name absolute paths and the note a relative one. With no worktree given they
    // cannot be matched, so the note keeps its own row and splits the run of edits.
    EXPECT_EQ(ids(P::items(shared)), (StringList{"tool-A", "seq-2", "tool-B"}));

    // With /wt as the worktree, /wt/src/a.swift becomes src/a.swift and matches the note. The note
    // then leaves the rows, A and B become neighbours and they form a group.
    auto segment = P::buildSegment(shared, "/wt", {});
    EXPECT_EQ(ids(segment.items), StringList{"toolgroup-A"});
    // Lock lines are keyed by the id of the edit call they fold onto, so the line can be shown
    // with A even though A is now inside a group.
    EXPECT_EQ(segment.lockLines, (LockLines{{"A", {NoteLock{NoteLock::State::acquired, {"src/a.swift"}}}}}));
    EXPECT_EQ(segment.edits, (std::vector<PriorEdit>{{"A", {"src/a.swift"}}, {"B", {"src/b.swift"}}}));

    // Passing the worktree to items must give the same rows and lock lines as a segment built with
    // no prior edits.
    auto whole = P::items(shared, "/wt");
    EXPECT_EQ(whole.items, segment.items);
    EXPECT_EQ(whole.lockLines, segment.lockLines);

    // Lock notes stay in the summaries' walk and split its runs.
    auto units = P::summarizableUnits(shared);
    ASSERT_EQ(units.size(), 2u);
    // Groups are the units with more than one call. The note leaves A and B in a unit each, so
    // there are none.
    EXPECT_TRUE(P::toolGroups(shared).empty());
}

TEST(TranscriptProjection, LaterSegmentFoldsOntoPriorEdits) {
    Events first;
    first.add(edit("A", "src/a.swift"));
    auto firstShared = first.shared();
    // No worktree is needed here, because the edit already names a relative path.
    auto firstSegment = P::buildSegment(firstShared, std::nullopt, {});

    Events second;
    // The note names the directory src and not the file. It still folds onto the edit of
    // src/a.swift, which lies inside that directory.
    second.add(userText("go")).add(lockNote(NoteLock::State::released, {"src"}));
    auto secondShared = second.shared();
    // The first segment's edits are the only link between the two: the second list holds no edit,
    // yet its note folds onto call A.
    auto segment = P::buildSegment(secondShared, std::nullopt, firstSegment.edits);
    EXPECT_EQ(ids(segment.items), StringList{"seq-1"});
    EXPECT_EQ(segment.lockLines.count("A"), 1u);
    // Only edits found in this segment are reported, so those passed in are not repeated.
    EXPECT_TRUE(segment.edits.empty());
}

TEST(TranscriptProjection, SummarizableUnits) {
    Events ev;
    // Message m ends the run of r1 and r2. Call e is a unit by itself, and so is t, which gives
    // three units; sub belongs to t and is left out.
    ev.add(completed("r1", "Read"))
        .add(started("r2", "Read"))
        .add(assistant("m", "x"))
        .add(completed("e", "mcp__morvane__linux_container"))
        .add(narratingNote())
        .add(started("t", "Task"))
        .add(completed("sub", "Read", JSONObject{}, "t"));
    auto shared = ev.shared();
    auto units = P::summarizableUnits(shared);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].calls.size(), 2u);
    EXPECT_FALSE(units[0].allFinished); // r2 never completed
    EXPECT_EQ(units[0].signature, P::toolGroupSignature(units[0].calls));
    EXPECT_EQ(units[1].calls.at(0)->toolCallID, "e"); // hidden by narration, still a unit
    EXPECT_TRUE(units[1].allFinished);
    EXPECT_EQ(units[1].signature, P::toolGroupSignature(units[1].calls));
    EXPECT_EQ(units[2].calls.at(0)->toolCallID, "t"); // the sub-agent's call is no unit
    EXPECT_FALSE(units[2].allFinished);

    auto groups = P::toolGroups(shared);
    // Units of a single call, here those of e and t, are not groups.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].signature, units[0].signature);
}

TEST(TranscriptProjection, IsSubagentSpawn) {
    // The match is on the exact name, so lower-case task fails. The morvane_subagent tool is no
    // spawn either, although it shares a group with Task in the run tests.
    for (auto [name, spawn] : {std::pair{"Task", true},
                               {"Agent", true},
                               {"mcp__morvane__morvane_subagent", false},
                               {"task", false},
                               {"Read", false}})
        EXPECT_EQ(P::isSubagentSpawn(ToolCall{"c", name, nullptr, {}}), spawn) << name;
}

TEST(TranscriptProjection, SameEventsProjectToEqualRows) {
    Events ev;
    // The input mixes a spawn call with a nested partial message, a plain call and a usage row, so
    // equality is tried on nested rows as well as on flat ones.
    ev.add(userText("q"))
        .add(started("t", "Task"))
        .add(assistant("a", "s", true, "t"))
        .add(completed("r", "Read"))
        .add(usage());
    EXPECT_EQ(projectedItems(ev), projectedItems(ev));
}

} // namespace
} // namespace morvane
