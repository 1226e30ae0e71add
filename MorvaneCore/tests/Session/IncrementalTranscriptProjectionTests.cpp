/*
 * Feeds growing, cut and altered event lists to the incremental transcript projection and requires
 * the same rows and lock lines as a full projection of the same list. The incremental one keeps a
 * sealed prefix of finished rows and projects only what follows it. To see what was sealed, the
 * tests hand over equal events in new shared pointers: a row that still holds the old pointer was
 * kept, one with the new pointer was projected again. Hand-written transcripts cover the known
 * ties between distant events, and seeded random ones mix them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "TranscriptTestEvents.h"

namespace morvane {
namespace {

using namespace testevents;
using Item = TranscriptItem;
using Incremental = IncrementalTranscriptProjection;
using Root = std::optional<std::string>;
using List = std::vector<SharedAgentEvent>;

// The shared test helper gives every user message the id "u"; real chats give each message
// its own, which is what lets the prefix before it stay sealed.
Kind userMessage(std::string id, std::string text = "do it") {
    return kind::UserText{TextChunk{std::move(id), std::move(text), false, std::nullopt}};
}

Kind thinkingTokens(std::int64_t total) {
    return raw(thinkingTokensNative(total));
}

SharedAgentEvent shared(AgentEvent e) {
    return std::make_shared<const AgentEvent>(std::move(e));
}

// The same events in new holders: rows that still point at the old holders come from the
// sealed prefix, which was projected before and not again.
List freshCopies(const List& events) {
    // Null entries stay null, so positions in the copy match those in the original list.
    List out;
    for (auto& e : events)
        out.push_back(e ? shared(*e) : nullptr);
    return out;
}

// Compares the pointers, not the contents, since equal events in different holders are just what
// the tests must tell apart. Only rows of type Item::Event are searched, so a probe has to be an
// event that gets such a row, like a user text, a usage or a finished turn, and not an assistant
// message.
bool holdsEvent(const Incremental::Result& result, const SharedAgentEvent& event) {
    for (auto& item : result.items)
        if (auto* row = item.as<Item::Event>(); row && row->event == event) return true;
    return false;
}

// The view points into the given root, which must live until the call that uses the view has
// returned.
std::optional<std::string_view> view(const Root& root) {
    if (!root) return std::nullopt;
    return std::string_view(*root);
}

::testing::AssertionResult sameAsFull(const Incremental::Result& got,
                                      std::span<const SharedAgentEvent> events, const Root& root) {
    // Projects the list from scratch on each call, so the expected value never depends on the
    // state of the incremental object. Rows have to compare by the contents of their events,
    // because kept rows may hold other pointers than the list passed here.
    auto want = TranscriptProjection::items(events, view(root));
    if (got.items == want.items && got.lockLines == want.lockLines) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "after " << events.size() << " events\n  got rows:  ";
    for (auto& id : ids(got.items))
        failure << id << " ";
    failure << "\n  full rows: ";
    for (auto& id : ids(want.items))
        failure << id << " ";
    // The ids alone would look identical in the message, so this says that the difference lies
    // elsewhere.
    if (ids(got.items) == ids(want.items)) failure << "\n  (same rows, different contents or lock lines)";
    return failure;
}

// Realistic transcripts, each with the things that can tie rows together across batches.

List lateResults() {
    // Calls A and C each get their result one turn after they started, and m2 gets another chunk
    // after m3 has begun. Rows made in an earlier batch must therefore still change when a later
    // one arrives.
    Events ev;
    ev.add(userMessage("u1"))
        .add(assistant("m1", "Let me look.", true))
        .add(started("A", "Read"))
        .add(inputDelta("A"))
        .add(completed("A", "Read", JSONValue::object({{"file_path", "/wt/a"}})))
        .add(started("B", "Bash"))
        .add(completed("B", "Bash"))
        .add(result("B"))
        .add(turnCompleted())
        .add(userMessage("u2"))
        .add(assistant("m2", "Still reading", true))
        .add(usage())
        .add(assistant("m3", "More", false))
        .add(result("A", "late"))
        .add(assistant("m2", " the file.", true))
        .add(turnCompleted())
        .add(runFinished())
        .add(userMessage("u3"))
        .add(assistant("m4", "Done.", false))
        .add(turnCompleted())
        .add(userMessage("u4"))
        .add(started("C", "Read"))
        .add(turnCompleted())
        .add(userMessage("u5"))
        .add(assistant("m5", "Next.", false))
        .add(usage())
        .add(usage())
        .add(result("C", "very late"))
        .add(assistant("m6", "Ok.", false))
        .add(turnCompleted());
    return ev.shared();
}

List subagents() {
    // T2 runs inside T, and s1 goes on after T2 has ended, so chunks of one message are separated
    // by events of a deeper scope. In the second turn an agent and a plain call are open side by
    // side.
    Events ev;
    ev.add(userMessage("u1"))
        .add(started("T", "Task", JSONValue::object({{"prompt", "look"}})))
        .add(assistant("s1", "Sub ", true, "T"))
        .add(thinking("st1", "hmm", false, "T"))
        .add(started("N1", "Read", JSONObject{}, "T"))
        .add(completed("N1", "Read", JSONObject{}, "T"))
        .add(result("N1"))
        .add(fileChange("x.cpp", "N1"))
        .add(started("T2", "Agent", JSONObject{}, "T"))
        .add(assistant("s2", "deeper", false, "T2"))
        .add(result("T2"))
        .add(assistant("s1", "work", true, "T"))
        .add(note("child note", "N1"))
        .add(result("T", "done"))
        .add(assistant("m1", "All good.", false))
        .add(turnCompleted())
        .add(userMessage("u2"))
        .add(started("A", "Agent"))
        .add(started("R", "Read"))
        .add(result("R"))
        .add(assistant("sa", "from agent", false, "A"))
        .add(result("A"))
        .add(usage())
        .add(assistant("m2", "Two.", false))
        .add(turnCompleted())
        .add(userMessage("u3"))
        .add(assistant("m3", "Three.", false))
        .add(turnCompleted());
    return ev.shared();
}

List thinkingAndTokens() {
    // The totals 10, 20, 5 include a fall, so a count cannot be assumed to rise. The list ends in
    // six reports with no finished turn after them: more than the four newest events that stay
    // open anyway, so a cut could land inside the count if nothing held it back.
    Events ev;
    ev.add(userMessage("u1"))
        .add(thinking("t1", "Consider", true))
        .add(thinking("t1", " more", true))
        .add(thinkingTokens(100))
        .add(thinkingTokens(250))
        .add(thinking("t1", "Considered.", false))
        .add(thinkingTokens(300))
        .add(assistant("m1", "Answer", false))
        .add(thinking("t2", "\n", false))
        .add(thinkingTokens(50))
        .add(usage())
        .add(assistant("m2", "Again", false))
        .add(turnCompleted())
        .add(userMessage("u2"))
        .add(thinkingTokens(10))
        .add(thinkingTokens(20))
        .add(thinkingTokens(5))
        .add(thinking("t3", "x", true))
        .add(thinking("t3", "y", true))
        .add(turnCompleted())
        .add(userMessage("u3"))
        .add(started("A", "Read"))
        .add(thinking("t4", " ", true)) // blank: does not end the run of calls
        .add(started("B", "Read"))
        .add(result("A"))
        .add(result("B"))
        .add(thinking("t5", "after", false))
        .add(started("C", "Read"))
        .add(result("C"))
        .add(turnCompleted())
        .add(userMessage("u4"))
        .add(started("D", "Read"))
        .add(result("D"))
        .add(thinking("t6", " \n", false)) // blank and finished: still no end of the run
        .add(started("E", "Read"))
        .add(result("E"))
        .add(turnCompleted())
        .add(userMessage("u5"))
        .add(assistant("m3", "Grouped.", false))
        .add(turnCompleted())
        .add(userMessage("u6"))
        .add(thinkingTokens(1))
        .add(thinkingTokens(2))
        .add(thinkingTokens(3))
        .add(thinkingTokens(4))
        .add(thinkingTokens(5))
        .add(thinkingTokens(6));
    return ev.shared();
}

List toolGroups() {
    Events ev;
    ev.add(userMessage("u1"));
    for (int i = 0; i < 10; ++i) {
        auto id = "c" + std::to_string(i);
        ev.add(started(id, "Read")).add(completed(id, "Read")).add(result(id));
        // Puts a usage event after calls 1, 4 and 7, inside the run of ten, to check that it is
        // handled alike however the run is split into batches.
        if (i % 3 == 1) ev.add(usage());
    }
    ev.add(userMessage("u2"))
        .add(assistant("m1", "Read them.", false))
        .add(started("T", "Task"))
        .add(result("T"))
        .add(started("d1", "Read"))
        .add(result("d1"))
        .add(started("d2", "mcp__morvane__morvane_subagent"))
        .add(result("d2"))
        .add(fileChange("loose.cpp", std::nullopt))
        .add(started("d3", "Grep"))
        .add(result("d3"))
        .add(turnCompleted())
        .add(userMessage("u3"))
        .add(started("v", "mcp__morvane__mac_vm_control"))
        .add(result("v"))
        .add(usage())
        .add(narratingNote())
        .add(started("w", "Read"))
        .add(result("w"))
        .add(runFinished())
        .add(userMessage("u4"))
        .add(assistant("m2", "ok", false))
        .add(turnCompleted());
    return ev.shared();
}

List lockNotes() {
    using S = NoteLock::State;
    // The edits name absolute paths below /wt, while most notes name paths relative to it; one
    // names the directory src, one an absolute path and one a file that was never edited. Which
    // edit a note belongs to thus depends on the root. The releases come turns after the edits
    // they concern.
    Events ev;
    ev.add(userMessage("u1"))
        .add(edit("E1", "/wt/src/a.cpp"))
        .add(result("E1"))
        .add(lockNote(S::acquired, {"src/a.cpp"}))
        .add(turnCompleted())
        .add(userMessage("u2"))
        .add(assistant("m1", "Edited.", false))
        .add(turnCompleted())
        .add(userMessage("u3"))
        .add(lockNote(S::released, {"src/a.cpp"}))
        .add(lockNote(S::waiting, {"src/unknown.cpp"}))
        .add(edit("E2", "/wt/src/b.cpp", "Write"))
        .add(result("E2"))
        .add(lockNote(S::waiting, {"src/b.cpp", "src/a.cpp"}))
        .add(turnCompleted())
        .add(userMessage("u4"))
        .add(assistant("m2", "Both.", false))
        .add(usage())
        .add(lockNote(S::acquired, {"src"}))
        .add(turnCompleted())
        .add(userMessage("u5"))
        .add(assistant("m3", "More.", false))
        .add(turnCompleted())
        .add(userMessage("u6"))
        .add(lockNote(S::released, {"src/a.cpp"}))
        .add(lockNote(S::released, {"/wt/src/b.cpp"}))
        .add(assistant("m4", "Released.", false))
        .add(turnCompleted());
    return ev.shared();
}

List miscellany() {
    // The message id u occurs three times, the last time after turns with ids of their own, so a
    // late event can reach back to a message that is already sealed. One file change names a
    // parent that does not exist, and m2 is empty.
    Events ev;
    ev.add(kind::SessionStarted{SessionStarted{"b1", "model", "/wt", {}}})
        .add(userText("first")) // the helper's shared message id "u"
        .add(assistant("m1", "Hi", false))
        .add(error())
        .add(raw(JSONValue::object({{"type", "other"}})))
        .add(turnCompleted())
        .add(userText("second"))
        .add(assistant("m2", "", false))
        .add(note("plain note"))
        .add(fileChange("f.cpp", std::string("nowhere")))
        .add(turnCompleted())
        .add(userMessage("u3"))
        .add(assistant("m3", "Three", false))
        .add(turnCompleted())
        .add(userMessage("u4"))
        .add(assistant("m4", "Four", false))
        .add(turnCompleted())
        .add(userText("third"))
        .add(assistant("m5", "Five", false))
        .add(turnCompleted());
    return ev.shared();
}

// Random turns built from the same pieces, with results and lock notes arriving turns later.
List randomTranscript(unsigned seed, int turns) {
    using S = NoteLock::State;
    // The fixed seed makes a failing transcript repeatable. The engine's numbers are set by the
    // standard, but the distributions are not, so another standard library may build other
    // transcripts from the same seed.
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
    // Gives 0 to n - 1 and needs n to be at least 1.
    auto pick = [&](int n) { return std::uniform_int_distribution<>(0, n - 1)(rng); };
    Events ev;
    int next = 0;
    // One counter serves all prefixes, so no number is used twice within a transcript.
    auto fresh = [&](const char* prefix) { return prefix + std::to_string(next++); };
    std::vector<std::string> awaitingResult;
    // Starts with one path, so that a lock note drawn before the first edit has something to pick
    // from.
    std::vector<std::string> editedPaths{"src/none.cpp"};

    // About one call in four gets no result here and waits in the list. Some of those are answered
    // turns later, and others stay open to the end of the transcript.
    auto finishCall = [&](const std::string& id) {
        if (chance(0.25))
            awaitingResult.push_back(id);
        else
            ev.add(result(id));
    };
    auto toolCall = [&](std::optional<std::string> parent) {
        auto id = fresh("c");
        const char* names[] = {"Read", "Edit", "Bash", "Write"};
        std::string name = names[pick(4)];
        JSONValue input = JSONObject{};
        if (name == "Edit" || name == "Write") {
            auto path = "src/f" + std::to_string(pick(5)) + ".cpp";
            // Remembered so that later lock notes can name a file that was really edited. The note
            // uses the relative form, the call the one below /wt.
            editedPaths.push_back(path);
            input = JSONValue::object({{"file_path", "/wt/" + path}});
        }
        // One call in five is completed without ever having been started. When a start is sent its
        // input is empty, so the path becomes known only with the completion.
        if (chance(0.8)) ev.add(started(id, name, JSONObject{}, parent));
        if (chance(0.4)) ev.add(inputDelta(id));
        ev.add(completed(id, name, input, parent));
        if (chance(0.2)) ev.add(fileChange("x", id));
        finishCall(id);
    };

    for (int turn = 0; turn < turns; ++turn) {
        // Some messages reuse the shared id u, which ties the new turn to earlier ones.
        ev.add(chance(0.15) ? userText("again") : userMessage(fresh("u")));
        int blocks = 2 + pick(5);
        for (int b = 0; b < blocks; ++b) {
            switch (pick(9)) {
            case 0: {
                auto id = fresh("t");
                // One to three chunks, some of them blank, and only half of the blocks get a
                // finished version, which may itself be empty.
                int chunks = 1 + pick(3);
                for (int i = 0; i < chunks; ++i)
                    ev.add(thinking(id, chance(0.3) ? " \n" : "thought ", true));
                if (chance(0.5)) ev.add(thinking(id, chance(0.2) ? "" : "thought.", false));
                break;
            }
            case 1: {
                int reports = 1 + pick(4);
                std::int64_t total = 10;
                for (int i = 0; i < reports; ++i) {
                    // Usually grows by 40, but is sometimes halved: 10 becomes 50, and a fall then
                    // gives 25.
                    total = chance(0.15) ? total / 2 : total + 40;
                    ev.add(thinkingTokens(total), std::nullopt,
                           chance(0.5) ? std::optional<std::string>("system/thinking_tokens") : std::nullopt);
                    // A finished thinking block in the middle of the reports.
                    if (chance(0.2)) ev.add(thinking(fresh("t"), "mid-count", false));
                }
                break;
            }
            case 2: {
                auto id = fresh("m");
                int chunks = 1 + pick(3);
                for (int i = 0; i < chunks; ++i)
                    ev.add(assistant(id, "words ", true));
                // In two cases out of five the message never gets its final form and is left with
                // its chunks.
                if (chance(0.6)) ev.add(assistant(id, "words words.", false));
                break;
            }
            case 3: {
                int calls = 1 + pick(4);
                for (int i = 0; i < calls; ++i) {
                    toolCall(std::nullopt);
                    // Usage events between the calls, so that runs are not made of calls alone.
                    if (chance(0.3)) ev.add(usage());
                }
                break;
            }
            case 4: {
                auto task = fresh("task");
                ev.add(started(task, chance(0.5) ? "Task" : "Agent"));
                ev.add(assistant(fresh("s"), "sub", false, task));
                toolCall(task);
                // Adds a second level of sub-agent. Its own result follows at once, while a call
                // made inside it and the outer task may both stay open.
                if (chance(0.4)) {
                    auto inner = fresh("task");
                    ev.add(started(inner, "Task", JSONObject{}, task));
                    ev.add(thinking(fresh("st"), "inner", false, inner));
                    toolCall(inner);
                    ev.add(result(inner));
                }
                finishCall(task);
                break;
            }
            case 5: {
                std::vector<std::string> paths{editedPaths[std::size_t(pick(int(editedPaths.size())))]};
                // Adds either the directory that holds the edited files or a path that matches
                // none of them.
                if (chance(0.3)) paths.push_back(chance(0.5) ? "src" : "elsewhere/x");
                S states[] = {S::waiting, S::acquired, S::released};
                ev.add(lockNote(states[pick(3)], paths));
                break;
            }
            case 6:
                // Answers the newest waiting calls first and stops at random, so the oldest ones
                // tend to wait longest.
                while (!awaitingResult.empty() && chance(0.7)) {
                    ev.add(result(awaitingResult.back(), "late"));
                    awaitingResult.pop_back();
                }
                break;
            case 7: {
                switch (pick(5)) {
                case 0:
                    ev.add(fileChange("loose.cpp", std::nullopt));
                    break;
                case 1:
                    ev.add(note("note"));
                    break;
                case 2:
                    ev.add(error());
                    break;
                case 3:
                    ev.add(raw(JSONValue::object({{"type", "x"}})));
                    break;
                default: {
                    auto id = fresh("vm");
                    ev.add(started(id, "mcp__morvane__linux_vm_control")).add(result(id));
                    // Half of the time a usage event comes between the machine call and the note
                    // after it.
                    if (chance(0.5)) ev.add(usage());
                    ev.add(narratingNote());
                }
                }
                break;
            }
            default:
                ev.add(usage());
            }
        }
        // One turn in five has no end marker, so the next user message follows unfinished work.
        if (chance(0.8)) ev.add(turnCompleted());
        if (chance(0.25)) ev.add(runFinished());
    }
    return ev.shared();
}

struct Transcript {
    std::string name;
    List events;
};

std::vector<Transcript> transcripts() {
    std::vector<Transcript> all{{"late results", lateResults()},   {"sub-agents", subagents()},
                                {"thinking", thinkingAndTokens()}, {"tool groups", toolGroups()},
                                {"lock notes", lockNotes()},       {"miscellany", miscellany()}};
    // The seed is part of the name, so the trace of a failure says which transcript to build
    // again.
    for (unsigned seed = 1; seed <= 12; ++seed)
        all.push_back({"random " + std::to_string(seed), randomTranscript(seed, 10)});
    return all;
}

const Root wt = std::string("/wt");

TEST(IncrementalTranscriptProjection, GrowingOneEventAtATimeMatchesTheFullProjection) {
    for (auto& t : transcripts()) {
        SCOPED_TRACE(t.name);
        std::span<const SharedAgentEvent> all(t.events);
        Incremental inc;
        // Starts at 0 and includes the full size, so the empty list and the complete one are both
        // checked.
        for (std::size_t n = 0; n <= all.size(); ++n) {
            auto prefix = all.first(n);
            // Stops at the first mismatch, since the same object is carried along and later
            // comparisons would only repeat the failure.
            ASSERT_TRUE(sameAsFull(inc.update(prefix, view(wt)), prefix, wt));
        }
    }
}

TEST(IncrementalTranscriptProjection, EverySplitPointMatchesTheFullProjection) {
    for (auto& t : transcripts()) {
        SCOPED_TRACE(t.name);
        std::span<const SharedAgentEvent> all(t.events);
        for (std::size_t k = 0; k <= all.size(); ++k) {
            SCOPED_TRACE("split at " + std::to_string(k));
            // A new object for each split, so the state before the second update comes from the
            // first k events alone. At k = 0 it comes from an empty list, and at the full size the
            // second call repeats the first.
            Incremental inc;
            ASSERT_TRUE(sameAsFull(inc.update(all.first(k), view(wt)), all.first(k), wt));
            ASSERT_TRUE(sameAsFull(inc.update(all, view(wt)), all, wt));
        }
    }
}

TEST(IncrementalTranscriptProjection, RandomBatchesMatchTheFullProjection) {
    std::mt19937 rng(20240611);
    for (auto& t : transcripts()) {
        SCOPED_TRACE(t.name);
        std::span<const SharedAgentEvent> all(t.events);
        for (int pass = 0; pass < 5; ++pass) {
            // The last of the five passes runs without a root.
            Root root = pass == 4 ? Root() : wt;
            Incremental inc;
            std::size_t n = 0;
            while (n < all.size()) {
                // Adds 1 to 9 events at a time, and the minimum keeps the last batch within the
                // list.
                n = std::min(all.size(), n + std::uniform_int_distribution<std::size_t>(1, 9)(rng));
                ASSERT_TRUE(sameAsFull(inc.update(all.first(n), view(root)), all.first(n), root));
            }
        }
    }
}

// The list may shrink or change at its start: a revert cuts it back and the writer numbers the
// new events on from there, and a list may start at a later event.
TEST(IncrementalTranscriptProjection, RevertsAndReplacedStartsMatchTheFullProjection) {
    for (auto& t : transcripts()) {
        SCOPED_TRACE(t.name);
        auto& all = t.events;
        for (std::size_t cut = 0; cut < all.size(); cut += 3) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            Incremental inc;
            ASSERT_TRUE(sameAsFull(inc.update(all, view(wt)), all, wt));

            // Cut back, then grow again with renumbered events: the first new one may take the
            // place of a sealed event.
            List reverted(all.begin(), all.begin() + std::ptrdiff_t(cut));
            // The object has already sealed rows of the longer list, so a cut below them must drop
            // rows that no longer have events.
            ASSERT_TRUE(sameAsFull(inc.update(reverted, view(wt)), reverted, wt));
            // Continues after the last event that was kept, or at 1 when nothing was.
            std::uint64_t seq = cut == 0 ? 1 : all[cut - 1]->seq + 1;
            for (std::size_t i = cut; i < all.size(); ++i) {
                auto e = *all[i];
                e.seq = seq++;
                // Leaves gaps while the numbers still rise. After a cut at 3 with the last number
                // 3, index 3 gets 4, index 4 gets 5 + 5 = 10 and index 5 gets 11.
                if (i % 2 == 0) e.seq += 5;
                seq = e.seq + 1;
                reverted.push_back(shared(std::move(e)));
                ASSERT_TRUE(sameAsFull(inc.update(reverted, view(wt)), reverted, wt));
            }

            List later(all.begin() + std::ptrdiff_t(cut), all.end());
            // The list now begins with another event than the one the object has seen first,
            // except at cut 0, where the original list comes back.
            ASSERT_TRUE(sameAsFull(inc.update(later, view(wt)), later, wt));
        }
    }
}

TEST(IncrementalTranscriptProjection, ChangingTheRootMatchesTheFullProjectionWithTheNewRoot) {
    const Root roots[] = {wt, Root(), std::string("/other"), std::string("/wt/src"), wt};
    for (auto& t : transcripts()) {
        SCOPED_TRACE(t.name);
        std::span<const SharedAgentEvent> all(t.events);
        Incremental inc;
        for (std::size_t n = 0; n <= all.size(); ++n) {
            // Switches root after seven updates: 0 to 6 use /wt, 7 to 13 none, and so on. The
            // first and last entries are equal, so 28 to 41 keep the same root for fourteen
            // updates in a row.
            auto& root = roots[(n / 7) % std::size(roots)];
            ASSERT_TRUE(sameAsFull(inc.update(all.first(n), view(root)), all.first(n), root));
        }
    }
}

TEST(IncrementalTranscriptProjection, SeqsThatDoNotRiseMatchTheFullProjection) {
    for (auto& t : transcripts()) {
        SCOPED_TRACE(t.name);
        List events;
        Incremental inc;
        for (std::size_t i = 0; i < t.events.size(); ++i) {
            auto e = *t.events[i];
            // Index 10 takes the number of index 7, so the sequence falls back by three places and
            // rises again with the next event.
            if (i % 11 == 10) e.seq = t.events[i - 3]->seq; // repeats an earlier number
            events.push_back(shared(std::move(e)));
            ASSERT_TRUE(sameAsFull(inc.update(events, view(wt)), events, wt));
        }
    }
}

TEST(IncrementalTranscriptProjection, MissingEventsAreSkippedAsInTheFullProjection) {
    auto all = lateResults();
    all.insert(all.begin() + 3, nullptr);
    all.insert(all.begin() + 20, nullptr);
    // The nulls end up at 0, 4 and 21, since each insertion in front moves the others. With the
    // first one the list opens with an entry that has no number to read, and the prefix of length
    // 1 holds nothing else.
    all.insert(all.begin(), nullptr);
    std::span<const SharedAgentEvent> span(all);
    Incremental inc;
    for (std::size_t n = 0; n <= span.size(); ++n)
        ASSERT_TRUE(sameAsFull(inc.update(span.first(n), view(wt)), span.first(n), wt));
}

// Finished turns of unique messages: [u1 m1 tc] [u2 m2 tc] ... Every message is closed by the
// next one, so the prefix is sealed up to a clean cut before the newest four events.
List finishedTurns(int turns) {
    Events ev;
    for (int i = 1; i <= turns; ++i)
        ev.add(userMessage("u" + std::to_string(i)))
            .add(assistant("m" + std::to_string(i), "reply", false))
            .add(turnCompleted());
    return ev.shared();
}

// Which of the given events' rows come from the earlier projection, after the whole list was
// fed in batches of `batch` and then handed over again in new holders with one more event.
std::vector<bool> keptRows(const List& events, std::size_t batch, std::vector<std::size_t> probes) {
    Incremental inc;
    std::span<const SharedAgentEvent> all(events);
    // Stops before the full size, which the next call feeds. A batch as large as the list skips
    // the loop and hands it over in one step.
    for (std::size_t n = batch; n < all.size(); n += batch)
        inc.update(all.first(n), "/wt");
    inc.update(all, "/wt");
    auto again = freshCopies(events);
    auto extra = *events.back();
    // The added event changes the count and the last number. Without it the call would return the
    // stored result and show nothing about what was sealed.
    extra.seq += 1;
    again.push_back(shared(extra));
    auto& result = inc.update(again, "/wt");
    EXPECT_TRUE(sameAsFull(result, again, wt));
    std::vector<bool> kept;
    for (auto p : probes)
        kept.push_back(holdsEvent(result, events[p]));
    return kept;
}

TEST(IncrementalTranscriptProjection, SealsUpToACleanCutBeforeTheNewestFour) {
    // 3 turns: u1 m1 tc u2 m2 tc u3 m3 tc. The newest four (tc u3 m3 tc, from index 5) stay
    // open; the cut falls after m2 (index 4). The user-text and turn-completed rows show
    // which events were sealed.
    auto events = finishedTurns(3);
    // The watermark must not depend on how the events arrived, one at a time or all nine at once.
    for (std::size_t batch : {1, 2, 4, 9}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        EXPECT_EQ(keptRows(events, batch, {0, 2, 3, 5, 6, 8}),
                  (std::vector<bool>{true, true, true, false, false, false}));
    }
}

TEST(IncrementalTranscriptProjection, FourEventsOrFewerAreNeverSealed) {
    auto events = finishedTurns(2);
    // With four events the newest four are the whole list, so there is nothing before them to
    // seal.
    events.resize(4); // u1 m1 tc u2
    EXPECT_EQ(keptRows(events, 1, {0, 2, 3}), (std::vector<bool>{false, false, false}));
}

TEST(IncrementalTranscriptProjection, UnfinishedWorkHoldsTheWatermark) {
    // Each list ends in something that may still grow; the probed rows before it are sealed,
    // those from its first event on are not.
    struct Case {
        // Fed one event at a time through keptRows. The probes are positions in the list, and kept
        // says for each whether its row must survive.
        std::string name;
        Events events;
        std::vector<std::size_t> probes;
        std::vector<bool> kept;
    };
    std::vector<Case> cases;
    {
        // A message begun after the last boundary may get more chunks: the cut stays before it,
        // after u2 (index 3), though the usage rows after it are clean.
        Events ev;
        ev.add(userMessage("u1"))
            .add(assistant("m1", "a", false))
            .add(turnCompleted())
            .add(userMessage("u2"));
        // Index 4 of 13 events. The newest four begin at 9, so the usage rows at 5 and 8 are open
        // only because of this message.
        ev.add(assistant("m2", "b", true));
        for (int i = 0; i < 8; ++i)
            ev.add(usage());
        cases.push_back({"open message", ev, {3, 5, 8}, {true, false, false}});
    }
    {
        // Once another message has begun in the same scope, m2 no longer holds the cut; the
        // newer m3 (index 6) does.
        Events ev;
        ev.add(userMessage("u1"))
            .add(assistant("m1", "a", false))
            .add(turnCompleted())
            .add(userMessage("u2"));
        // m2 is at 4, the usage row at 5 and m3 at 6, of 14 events. The row at 5 may be sealed
        // now, while 7 is held by m3 although the newest four begin only at 10.
        ev.add(assistant("m2", "b", true)).add(usage()).add(assistant("m3", "d", true));
        for (int i = 0; i < 7; ++i)
            ev.add(usage());
        cases.push_back({"closed by the next message", ev, {5, 7}, {true, false}});
    }
    {
        // A call without result after the last boundary holds the cut before it (index 6), though
        // the note after it would make a clean cut.
        Events ev;
        ev.add(userMessage("u1")).add(assistant("m1", "a", false)).add(turnCompleted());
        ev.add(userMessage("u2")).add(assistant("m2", "b", false)).add(turnCompleted());
        // The call is at 6 and the note at 7, of 13 events. The newest four begin at 9, so 7 and 8
        // show that the call alone holds them.
        ev.add(started("A", "Bash")).add(note("n"));
        for (int i = 0; i < 5; ++i)
            ev.add(usage());
        cases.push_back({"call without result", ev, {5, 7, 8}, {true, false, false}});
    }
    {
        // An open thinking-token count: the cut stays before its first report (index 5); a cut
        // inside it would split the count, which the comparison with the full projection shows.
        Events ev;
        ev.add(userMessage("u1"))
            .add(assistant("m1", "a", false))
            .add(userMessage("u2"))
            .add(assistant("m2", "b", false));
        ev.add(turnCompleted());
        // Reports at 5 to 10 of 11 events. The newest four begin at 7, in the middle of the count,
        // so the age of the events alone would allow a cut there.
        for (int i = 1; i <= 6; ++i)
            ev.add(thinkingTokens(i * 10));
        cases.push_back({"open thinking-token count", ev, {0, 2, 4}, {true, true, true}});
    }
    {
        // Ten calls in a row, then a user message and the start of the reply: the cut falls right
        // after the user message (index 21), never inside the run.
        Events ev;
        ev.add(userMessage("u1"));
        for (int i = 0; i < 10; ++i)
            ev.add(started("c" + std::to_string(i), "Read")).add(result("c" + std::to_string(i)));
        // The message is at 22 of 26 events, where the newest four begin, so the cut can come
        // right before it.
        ev.add(userMessage("u2")).add(assistant("m", "a", true)).add(usage()).add(usage()).add(usage());
        cases.push_back({"run of calls", ev, {0, 21, 23}, {true, true, false}});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keptRows(c.events.shared(), 1, c.probes), c.kept);
    }
}

TEST(IncrementalTranscriptProjection, AToolRunIsNeverSplit) {
    Events ev;
    ev.add(userMessage("u1"));
    for (int i = 0; i < 10; ++i)
        ev.add(started("c" + std::to_string(i), "Read")).add(result("c" + std::to_string(i)));
    ev.add(userMessage("u2")).add(assistant("m", "a", true)).add(usage()).add(usage()).add(usage());
    auto events = ev.shared();
    std::span<const SharedAgentEvent> all(events);
    Incremental inc;
    // Feeding one event at a time gives the run twenty chances to be cut between two of its
    // events.
    for (std::size_t n = 1; n <= all.size(); ++n)
        inc.update(all.first(n), "/wt");
    auto& result = inc.update(all, "/wt");
    // The seven rows are u1, the group, u2, the reply and three usage rows. A split run would give
    // more.
    ASSERT_EQ(result.items.size(), 7u);
    auto* group = result.items[1].as<Item::ToolGroup>();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->calls.size(), 10u);
}

TEST(IncrementalTranscriptProjection, SameKeyReturnsThePreviousResultWithoutProjecting) {
    auto events = finishedTurns(2);
    Incremental inc;
    auto first = inc.update(events, "/wt"); // a copy, to compare with later results

    // Same count, first and last seq and root: whatever changed inside is not looked at.
    auto changed = events;
    auto e = *changed[4];
    e.kind = assistant("m2", "rewritten", false); // in the tail, which any projection would read
    // Index 4 of 6 belongs to the newest four, so it is not sealed, and only the unchanged key can
    // keep the old text in the result.
    changed[4] = shared(e);
    auto& again = inc.update(changed, "/wt");
    EXPECT_EQ(again.items, first.items);
    // Makes sure that the rewrite would show in a full projection; otherwise the check before it
    // would prove nothing.
    EXPECT_NE(TranscriptProjection::items(changed, "/wt").items, first.items);

    // Any part of the key changing projects again.
    EXPECT_TRUE(sameAsFull(inc.update(changed, std::nullopt), changed, std::nullopt));
    // The previous call used another root, so this key no longer matches the stored one and the
    // rewritten text finally appears.
    EXPECT_TRUE(sameAsFull(inc.update(changed, "/wt"), changed, wt));

    // An empty list has its own key, count 0 and seqs 0, with the root.
    List none;
    auto& empty = inc.update(none, "/wt");
    EXPECT_TRUE(empty.items.empty());
    EXPECT_TRUE(empty.lockLines.empty());
    // Only the root differs from the call before, which is enough for a new key even with no
    // events.
    EXPECT_TRUE(inc.update(none, std::nullopt).items.empty());
    EXPECT_TRUE(sameAsFull(inc.update(events, "/wt"), events, wt));
}

// A change that the sealed prefix cannot absorb makes the whole list projected again: every row,
// sealed ones included, then comes from the new holders.
TEST(IncrementalTranscriptProjection, InconsistentChangesProjectFromTheStart) {
    auto events = finishedTurns(4); // sealed after this: at least u1 m1 tc u2
    struct Case {
        std::string name;
        // Gets the copies, not the original events, so a row that keeps an old pointer can be told
        // from a projected one.
        std::function<List(const List&)> change; // of fresh copies
        Root root;
    };
    const Case cases[] = {
        {"another root", [](const List& l) { return l; }, std::string("/elsewhere")},
        {"no root", [](const List& l) { return l; }, std::nullopt},
        {"cut back below the sealed events", [](const List& l) { return List(l.begin(), l.begin() + 3); },
         wt},
        {"starts at another seq",
         [](const List& l) {
             List out;
             for (auto& e : l) {
                 // Moves all numbers by the same amount, so the order and the gaps stay as they
                 // were and the first number is what gives the change away.
                 auto copy = *e;
                 copy.seq += 100;
                 out.push_back(shared(copy));
             }
             return out;
         },
         wt},
        {"last sealed event renumbered",
         [](const List& l) {
             // u1 m1 tc u2 m2 tc u3 m3 tc u4 m4 tc: the cut falls after m3 (index 7).
             List out = l;
             auto copy = *l[7];
             // The first event keeps its number, so only a look at the end of the sealed prefix
             // can notice this. If index 7 had number 8 it becomes 85, and the four events after
             // it get 93 to 96, so the list still rises.
             copy.seq = l[7]->seq * 10 + 5;
             out[7] = shared(copy);
             for (std::size_t i = 8; i < out.size(); ++i) {
                 auto later = *l[i];
                 later.seq = copy.seq + i;
                 out[i] = shared(later);
             }
             return out;
         },
         wt},
        {"a chunk for a sealed message",
         [](const List& l) {
             auto out = l;
             auto e = *l[1];
             // The prefix is unchanged and the new event has a proper next number. Only its
             // message id leads back into the sealed rows.
             e.seq = l.back()->seq + 1;
             e.kind = assistant("m1", "rewritten", false); // a message sealed long ago
             out.push_back(shared(e));
             return out;
         },
         wt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Incremental inc;
        std::span<const SharedAgentEvent> all(events);
        for (std::size_t n = 1; n <= all.size(); ++n)
            inc.update(all.first(n), "/wt");
        auto changed = c.change(freshCopies(events));
        auto& result = inc.update(changed, view(c.root));
        EXPECT_TRUE(sameAsFull(result, changed, c.root));
        // The user message in front is sealed in the original run, so finding its new pointer
        // shows that the sealed prefix was given up.
        EXPECT_TRUE(holdsEvent(result, changed[0])) << "the first row was not projected again";
    }
}

TEST(IncrementalTranscriptProjection, ALateResultForASealedCallProjectsTheCardWithIt) {
    Events ev;
    // The turn ends without a result for A. Unlike a call after the last boundary, this one does
    // not hold the cut, so the later turns can seal it.
    ev.add(userMessage("u1")).add(started("A", "Bash")).add(turnCompleted());
    for (int i = 2; i <= 4; ++i)
        ev.add(userMessage("u" + std::to_string(i)))
            .add(assistant("m" + std::to_string(i), "x", false))
            .add(turnCompleted());
    ev.add(result("A", "finally"));
    auto events = ev.shared();
    std::span<const SharedAgentEvent> all(events);
    Incremental inc;
    // Leaves out the last event, so the result arrives alone, after three further turns.
    for (std::size_t n = 1; n < all.size(); ++n)
        inc.update(all.first(n), "/wt");
    auto& result = inc.update(all, "/wt");
    ASSERT_TRUE(sameAsFull(result, all, wt));
    // The card keeps its place right after u1; the late result must be attached to it and not only
    // show up at the end.
    auto* tool = result.items[1].as<Item::Tool>();
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->result, nullptr);
    EXPECT_EQ(tool->result->content, JSONValue("finally"));
}

TEST(IncrementalTranscriptProjection, SeqsThatDoNotRiseSealNothing) {
    Events ev;
    for (int i = 1; i <= 4; ++i)
        ev.add(userMessage("u" + std::to_string(i)))
            .add(assistant("m" + std::to_string(i), "x", false))
            .add(turnCompleted());
    auto events = ev.shared();
    auto repeated = *events[10];
    // Index 10 of 12, among the newest four, so the events before it still rise on their own.
    repeated.seq = events[9]->seq; // the tail repeats a number
    events[10] = shared(repeated);
    Incremental inc;
    std::span<const SharedAgentEvent> all(events);
    for (std::size_t n = 1; n <= all.size(); ++n)
        inc.update(all.first(n), "/wt");
    auto again = freshCopies(events);
    auto extra = *events.back();
    extra.seq += 1;
    again.push_back(shared(extra));
    auto& result = inc.update(again, "/wt");
    EXPECT_TRUE(sameAsFull(result, again, wt));
    // While the list was growing, and before the repeated number came, its start could be sealed.
    // The new pointer in the first row shows that such a prefix is not used any more either.
    EXPECT_TRUE(holdsEvent(result, again[0]));
}

} // namespace
} // namespace morvane

namespace morvane {
namespace {

// A reader that keeps something made from the rows redoes only what followed the sealed ones,
// so those must stay as they were until the projection says it started over.
TEST(IncrementalTranscriptProjection, SealedRowsStayPutUntilAStartOverIsCounted) {
    for (auto& t : transcripts()) {
        SCOPED_TRACE(t.name);
        std::span<const SharedAgentEvent> all(t.events);
        Incremental inc;
        // Holds copies of the rows, because the result behind the reference changes with the next
        // update.
        std::vector<Item> sealed;
        std::uint64_t startOvers = 0;
        for (std::size_t n = 0; n <= all.size(); ++n) {
            const auto& result = inc.update(all.first(n), view(wt));
            // A sealed count beyond the rows would make the copy below run past their end.
            ASSERT_LE(inc.sealedItemCount(), result.items.size());
            // A late event for a sealed row starts over, and says so.
            if (inc.startOverCount() == startOvers)
                ASSERT_TRUE(std::equal(sealed.begin(), sealed.end(), result.items.begin())) << "after " << n;
            // Taken after the comparison, so the next round compares with the count that belongs
            // to the rows saved here.
            startOvers = inc.startOverCount();
            sealed.assign(result.items.begin(), result.items.begin() + std::ptrdiff_t(inc.sealedItemCount()));
        }
        // The full list has just been projected with /wt, so the root is the only part that
        // changes, and it must count as exactly one start over.
        inc.update(all, view(Root("/elsewhere")));
        EXPECT_EQ(inc.startOverCount(), startOvers + 1) << "another root";
        // Read after the change of root, since that projection may have sealed rows again.
        const bool anySealed = inc.sealedItemCount() > 0;
        inc.update(all.first(0), view(Root("/elsewhere")));
        // Measured from before the change of root: 1 for that change, and 1 more for the cut to an
        // empty list if there were sealed rows to lose. With none sealed, the cut takes nothing
        // back that a reader could have kept, and is not counted.
        EXPECT_EQ(inc.startOverCount(), startOvers + (anySealed ? 2 : 1))
            << "cut back before the sealed rows";
    }
}

} // namespace
} // namespace morvane
