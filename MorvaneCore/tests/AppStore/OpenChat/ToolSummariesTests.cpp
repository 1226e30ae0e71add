// Tool-call summaries and the status summary of the open chat, built alone over the domains below
// it and chats restored from a real SQLite file and real transcripts, with a language model that
// records what it was asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../Store/StoreTestSupport.h"
#include "../AppStoreToolSummaryTestAccess.h"
#include "../ChatOpsDoubles.h"
#include "../ChatRecord.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "OpenChatRig.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using SummaryAccess = AppStoreToolSummaryTestAccess;
using testing::RecordingIntelligence;
using Strings = std::vector<std::string>;

// A finished Bash call. The id matters beyond the call itself: a block of consecutive commands is
// looked up by the id of its first call, so c1 names the block of c1 and c2.
AgentEvent::Kind bash(std::string id, std::string command) {
    return kind::ToolCallCompleted{
        ToolCall{std::move(id), "Bash", JSONValue::object({{"command", command}})}};
}
AgentEvent::Kind tool(std::string id, std::string name, std::string key, std::string value) {
    return kind::ToolCallCompleted{
        ToolCall{std::move(id), std::move(name), JSONValue::object({{key, value}})}};
}
// A call that has begun and has no completion event, used for a group that is still unfinished.
AgentEvent::Kind startedOnly(std::string id, std::string name) {
    return kind::ToolCallStarted{ToolCall{std::move(id), std::move(name), JSONValue::object({})}};
}
// Text between two calls splits them into separate groups, which is what the tests use it for. The
// message id is derived from the text, so different replies get different ids.
AgentEvent::Kind assistantReply(std::string text) {
    return kind::AssistantText{TextChunk{"m-" + text, text, false}};
}

class AppStoreToolSummariesTest : public testing::OpenChatOverStoredChats {
protected:
    // A stored chat whose transcript holds one user message and then `kinds`.
    Session saveToolChat(const std::string& id, const std::vector<AgentEvent::Kind>& kinds,
                         std::optional<std::string> worktreePath = std::nullopt,
                         std::optional<std::string> summary = std::nullopt) {
        // Without a stored summary, opening the chat asks the model for one; tests that count
        // requests or want a quiet second chat pass a summary.
        return saveChatWriting(
            id, std::move(worktreePath),
            [&](TranscriptWriter& writer, const SessionID& chat) {
                writer.append(event(chat, kind::UserText{{"user-1", "go"}}));
                for (const auto& k : kinds)
                    writer.append(event(chat, k));
            },
            std::move(summary));
    }

    // The open chat over what is saved, with the recording model in place.
    void launch() {
        // The recording model goes in before load(), so work started by loading or opening reaches
        // it. It is a new one for each launch, so after a relaunch its lists hold only the
        // requests of the new run.
        makeRig();
        model = std::make_shared<RecordingIntelligence>();
        onMain([&] { state().setIntelligence(model); });
        load();
    }
    // The application started again over the same files.
    void relaunch() {
        closeRig();
        launch();
    }
    // As if the chat had been made since launch: every group in it is new work.
    void markCreatedThisRun(const SessionID& id) {
        // The tests call this between loading and opening. Without it, a block that was already in
        // the transcript and has no stored line gets the heuristic line and no model request.
        onMain([&] {
            rig->get<Chats>().stateForTesting().modifySessionsCreatedThisRun(
                [&](auto& made) { made.insert(id); });
        });
    }

    std::optional<std::string> lineOf(const std::string& block) {
        std::optional<std::string> line;
        onMain([&] { line = openChat().bashBlockLine(block); });
        return line;
    }
    // The comparison is between an optional and a string, so a block without a line yet counts as
    // not equal and the wait goes on.
    bool waitForLine(const std::string& block, const std::string& line) {
        return settle([&] { return openChat().bashBlockLine(block) == line; });
    }
    // Appends events to the open transcript, as ingestion would, and refreshes the summaries.
    void append(const SessionID& id, const std::vector<AgentEvent::Kind>& kinds) {
        onMain([&] {
            std::vector<SharedAgentEvent> events = openChat().openTranscript();
            // Numbering goes on from the last event: after seq 3 the next one gets 4, and an empty
            // transcript starts at 1.
            std::uint64_t seq = events.empty() ? 0 : events.back()->seq;
            for (const auto& k : kinds) {
                AgentEvent e = event(id, k);
                e.seq = ++seq;
                events.push_back(std::make_shared<const AgentEvent>(std::move(e)));
            }
            // The transcript is replaced before the summaries are regenerated, since the new calls
            // have to be in it to be grouped.
            SummaryAccess::applyOpenTranscript(openChat(), events, id);
            SummaryAccess::regenerate(openChat());
        });
    }

    std::string sqlite(const std::string& sql) {
        return testing::sqliteCLI(tmp.path / "metadata.sqlite", sql);
    }
    // Every save asked for before this one has reached the file: saves run one after another.
    void drainSaves() {
        // The markers belong to a chat of their own, so they never show up in the rows or counts
        // that a test reads for its own chats.
        const SessionID marker("zz-marker");
        if (!markerSaved) {
            Session s = testing::chatRecord("zz-marker", project.id.rawValue());
            database->saveSession(s);
            markerSaved = true;
        }
        // A new id for each call. With a fixed one, the entry left by an earlier drain would
        // satisfy the wait at once, before the newer saves were done.
        const std::string id = "m-" + std::to_string(++markers);
        onMain([&] {
            SummaryAccess::persist(openChat(), {ToolSummaryCacheEntry{id, ToolSummaryKind::gist, "m", ""}},
                                   marker);
        });
        // A fatal assertion here returns from this helper only; the calling test records the
        // failure and runs on.
        ASSERT_TRUE(settle([&] {
            for (const auto& entry : database->loadToolSummaries(marker))
                if (entry.toolCallID == id) return true;
            return false;
        }));
    }
    // Asks the chat's controller and not the file, so it works only for a chat that this run has a
    // controller for.
    Session recordOf(const SessionID& id) { return run(controllerOf(id)->snapshot()).session; }

    std::shared_ptr<RecordingIntelligence> model;
    // These two live in the fixture and so outlast a relaunch, as the database file does: the
    // marker chat is saved once and the marker ids go on counting.
    bool markerSaved = false;
    int markers = 0;
};

TEST_F(AppStoreToolSummariesTest, LinesAreSavedAndComeBackOnReopeningWithoutTheModel) {
    const Session a = saveToolChat("a", {bash("c1", "make"), bash("c2", "make test")});
    // This chat is never marked as made in this run, so its block stands for earlier work. Its
    // stored summary, like that of b, keeps opening it from asking the model.
    const Session old =
        saveToolChat("old", {bash("o1", "ls"), bash("o2", "pwd")}, std::nullopt, "Stored summary of old");
    const Session b =
        saveToolChat("b", {assistantReply("nothing to run")}, std::nullopt, "Stored summary of b");
    launch();
    markCreatedThisRun(a.id);

    open(a.id);
    // The model doubles build their answers from their input: each command becomes "gist of" it,
    // and a merge joins the gists with " + ". The text thus shows what was merged and in which
    // order.
    const std::string merged = "merged gist of make + gist of make test";
    ASSERT_TRUE(waitForLine("c1", merged));
    EXPECT_EQ(model->commands, (Strings{"make", "make test"}));
    EXPECT_EQ(model->merges.size(), 1u);
    for (const auto& ref : model->refs) {
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->id, a.id);
        EXPECT_EQ(ref->title, "Chat a");
    }
    // Other broadcasts may have been sent as well, so it is enough that one of them carries
    // exactly this one line for this chat.
    bool broadcastLine = false;
    for (const HostBroadcast& value : broadcastsSoFar()) {
        if (auto* lines = value.payloadIf<HostBroadcast::ToolSummaries>()) {
            broadcastLine =
                broadcastLine || (lines->sessionID == a.id && lines->lines.size() == 1 &&
                                  lines->lines[0].toolCallID == "c1" && lines->lines[0].line == merged);
        }
    }
    EXPECT_TRUE(broadcastLine) << "paired devices get the block line";

    drainSaves();
    // The inputs of a block are the ids of its calls, one per line; replace() turns the line
    // breaks into commas so that the row prints as one line. Gist rows have no inputs.
    EXPECT_EQ(sqlite("SELECT kind, tool_call_id, line, replace(inputs, char(10), ',') FROM tool_summary "
                     "WHERE session_id = 'a' ORDER BY kind, tool_call_id;"),
              "block|c1|" + merged + "|c1,c2\ngist|c1|gist of make|\ngist|c2|gist of make test|");

    // The status summary is a model request too. Waiting for it here keeps it out of the
    // comparison with the number taken next, and has it made before the relaunch.
    ASSERT_TRUE(settle([&] { return openChat().openSummary() == "Summary 1 of a"; }));

    // Back to the chat in the same run: the stored gists and line were made from these commands.
    const std::size_t asked = model->requests();
    open(b.id);
    open(a.id);
    // Waits for the block's inputs, which show that the stored block has been matched up again,
    // before the requests are compared.
    ASSERT_TRUE(settle([&] { return openChat().bashBlockInputs().contains("c1"); }));
    EXPECT_EQ(model->requests(), asked);
    EXPECT_EQ(lineOf("c1"), merged);

    relaunch();
    open(a.id);
    // Read without waiting: the stored line is there once the chat is open, even though this run
    // has not marked the chat as its own.
    EXPECT_EQ(lineOf("c1"), merged);
    open(old.id);
    onMain([&] {
        std::vector<ToolCall> calls;
        for (const auto& e : openChat().openTranscript())
            if (auto* call = e->kind.payloadIf<kind::ToolCallCompleted>()) calls.push_back(*call);
        HeuristicSummary::ToolFamily family{"bash", "Ran", {}};
        // The family holds pointers into calls, so they are taken in a second loop. Taken while
        // calls was still growing, they could dangle after a reallocation.
        for (const ToolCall& call : calls)
            family.calls.push_back(&call);
        EXPECT_EQ(openChat().bashBlockLine("o1"), HeuristicSummary::line(family, std::nullopt))
            << "an earlier block without a stored line gets the heuristic line";
    });
    // Gives work started by the two openings a chance to run, so that an unwanted request would be
    // in the count checked next.
    ASSERT_TRUE(settle([] { return true; }));
    EXPECT_EQ(model->requests(), 0u) << "only the stored summary of a and the heuristic line of old";

    // Work that appears after opening is the model's again.
    open(a.id);
    // The reply in front of c9 starts a new block, so c1 keeps its line and only "make docs" is
    // asked for.
    append(a.id, {assistantReply("and the docs"), bash("c9", "make docs")});
    ASSERT_TRUE(waitForLine("c9", "merged gist of make docs"));
    EXPECT_EQ(model->commands, (Strings{"make docs"}));
    EXPECT_EQ(model->merges.size(), 1u);
    EXPECT_EQ(lineOf("c1"), merged);
}

TEST_F(AppStoreToolSummariesTest, ABlockThatGrowsCostsOneRequestAndOneMerge) {
    const Session a = saveToolChat("a", {bash("c1", "make"), bash("c2", "make test")});
    launch();
    markCreatedThisRun(a.id);
    open(a.id);
    ASSERT_TRUE(waitForLine("c1", "merged gist of make + gist of make test"));

    // With no text in between, c3 joins the block of c1 and c2. The two gists already made are
    // used again: only "make install" is a new command request, and the second merge takes the
    // three gists together.
    append(a.id, {bash("c3", "make install")});
    const std::string merged = "merged gist of make + gist of make test + gist of make install";
    ASSERT_TRUE(waitForLine("c1", merged));
    EXPECT_EQ(model->commands, (Strings{"make", "make test", "make install"}));
    EXPECT_EQ(model->merges.size(), 2u);

    drainSaves();
    // The query would print two lines if the longer block had been added beside the shorter one. A
    // single row shows that the block's entry was replaced under its first call, c1.
    EXPECT_EQ(sqlite("SELECT line, replace(inputs, char(10), ',') FROM tool_summary "
                     "WHERE session_id = 'a' AND kind = 'block';"),
              merged + "|c1,c2,c3");
    EXPECT_EQ(sqlite("SELECT count(*) FROM tool_summary WHERE session_id = 'a' AND kind = 'gist';"), "3");

    // A reverted transcript drops what it no longer holds.
    onMain([&] {
        // An empty transcript has no blocks left, so the lines, the gists and the note of which
        // gists are stored must go together.
        openChat().stateForTesting().setOpenTranscript({});
        SummaryAccess::regenerate(openChat());
        EXPECT_TRUE(openChat().bashBlockLines().empty());
        EXPECT_TRUE(openChat().bashCallSummaries().empty());
        EXPECT_TRUE(openChat().persistedBashGists().empty());
    });
}

TEST_F(AppStoreToolSummariesTest, TheScopeDecidesWhichOtherFamiliesGetModelLines) {
    // The calls form these groups: the pair g1 and g2, two reads, one command, then g3 with the
    // unfinished g4, then a single fetch. Only g1 and g2 get a model line in the wide scope; the
    // reads and the lone fetch are not even current families.
    const std::vector<AgentEvent::Kind> kinds = {
        tool("g1", "Grep", "pattern", "foo"),
        tool("g2", "Grep", "pattern", "bar"),
        tool("r1", "Read", "file_path", "/x/a.c"),
        tool("r2", "Read", "file_path", "/x/b.c"),
        bash("b1", "ls"),
        assistantReply("and more"),
        tool("g3", "Grep", "pattern", "baz"),
        startedOnly("g4", "Grep"), // not finished
        assistantReply("and one"),
        tool("w1", "WebFetch", "url", "https://example.invalid"),
    };
    struct Case {
        ToolSummaryScope scope;
        std::vector<Strings> families;
    };
    for (const Case& c :
         {Case{ToolSummaryScope::bashOnly, {}}, Case{ToolSummaryScope::all, {{"g1", "g2"}}}}) {
        SCOPED_TRACE(std::string(rawValue(c.scope)));
        const std::string id = std::string("chat-") + std::string(rawValue(c.scope));
        const Session chat = saveToolChat(id, kinds);
        // The first pass launches the application. The second keeps it running and picks up its
        // newly saved chat through load(), after the scope has been changed.
        if (!rig) launch();
        onMain([&] { state().setToolSummaryScope(c.scope); });
        load();
        markCreatedThisRun(chat.id);
        // Both passes share one model, so the families asked for in the first must not count in
        // the second.
        model->families.clear();
        open(chat.id);
        // A command block gets its line in either scope, so both passes can wait for the same
        // thing.
        ASSERT_TRUE(waitForLine("b1", "merged gist of ls"));
        EXPECT_EQ(model->families, c.families);
        onMain([&] {
            if (c.families.empty()) {
                EXPECT_TRUE(openChat().familySummaryLines().empty());
                EXPECT_TRUE(SummaryAccess::currentFamilies(openChat()).empty());
            } else {
                // Must be fatal: the next line dereferences begin(), which is not allowed on an
                // empty map. It leaves the lambda, not the whole test.
                ASSERT_EQ(openChat().familySummaryLines().size(), 1u);
                const auto& [signature, lines] = *openChat().familySummaryLines().begin();
                EXPECT_EQ(openChat().toolFamilyLines(signature), (Strings{"family of g1,g2"}));
                EXPECT_EQ(SummaryAccess::currentFamilies(openChat()).size(), 2u)
                    << "the unfinished pair is current too";
            }
        });
    }
}

TEST_F(AppStoreToolSummariesTest, CommandsReadRelativeToTheWorktreeAlsoThroughALink) {
    const fs::path real = tmp.path / "wt-real";
    const fs::path link = tmp.path / "wt-link";
    fs::create_directories(real / "src");
    fs::create_directory_symlink(real, link);
    // The chat's worktree is given as the link, yet c1 uses the real path: both spellings of the
    // root are cut. In c2 the root occurs twice and both are cut, giving "ls docs src".
    const Session a = saveToolChat("a",
                                   {bash("c1", "cat " + real.string() + "/src/a.c"),
                                    bash("c2", "ls " + link.string() + "/docs " + link.string() + "/src"),
                                    bash("c3", "cd " + link.string())},
                                   link.string());
    launch();
    markCreatedThisRun(a.id);
    open(a.id);
    // The merge comes after the gists, so one merge means that the three commands have been asked
    // for.
    ASSERT_TRUE(settle([&] { return model->merges.size() == 1; }));
    EXPECT_EQ(model->commands, (Strings{"cat src/a.c", "ls docs src", "cd " + link.string()}))
        << "the root itself, without a slash after it, stays";
}

TEST_F(AppStoreToolSummariesTest, ABlockWhoseChatClosesWhileItsRequestRunsStoresNothing) {
    const Session a = saveToolChat("a", {bash("c1", "make")});
    const Session b = saveToolChat("b", {assistantReply("hi")}, std::nullopt, "Stored");
    launch();
    markCreatedThisRun(a.id);
    // Set before the chat is opened, or the request would be answered at once and there would be
    // nothing to leave behind.
    model->holdCommands = true;
    open(a.id);
    ASSERT_TRUE(settle([&] { return model->heldCommands.size() == 1; }));

    // The chat changes while the request for "make" is still out, so the answer released next
    // belongs to a chat that is no longer open.
    open(b.id);
    model->heldCommands[0]->release();
    ASSERT_TRUE(settle([] { return true; }));
    // A save made by the late answer would have been asked for before the marker, so it would be
    // in the file by now. Without the drain, the empty result could just mean too early.
    drainSaves();
    EXPECT_TRUE(model->merges.empty());
    EXPECT_TRUE(database->loadToolSummaries(a.id).empty());
    onMain([&] {
        EXPECT_TRUE(openChat().bashCallSummaries().empty());
        EXPECT_TRUE(openChat().persistedBashGists().empty());
        // The mark for a running request has to go as well, although its answer was dropped.
        EXPECT_TRUE(openChat().bashBlocksInFlight().empty());
    });
}

TEST_F(AppStoreToolSummariesTest, RemoteLinesReplaceLocalOnesAndNothingOfARemoteChatIsSaved) {
    launch();
    // Stored only now, so that this run holds no controller for it: a save would land.
    const SessionID remote("remote-1");
    database->saveSession(testing::chatRecord("remote-1", project.id.rawValue()));
    // The chat is made the open one by hand, with a host id beside it. That host id is what makes
    // it a remote chat here; no transcript is loaded, so append() starts from an empty one.
    onMain([&] {
        state().setOpenSessionID(remote);
        state().setOpenHostID("mac-2");
    });
    ASSERT_TRUE(settle([] { return true; }));
    append(remote, {bash("r1", "make"), bash("r2", "make test")});
    ASSERT_TRUE(waitForLine("r1", "merged gist of make + gist of make test"));
    drainSaves();
    // The chat does have a record in this database and the local model did make lines for it, so
    // zero rows means that saving was skipped and not that there was nothing to save.
    EXPECT_EQ(sqlite("SELECT count(*) FROM tool_summary WHERE session_id = 'remote-1';"), "0");

    onMain([&] {
        // r1 takes the place of the locally made line. r9 matches no call in this transcript and
        // is kept all the same.
        openChat().applyRemoteToolSummaries({{"r1", "Built and tested"}, {"r9", "Another block"}}, remote);
        openChat().applyRemoteToolSummaries({{"r1", "Not this chat"}}, SessionID("elsewhere"));
        // An empty list is not a reset: both lines from the first call must still be there.
        openChat().applyRemoteToolSummaries({}, remote);
        EXPECT_EQ(openChat().bashBlockLine("r1"), "Built and tested");
        EXPECT_EQ(openChat().bashBlockLine("r9"), "Another block");
        // The snapshot has one entry per block line, r1 before r9, and gives nothing for a chat
        // other than the open one.
        const auto lines = openChat().toolSummaryLinesForSnapshot(remote);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].toolCallID, "r1");
        EXPECT_TRUE(openChat().toolSummaryLinesForSnapshot(SessionID("elsewhere")).empty());
    });
}

TEST_F(AppStoreToolSummariesTest, TurningSummariesOffEmptiesTheCachesAndOnReloadsTheStoredLines) {
    const Session a = saveToolChat("a", {bash("c1", "make")});
    launch();
    markCreatedThisRun(a.id);
    open(a.id);
    ASSERT_TRUE(waitForLine("c1", "merged gist of make"));
    // The rows must be in the file before the caches are emptied, since the lines come back from
    // there once summaries are on again.
    drainSaves();

    onMain([&] {
        state().setSummarizeToolCalls(false);
        openChat().refreshToolGroupSummaries();
        EXPECT_TRUE(openChat().bashBlockLines().empty());
        EXPECT_TRUE(openChat().bashCallSummaries().empty());
        EXPECT_TRUE(SummaryAccess::currentBlocks(openChat()).empty());
    });
    const std::size_t asked = model->requests();
    onMain([&] {
        state().setSummarizeToolCalls(true);
        openChat().refreshToolGroupSummaries();
    });
    ASSERT_TRUE(waitForLine("c1", "merged gist of make"));
    ASSERT_TRUE(settle([&] { return openChat().bashBlockInputs().contains("c1"); }));
    EXPECT_EQ(model->requests(), asked) << "the stored gist and line come back without the model";
}

// --- The open chat's status summary ---

TEST_F(AppStoreToolSummariesTest, OfTwoQuickSummariesThePaneAndTheRecordKeepTheSecond) {
    // Each pass uses a chat of its own, as the first one ends with a summary in its record and
    // would not ask for one when opened again.
    for (const bool secondFinishesFirst : {true, false}) {
        SCOPED_TRACE(secondFinishesFirst ? "second finishes first" : "in order");
        const std::string id = secondFinishesFirst ? "late" : "ordered";
        const Session chat = saveToolChat(id, {assistantReply("done")});
        if (!rig) launch();
        load();
        // Holding starts before the chat is opened, so the summary that opening asks for is still
        // unanswered when the second is requested.
        model->holdSummaries = true;
        model->heldSummaries.clear();
        // The number in "Summary 2 of" counts requests since this list was emptied, so without
        // clearing it the second pass would not get the texts expected here.
        model->summaries.clear();
        open(chat.id);
        ASSERT_TRUE(settle([&] { return model->heldSummaries.size() == 1; }));
        onMain([&] { openChat().regenerateOpenSummary(); });
        ASSERT_TRUE(settle([&] { return model->heldSummaries.size() == 2; }));
        onMain([&] { EXPECT_TRUE(openChat().summarizing()); });

        const std::string second = "Summary 2 of " + id;
        // Releases one answer and lets it be handled before the next step, so the order of the
        // calls is the order in which the answers arrive.
        auto finish = [&](std::size_t n) {
            model->heldSummaries[n]->release();
            ASSERT_TRUE(settle([] { return true; }));
        };
        if (secondFinishesFirst) {
            finish(1);
            // The older answer comes last here and must overwrite neither the pane nor the record.
            finish(0);
        } else {
            finish(0);
            // The first answer has been dropped and the second is still out, so the pane stays
            // empty and the chat still counts as being summarized.
            onMain([&] {
                EXPECT_EQ(openChat().openSummary(), "") << "an older summary is never shown";
                EXPECT_TRUE(openChat().summarizing());
            });
            finish(1);
        }
        ASSERT_TRUE(settle([&] { return recordOf(chat.id).summary == second; }));
        onMain([&] {
            EXPECT_EQ(openChat().openSummary(), second);
            EXPECT_FALSE(openChat().summarizing());
            EXPECT_EQ(state().openSession()->summary, second);
        });
        // Looks at the record once more after pending work has run, as a late write of the first
        // summary would only show up now.
        ASSERT_TRUE(settle([] { return true; }));
        EXPECT_EQ(recordOf(chat.id).summary, second) << "the record ends with the newest summary";
    }
}

TEST_F(AppStoreToolSummariesTest, SwitchingChatsLeavesTheNewChatAloneAndTheFirstRecordGetsItsSummary) {
    const Session a = saveToolChat("a", {assistantReply("working")});
    const Session b = saveToolChat("b", {assistantReply("hi")}, std::nullopt, "Stored summary of b");
    launch();
    model->holdSummaries = true;
    open(a.id);
    ASSERT_TRUE(settle([&] { return model->heldSummaries.size() == 1; }));
    onMain([&] { EXPECT_TRUE(openChat().summarizing()); });

    open(b.id);
    onMain([&] {
        EXPECT_EQ(openChat().openSummary(), "Stored summary of b");
        EXPECT_FALSE(openChat().summarizing()) << "b's summary is not being made";
    });
    // The one request on the list is the one for a, and it carries a's id and title although b is
    // the open chat by now.
    ASSERT_EQ(model->summaries.size(), 1u) << "a stored summary is shown without asking the model";
    ASSERT_TRUE(model->summaries[0].ref);
    EXPECT_EQ(model->summaries[0].ref->id, a.id);
    EXPECT_EQ(model->summaries[0].ref->title, "Chat a");

    // The answer arrives while b is open. It goes into the record of a, the chat it was asked for,
    // and must leave the pane, the busy state and b's own record as they were.
    model->heldSummaries[0]->release();
    ASSERT_TRUE(
        settle([&] { return recordOf(a.id).summary == std::optional<std::string>("Summary 1 of a"); }));
    onMain([&] {
        EXPECT_EQ(openChat().openSummary(), "Stored summary of b");
        EXPECT_FALSE(openChat().summarizing());
        EXPECT_EQ(state().openSession()->id, b.id);
    });
    EXPECT_EQ(recordOf(b.id).summary, std::optional<std::string>("Stored summary of b"));
}

} // namespace
} // namespace morvane
