/*
 * Exercises folding, which takes lock notes out of a transcript's item list and attaches them to
 * the tool calls that edited the locked paths. Path extraction and path matching are pinned on
 * their own first; the later tests hand rows from the small builders to foldLockNotes and compare
 * what stays in the list and which lock lines come out. The last test goes through
 * TranscriptProjection instead, to cover notes nested under a subagent's call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Session/LockNoteFolding.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "TranscriptTestEvents.h"

namespace morvane {
namespace {

using namespace testevents;
using FoldedItem = TranscriptItem;
using State = NoteLock::State;
using LockNoteFolding::foldLockNotes;

// Shared by the tests here and never reset, so a row's number depends on which rows were built
// before it. Expectations therefore ask the row for its id instead of spelling it out.
std::uint64_t nextSeq = 1;

FoldedItem eventRow(Kind k) {
    AgentEvent e;
    e.sessionID = SessionID("s1");
    e.seq = nextSeq++;
    e.kind = std::move(k);
    return FoldedItem::event(std::make_shared<const AgentEvent>(std::move(e)));
}

FoldedItem editRow(std::string id, std::string path, std::string toolName = "Edit",
                   std::string key = "file_path") {
    // The id is copied here because the return below still moves it into the item; both must carry
    // the same one.
    auto c = std::make_shared<const ToolCall>(
        ToolCall{id, std::move(toolName), JSONValue::object({{key, std::move(path)}}), {}});
    return FoldedItem::Tool{std::move(id), std::move(c), nullptr, true, {}};
}

FoldedItem lockRow(State state, std::vector<std::string> paths) {
    return eventRow(lockNote(state, std::move(paths)));
}

// With root "/repo/wt", "/repo/wt/src/a.swift" loses the prefix, then its leading slash, giving
// "src/a.swift". A tool that does not edit, the wrong key for the tool, a non-string value and a
// path with nothing left after trimming all give an empty list, not an error.
TEST(LockNoteFolding, EditedPathsOfEachTool) {
    struct Row {
        const char* tool;
        JSONValue input;
        // Absent and empty roots behave alike: nothing is cut, and only the leading slash goes.
        std::optional<std::string_view> root;
        std::vector<std::string> paths;
    };
    const Row rows[] = {
        {"Edit", JSONValue::object({{"file_path", "src/a.swift"}}), {}, {"src/a.swift"}},
        {"Write", JSONValue::object({{"file_path", "/repo/wt/src/a.swift"}}), "/repo/wt", {"src/a.swift"}},
        {"MultiEdit",
         JSONValue::object({{"file_path", "/repo/wt/src/a.swift"}}),
         {},
         {"repo/wt/src/a.swift"}},
        {"NotebookEdit", JSONValue::object({{"notebook_path", "nb.ipynb"}}), {}, {"nb.ipynb"}},
        {"NotebookEdit", JSONValue::object({{"file_path", "nb.ipynb"}}), {}, {}},
        {"Read", JSONValue::object({{"file_path", "a"}}), {}, {}},
        {"Edit", JSONValue::object({{"file_path", 3}}), {}, {}},
        // The root is a plain text prefix, blind to separators.
        {"Edit", JSONValue::object({{"file_path", "/wtx/b"}}), "/wt", {"x/b"}},
        {"Edit", JSONValue::object({{"file_path", "/wt/src/a"}}), "", {"wt/src/a"}},
        // Trimmed of spaces and tabs, then "./", leading and trailing slashes as often as they occur.
        {"Edit", JSONValue::object({{"file_path", " \t././//src/dir//\t"}}), {}, {"src/dir"}},
        {"Edit", JSONValue::object({{"file_path", "a\n"}}), {}, {"a\n"}},
        {"Edit", JSONValue::object({{"file_path", "/wt/"}}), "/wt", {}},
        {"Edit", JSONValue::object({{"file_path", " ./ "}}), {}, {}},
    };
    for (auto& row : rows) {
        ToolCall c{"c", row.tool, row.input, {}};
        EXPECT_EQ(LockNoteFolding::editedPaths(c, row.root), row.paths)
            << row.tool << " " << row.input.canonicalString();
    }
}

// Paths are compared component by component over the length of the shorter one, in either
// direction. "src" equals the first component of "src/a.swift", while "sr" equals none, so a
// shared text prefix is not enough. Doubled slashes add no component, but an empty string on
// either side never matches.
TEST(LockNoteFolding, LockPathMatching) {
    struct Row {
        const char* lock;
        const char* edit;
        bool matches;
    };
    const Row rows[] = {
        {"src", "src/a.swift", true},          // a directory covers what is inside
        {"src/a.swift/", "src/a.swift", true}, // trailing slash does not count
        {"src/a.swift", "src", true},          // a file lies inside an edited directory
        {"//src//a.swift", "src/a.swift", true},
        {"src/b.swift", "src/a.swift", false},
        {"sr", "src/a.swift", false},
        {"./src/a.swift", "src/a.swift", false}, // lock paths are not normalised
        {"", "src/a.swift", false},
        {"src", "", false},
    };
    for (auto& row : rows)
        EXPECT_EQ(LockNoteFolding::lockPathMatches(row.lock, row.edit), row.matches)
            << row.lock << " ~ " << row.edit;
}

// The Read call names a path but is no edit, so the note finds no owner and stays where it was.
TEST(LockNoteFolding, NoEditsAnywhereLeavesItemsAlone) {
    std::vector<FoldedItem> items{eventRow(userText("go")), lockRow(State::acquired, {"src/a.swift"}),
                                  editRow("r", "x", "Read")};
    auto before = items;
    auto fold = foldLockNotes(items, std::nullopt, {});
    EXPECT_EQ(fold.items, before);
    EXPECT_TRUE(fold.lockLines.empty());
}

TEST(LockNoteFolding, FoldsOntoTheEditingCalls) {
    struct Row {
        const char* what;
        std::vector<FoldedItem> items;
        // Edits from before the segment, consulted when no edit inside it matches. The last
        // matching entry wins: P1 and P2 both hold "src/a.swift", and P2 gets the line.
        std::vector<PriorEdit> prior;
        // Item ids, so calls appear as "tool-A", whereas the lock lines below are keyed by the
        // bare call id "A".
        std::vector<std::string> remainingIDs;
        LockLines lines;
    };
    auto a = editRow("A", "src/a.swift");
    auto b = editRow("B", "docs/b.md");
    // Reuses id "B" with the path of A, so it must not share a row with b.
    auto aAgain = editRow("B", "src/a.swift");
    auto acquired = lockRow(State::acquired, {"src/a.swift"});
    auto both = lockRow(State::released, {"src/a.swift", "docs/b.md"});
    // Folding is all or nothing per note: A would own "src/a.swift", but "other/c" has no owner,
    // so the note stays whole and A gets no line.
    auto unmatched = lockRow(State::waiting, {"src/a.swift", "other/c"});
    auto emptyPath = lockRow(State::waiting, {""});
    auto noPaths = lockRow(State::waiting, {});
    const Row rows[] = {
        {"one edit, one note",
         {a, acquired},
         {},
         {"tool-A"},
         {{"A", {NoteLock{State::acquired, {"src/a.swift"}}}}}},
        {"paths split between two calls",
         {a, b, both},
         {},
         {"tool-A", "tool-B"},
         {{"A", {NoteLock{State::released, {"src/a.swift"}}}},
          {"B", {NoteLock{State::released, {"docs/b.md"}}}}}},
        {"one unmatched path keeps the whole note", {a, unmatched}, {}, {"tool-A", unmatched.id()}, {}},
        {"the nearest earlier edit wins",
         {a, aAgain, acquired},
         {},
         {"tool-A", "tool-B"},
         {{"B", {NoteLock{State::acquired, {"src/a.swift"}}}}}},
        {"edits after the note never count", {acquired, a}, {}, {acquired.id(), "tool-A"}, {}},
        {"a prior edit owns what the segment does not",
         {b, acquired},
         {PriorEdit{"P1", {"src/a.swift"}}, PriorEdit{"P2", {"src/a.swift"}}},
         {"tool-B"},
         {{"P2", {NoteLock{State::acquired, {"src/a.swift"}}}}}},
        // No components on the lock's side: the shorter prefix is empty, so any edit covers it.
        {"a lock on the root goes to the nearest edit",
         {a, b, lockRow(State::waiting, {"/"})},
         {},
         {"tool-A", "tool-B"},
         {{"B", {NoteLock{State::waiting, {"/"}}}}}},
        {"an empty lock path is never folded", {a, emptyPath}, {}, {"tool-A", emptyPath.id()}, {}},
        {"a lock without paths is no lock line", {a, noPaths}, {}, {"tool-A", noPaths.id()}, {}},
        {"lines keep note order per call",
         {b, a, acquired, both},
         {},
         {"tool-B", "tool-A"},
         {{"A", {NoteLock{State::acquired, {"src/a.swift"}}, NoteLock{State::released, {"src/a.swift"}}}},
          {"B", {NoteLock{State::released, {"docs/b.md"}}}}}},
    };
    for (auto& row : rows) {
        auto fold = foldLockNotes(row.items, std::nullopt, row.prior);
        // Both halves are compared because a folded note must leave the items exactly when its
        // lines appear; checking one alone would miss a note that is lost or shown twice.
        EXPECT_EQ(ids(fold.items), row.remainingIDs) << row.what;
        EXPECT_EQ(fold.lockLines, row.lines) << row.what;
    }
}

// "src" covers the edit as a directory and "src/a.swift" equals it, so both resolve to A. They are
// grouped into one line that keeps the note's own spelling and order of paths.
TEST(LockNoteFolding, SeveralPathsOfOneOwnerMakeOneLine) {
    auto fold = foldLockNotes({editRow("A", "src/a.swift"), lockRow(State::waiting, {"src", "src/a.swift"})},
                              std::nullopt, {});
    EXPECT_EQ(fold.lockLines, (LockLines{{"A", {NoteLock{State::waiting, {"src", "src/a.swift"}}}}}));
    EXPECT_EQ(ids(fold.items), std::vector<std::string>{"tool-A"});
}

// Without the root the edit starts with "repo" and the lock with "src", so the first components
// already differ and nothing folds.
TEST(LockNoteFolding, WorktreeRootMakesEditsRelative) {
    std::vector<FoldedItem> items{editRow("A", "/repo/wt/src/a.swift"),
                                  lockRow(State::acquired, {"src/a.swift"})};
    EXPECT_EQ(foldLockNotes(items, "/repo/wt", {}).lockLines.count("A"), 1u);
    EXPECT_TRUE(foldLockNotes(items, std::nullopt, {}).lockLines.empty()); // recorded as repo/wt/src/a.swift
}

// Both the nested edit and the prior edit X hold the locked path, yet neither receives the note,
// which stays visible among the children of T.
TEST(LockNoteFolding, SubagentLockNoteIsNeverFolded) {
    Events ev;
    ev.add(started("T", "Task"))
        .add(started("sub-edit", "Edit", JSONValue::object({{"file_path", "src/a.swift"}}), "T"))
        .add(lockNote(State::acquired, {"src/a.swift"}, "sub-edit"));
    auto shared = ev.shared();
    auto segment =
        TranscriptProjection::buildSegment(shared, std::nullopt, {PriorEdit{"X", {"src/a.swift"}}});
    EXPECT_TRUE(segment.lockLines.empty());
    ASSERT_EQ(segment.items.size(), 1u);
    auto& children = segment.items[0].as<FoldedItem::Tool>()->children;
    // "seq-3" is the lock note, the third event added; it is listed beside the edit it names, not
    // beneath it.
    EXPECT_EQ(ids(children), (std::vector<std::string>{"tool-sub-edit", "seq-3"}));
    EXPECT_TRUE(children[1].isLockEvent());
}

} // namespace
} // namespace morvane
