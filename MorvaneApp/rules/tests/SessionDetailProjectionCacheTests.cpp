/*
 * Checks a cache of transcript rows against rows worked out afresh by projecting the whole event
 * list and filtering it. A builder numbers events into chats, a seeded generator mixes the kinds
 * of row the filters care about, and the tests hand growing, cut or swapped spans of events to a
 * cache under a token. The token carries the chat, version, worktree and two filters, so a test
 * moves the part it is about and compares the rows. The cache's counters of computations and full
 * filterings show how an answer was reached, which correct rows alone would not tell.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../../bench/TranscriptBenchCorpus.h"
#include "MorvaneAppRules/SessionDetailProjectionCache.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Session/TranscriptProjection.h"

namespace morvane {
namespace {

using SessionDetail::ProjectionCache;
using SessionDetail::ProjectionToken;
using Events = std::vector<SharedAgentEvent>;

// A chat's events in the order its writer numbers them.
class Chat {
public:
    explicit Chat(std::string id = "chat-1") : id_(std::move(id)) {}

    // Every other builder method ends up here, so numbering stays gapless whatever the mix.
    // Growing the chat may move the vector's storage, so a span taken from `events()` must not be
    // used after another `add`.
    Chat& add(AgentEvent::Kind kind) {
        AgentEvent e;
        e.sessionID = SessionID(id_);
        // Incremented before use, so the first event is number 1. Row IDs such as "seq-8" in the
        // filter test count on this.
        e.seq = ++seq_;
        e.at = Date::fromReferenceSeconds(760000000 + double(seq_));
        e.kind = std::move(kind);
        events_.push_back(std::make_shared<const AgentEvent>(std::move(e)));
        return *this;
    }
    // The benchmarks' turns: thinking, text, reads and edits, usage, a folded lock note, a
    // sub-agent, a finished turn.
    Chat& turns(int count) {
        // The turns are made in a scratch list and only their kinds are kept; `add` gives them
        // this chat's ID and next numbers. `turn_` carries on between calls, so `turns(2)`
        // followed by `turns(3)` asks for turns 0 to 4 with no repeat.
        std::vector<AgentEvent> plain;
        for (int t = 0; t < count; ++t)
            benchcorpus::addTurn(plain, int(turn_++));
        for (AgentEvent& e : plain)
            add(std::move(e.kind));
        return *this;
    }
    // A `toolCallID` ties the note to that call, which puts it among the children of the call's
    // row instead of at the top level. The lock filter treats the two places differently.
    Chat& note(std::string text, bool lockEvent = false, std::optional<std::string> toolCallID = {}) {
        NoteEvent n;
        n.text = std::move(text);
        n.lockEvent = lockEvent;
        n.toolCallID = std::move(toolCallID);
        return add(kind::Note{std::move(n)});
    }
    // `cancelled`: the sign-in the line opened ended without signing in.
    Chat& signInTraces(bool cancelled = false) {
        // This wording holds neither phrase that `endsASignIn` looks for, so opening a sign-in
        // does not count as ending one. Only the optional second note does, which makes the traces
        // four events instead of three.
        note("Opening Claude sign-in in your browser\u2026");
        if (cancelled) note("Claude sign-in was cancelled");
        add(kind::Error{AgentError{.message = "API Error: 401 {\"type\":\"authentication_error\"}"}});
        RunFinished failed;
        failed.outcome = RunFinished::Outcome::errored;
        failed.finalText = "Invalid API key \u00b7 status 401";
        return add(kind::RunFinished{failed});
    }
    Chat& debugLines() {
        add(kind::RateLimit{RateLimit{}});
        add(kind::CodexUsage{CodexUsage{}});
        add(kind::Raw{Raw{JSONValue::object({{"subtype", "thinking_tokens"}, {"estimated_tokens", 812}})}});
        return add(kind::Raw{Raw{JSONValue::object({{"type", "system"}})}});
    }
    // The words "sign-in complete" must stay in step with `endsASignIn`, or the random test would
    // expect the wrong number of full filterings.
    Chat& signedIn() { return note("Claude sign-in complete \u2014 retry your message to continue."); }

    const Events& events() const { return events_; }
    std::string id() const { return id_; }

private:
    std::string id_;
    std::uint64_t seq_ = 0;
    std::uint64_t turn_ = 0;
    Events events_;
};

// A long chat of every kind of row the filters and the sign-in rule look at, one piece of the
// list after another in an order `seed` picks.
Chat mixedChat(unsigned seed, std::string id = "chat-1") {
    // One seed gives the same chat on each run with a given standard library. Another library may
    // give another chat, because the standard fixes the engine's numbers but not how the
    // distribution maps them.
    std::mt19937 rng(seed);
    Chat chat(std::move(id));
    for (int piece = 0; piece < 40; ++piece) {
        switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0:
            chat.turns(1);
            break;
        case 1:
            chat.signInTraces(piece % 2 == 1);
            break;
        case 2:
            chat.signedIn();
            break;
        case 3:
            chat.debugLines();
            break;
        case 4:
            chat.note("Waiting for the lock on src/File2.cpp", true).note("Ordinary note");
            break;
        case 5:
            // The piece number keeps call IDs apart, so the note and the result join their own
            // call and not one from an earlier piece. The nested lock note must survive the lock
            // filter, unlike the top-level one of case 4.
            chat.add(kind::ToolCallStarted{
                         {"lockcall-" + std::to_string(piece), "Edit", JSONValue::object({})}})
                .note("Lock queued under a call", true, "lockcall-" + std::to_string(piece))
                .add(kind::ToolResult{{"lockcall-" + std::to_string(piece), JSONValue("ok"), false}});
            break;
        default:
            chat.add(kind::UserText{TextChunk{"u" + std::to_string(piece), "and now?"}})
                .add(kind::TurnCompleted{TurnCompleted{}});
        }
    }
    return chat;
}

// What the column must show: the full projection, filtered, without moot sign-in traces.
std::vector<TranscriptItem> expected(std::span<const SharedAgentEvent> events, const ProjectionToken& token) {
    // Stays empty when the token has no worktree. Otherwise it is a view into the token's own
    // string, so the token has to outlive the projection.
    std::optional<std::string_view> root;
    if (token.worktree) root = *token.worktree;
    const auto full = TranscriptProjection::items(events, root);
    std::vector<TranscriptItem> kept;
    // Only top-level rows are tested, so a debug or lock row inside a tool's children stays with
    // its parent. With `showDebug` false and `showLock` true, a lock note passes unless it also
    // counts as debug.
    for (const TranscriptItem& item : full.items)
        if ((token.showDebug || !item.isDebug()) && (token.showLock || !item.isLockEvent()))
            kept.push_back(item);
    // Sign-in traces are judged last, on the rows the filters left.
    return TranscriptDisplay::hidingResolvedAuthArtifacts(kept);
}

// Reads only the worktree from the token: lock lines are the same whether lock rows are shown or
// hidden.
LockLines expectedLockLines(std::span<const SharedAgentEvent> events, const ProjectionToken& token) {
    std::optional<std::string_view> root;
    if (token.worktree) root = *token.worktree;
    return TranscriptProjection::items(events, root).lockLines;
}

std::vector<std::string> itemIDs(const std::vector<TranscriptItem>& items) {
    std::vector<std::string> out;
    for (const TranscriptItem& item : items)
        out.push_back(item.id());
    return out;
}

// Searches tool children to any depth, so a lock note under a nested call is found too. An empty
// list gives false.
bool holdsLockNote(const std::vector<TranscriptItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const TranscriptItem& item) {
        const auto* tool = item.as<TranscriptItem::Tool>();
        return item.isLockEvent() || (tool && holdsLockNote(tool->children));
    });
}

// A note that completes a sign-in, or ends one otherwise, moves which traces are moot.
bool endsASignIn(const SharedAgentEvent& event) {
    // Gives null for events that are not notes, and the `&&` below then stops before the text is
    // read.
    const auto* note = event->kind.payloadIf<kind::Note>();
    return note && (note->text.find("sign-in complete") != std::string::npos ||
                    note->text.find("sign-in was cancelled") != std::string::npos);
}

ProjectionToken tokenFor(const std::string& chat, std::int64_t version, bool showDebug = false,
                         bool showLock = true) {
    return {SessionID(chat), version, std::string("/work/project"), showDebug, showLock};
}

TEST(SessionDetailProjectionCache, RandomBatchesWithFiltersToggledEqualTheFullProjectionFiltered) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Chat chat = mixedChat(seed);
        const Events& all = chat.events();
        // A second generator, seeded apart from the one that built the chat, so batch sizes and
        // toggles do not replay the draws that picked the pieces.
        std::mt19937 rng(seed * 7919);
        // A fresh cache for each seed starts its filtering count at zero, in step with
        // `wholeFilterings`.
        ProjectionCache cache;
        std::size_t n = 0;
        std::int64_t version = 0;
        bool showDebug = false, showLock = true;
        std::vector<std::string> previous;
        // The whole list is filtered for the first batch, a filter changed, or a sign-in that
        // completed or ended among the new events; any other batch only by its tail.
        std::uint64_t wholeFilterings = 0;
        while (n < all.size()) {
            const std::size_t before = n;
            // Batches of 1 to 12 events, cut at the end of the list. With 10 events shown and a
            // draw of 5, `before` is 10, `n` is 15 and the new events are numbers 11 to 15.
            n = std::min(all.size(), n + std::uniform_int_distribution<std::size_t>(1, 12)(rng));
            // Moves with each batch so that no token repeats; a repeated one would bring back the
            // kept answer and leave the new events out.
            ++version;
            bool whole = before == 0;
            // Roughly one batch in ten flips this filter, and likewise the next. If both flip
            // together, or a sign-in ends in the same batch, the batch still counts as one whole
            // filtering.
            if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) showDebug = !showDebug, whole = true;
            if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) showLock = !showLock, whole = true;
            whole = whole || std::any_of(all.begin() + std::ptrdiff_t(before),
                                         all.begin() + std::ptrdiff_t(n), endsASignIn);
            wholeFilterings += whole ? 1 : 0;
            const ProjectionToken token = tokenFor(chat.id(), version, showDebug, showLock);
            const std::span<const SharedAgentEvent> shown(all.data(), n);
            const ProjectionCache::Value got = cache.projected(token, shown);
            const std::vector<TranscriptItem> want = expected(shown, token);
            // IDs come first because a mismatch prints both lists. The next check catches a row
            // that kept its ID but not its contents.
            ASSERT_EQ(itemIDs(got.items), itemIDs(want)) << "after " << n << " events";
            ASSERT_TRUE(got.items == want) << "same rows, other contents after " << n << " events";
            ASSERT_EQ(got.lockLines, expectedLockLines(shown, token));
            // What is said to be unchanged really is the previous answer's start.
            ASSERT_LE(got.unchangedPrefix, std::min(previous.size(), got.items.size()));
            // The bound just checked keeps both lookups in range. Only IDs can be compared, as
            // that is what `previous` holds.
            for (std::size_t i = 0; i < got.unchangedPrefix; ++i)
                ASSERT_EQ(got.items[i].id(), previous[i]) << "row " << i << " after " << n << " events";
            previous = itemIDs(got.items);
            ASSERT_EQ(cache.fullFilterings(), wholeFilterings) << "after " << n << " events";
        }
    }
}

TEST(SessionDetailProjectionCache, ASecondRenderWithTheSameTokenIsTheKeptAnswer) {
    const Chat chat = Chat().turns(3);
    ProjectionCache cache;
    const ProjectionToken token = tokenFor("chat-1", 1);
    const std::vector<std::string> first = itemIDs(cache.projected(token, chat.events()).items);
    // Has to be a copy: `events()` refers into a temporary chat that is gone at the end of this
    // statement.
    const Events other = Chat().turns(1).events();
    // The kept answer is given without looking at the events.
    EXPECT_EQ(itemIDs(cache.projected(token, other).items), first);
    EXPECT_EQ(cache.computations(), 1u);

    // Version 2 makes a different token, so the count of computations goes from 1 to 2.
    const Chat grown = Chat().turns(4);
    EXPECT_EQ(itemIDs(cache.projected(tokenFor("chat-1", 2), grown.events()).items),
              itemIDs(expected(grown.events(), tokenFor("chat-1", 2))))
        << "a new version is worked out on the next render";
    EXPECT_EQ(cache.computations(), 2u);
}

TEST(SessionDetailProjectionCache, TheFiltersTakeTopLevelDebugAndLockRowsAndNothingNested) {
    Chat chat;
    // Numbers run from 1 in the order added: 2 to 7 are the six debug rows, 8 is the top-level
    // lock note, 9 the plain note and 10 the Task call. The lock note tied to "child-1" is number
    // 13 and sits inside that call.
    chat.add(kind::UserText{TextChunk{"u1", "go"}})
        .add(kind::Usage{Usage{}})
        .add(kind::RateLimit{RateLimit{}})
        .add(kind::CodexUsage{CodexUsage{}})
        .add(kind::TurnCompleted{TurnCompleted{}})
        .add(kind::Raw{Raw{JSONValue::object({{"type", "x"}})}})
        .add(kind::Raw{Raw{JSONValue::object({{"subtype", "thinking_tokens"}, {"estimated_tokens", 40}})}})
        .note("Lock released", true)
        .note("Just a note")
        .add(kind::ToolCallStarted{{"call-1", "Task", JSONValue::object({{"prompt", "check"}})}})
        .add(kind::AssistantText{TextChunk{"sub", "checking", false, std::string("call-1")}})
        .add(kind::ToolCallStarted{ToolCall{.toolCallID = "child-1",
                                            .name = "Read",
                                            .input = JSONValue::object({}),
                                            .parentToolCallID = std::string("call-1")}})
        .note("Lock inside the sub-agent", true, "child-1")
        .add(kind::ToolResult{{"call-1", JSONValue("done"), false}});
    const Events& events = chat.events();
    ProjectionCache cache;
    // All calls share one cache and version 1, so the filters are the only part of the token that
    // changes. An answer kept without regard to them would fail here.
    auto rows = [&](bool showDebug, bool showLock, std::int64_t version) {
        return itemIDs(cache.projected(tokenFor("chat-1", version, showDebug, showLock), events).items);
    };
    const std::vector<std::string> everything = rows(true, true, 1);
    const std::vector<std::string> defaults = rows(false, true, 1);
    EXPECT_EQ(everything.size(), defaults.size() + 6)
        << "usage, rate limit, Codex usage, turn, raw, token count";
    // The chat has two lock notes, yet one row goes: the nested one is no row of its own.
    const std::vector<std::string> noLocks = rows(false, false, 1);
    ASSERT_EQ(noLocks.size(), defaults.size() - 1);
    EXPECT_EQ(std::find(noLocks.begin(), noLocks.end(), "seq-8"), noLocks.end()) << "the lock note left";
    EXPECT_NE(std::find(noLocks.begin(), noLocks.end(), "seq-9"), noLocks.end()) << "the plain note stays";
    EXPECT_NE(std::find(noLocks.begin(), noLocks.end(), "tool-call-1"), noLocks.end());

    const ProjectionCache::Value hidden = cache.projected(tokenFor("chat-1", 1, false, false), events);
    const auto tool = std::find_if(hidden.items.begin(), hidden.items.end(), [](const TranscriptItem& item) {
        return item.is<TranscriptItem::Tool>();
    });
    ASSERT_NE(tool, hidden.items.end());
    EXPECT_TRUE(holdsLockNote(tool->as<TranscriptItem::Tool>()->children))
        << "a nested lock note is the card's";
    EXPECT_EQ(hidden.lockLines, expectedLockLines(events, tokenFor("chat-1", 1)))
        << "lock lines ignore the filter";

    EXPECT_EQ(rows(true, true, 1), everything) << "turning the settings back gives the same rows";
    EXPECT_EQ(rows(false, true, 1), defaults);
}

// A completed sign-in in a new batch hides the traces in rows filtered long before.
TEST(SessionDetailProjectionCache, ANewCompletedSignInHidesTheSealedTracesBeforeIt) {
    // Two turns lie before the traces and three after, so the traces are well back from the end
    // when the sign-in completes.
    Chat chat;
    chat.turns(2).signInTraces().turns(3);
    ProjectionCache cache;
    const ProjectionToken before = tokenFor("chat-1", 1);
    auto errors = [](const ProjectionCache::Value& value) {
        return std::count_if(value.items.begin(), value.items.end(), [](const TranscriptItem& item) {
            const auto* e = item.as<TranscriptItem::Event>();
            return e && e->event->kind.is<kind::Error>();
        });
    };
    EXPECT_EQ(errors(cache.projected(before, chat.events())), 1);
    // Taken as a baseline, so the checks below measure only what each later batch adds.
    const std::uint64_t filterings = cache.fullFilterings();

    chat.turns(1);
    EXPECT_EQ(cache.projected(tokenFor("chat-1", 2), chat.events()).items.size(),
              expected(chat.events(), tokenFor("chat-1", 2)).size());
    EXPECT_EQ(cache.fullFilterings(), filterings) << "growth alone filters the tail";

    chat.signedIn();
    // The completing note is the single new event, but it removes rows far earlier. That costs one
    // whole filtering, and no part of the previous answer is promised as unchanged.
    const ProjectionCache::Value after = cache.projected(tokenFor("chat-1", 3), chat.events());
    EXPECT_EQ(itemIDs(after.items), itemIDs(expected(chat.events(), tokenFor("chat-1", 3))));
    EXPECT_EQ(errors(after), 0);
    EXPECT_EQ(cache.fullFilterings(), filterings + 1);
    EXPECT_EQ(after.unchangedPrefix, 0u);
}

// Two chats that share a worktree and number their events alike are told apart by the chat,
// and a revert starts the rows over.
TEST(SessionDetailProjectionCache, AnotherChatOrARevertStartsOver) {
    const Chat first = mixedChat(3, "chat-a");
    const Chat second = mixedChat(4, "chat-b");
    ASSERT_GE(std::min(first.events().size(), second.events().size()), 60u);
    // Cut to the same length so that count, first and last seq agree.
    const std::span<const SharedAgentEvent> a(first.events().data(), 60);
    const std::span<const SharedAgentEvent> b(second.events().data(), 60);
    ProjectionCache cache;
    // Both tokens have version 7 and the default worktree, leaving the chat ID as their only
    // difference.
    ProjectionToken onA = tokenFor("chat-a", 7);
    ProjectionToken onB = tokenFor("chat-b", 7);
    EXPECT_EQ(itemIDs(cache.projected(onA, a).items), itemIDs(expected(a, onA)));
    EXPECT_EQ(itemIDs(cache.projected(onB, b).items), itemIDs(expected(b, onB)));
    EXPECT_EQ(itemIDs(cache.projected(onA, a).items), itemIDs(expected(a, onA))) << "back again";
    // The order is A, B, A: the second A is worked out again because B's answer took the place of
    // the first.
    EXPECT_EQ(cache.computations(), 3u) << "each switch works the rows out";

    // The 20 events left are the very ones that began the longer list, yet the prefix must be 0
    // after a cut.
    const std::span<const SharedAgentEvent> reverted = a.first(20);
    onA.version = 8;
    const ProjectionCache::Value cut = cache.projected(onA, reverted);
    EXPECT_EQ(itemIDs(cut.items), itemIDs(expected(reverted, onA)));
    EXPECT_EQ(cut.unchangedPrefix, 0u);

    // Going from 20 back to 60 events under a higher version looks like plain growth; the changed
    // worktree is what sets it apart.
    onA.version = 9;
    onA.worktree = "/work/elsewhere";
    EXPECT_EQ(itemIDs(cache.projected(onA, a).items), itemIDs(expected(a, onA))) << "another root";
}

TEST(SessionDetailProjectionCache, AnEmptyOrMissingChatHasNoRows) {
    ProjectionCache cache;
    EXPECT_TRUE(cache.projected(ProjectionToken{}, {}).items.empty());
    EXPECT_TRUE(cache.projected(ProjectionToken{}, {}).lockLines.empty());
    const Chat chat = Chat().turns(1);
    ProjectionToken none;
    // An equal token would bring back the empty answer kept from the calls above, so the version
    // is moved.
    none.version = 1;
    EXPECT_EQ(itemIDs(cache.projected(none, chat.events()).items), itemIDs(expected(chat.events(), none)))
        << "without an open chat the store's transcript is projected as it is";
}

} // namespace
} // namespace morvane
