// A real turn of the Claude Code CLI, answered by the loopback stand-in, reaching the store
// through its whole road: the controller records it, the projector batches it, the fold takes
// each batch into the chat's row, the row is the one SQLite holds, and the open chat shows the
// controller's own events in their order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "AppStoreCLIOpenChatFixture.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

class AppStoreIngestionCLITest : public AppStoreCLIOpenChatTest {
protected:
    AppStoreIngestionCLITest() : AppStoreCLIOpenChatTest("morvane-ingest-cli") {}
};

// SQLite keeps times as text to the millisecond: a time read back may differ from the one
// written by less than one.
template <class T> bool sameValue(const T& a, const T& b) {
    return a == b;
}
bool sameValue(const Date& a, const Date& b) {
    return std::abs(a.secondsSince(b)) < 1e-3;
}
bool sameValue(const std::optional<Date>& a, const std::optional<Date>& b) {
    return a.has_value() == b.has_value() && (!a || sameValue(*a, *b));
}

// The names of the fields in which two rows differ, so that a failure says which.
std::vector<std::string> differingFields(const SessionSummary& a, const SessionSummary& b) {
    std::vector<std::string> names;
    using Members = boost::describe::describe_members<SessionSummary, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (!sameValue(a.*member.pointer, b.*member.pointer)) names.emplace_back(member.name);
    });
    return names;
}

std::vector<std::uint64_t> seqsOf(const std::vector<AgentEvent>& events) {
    std::vector<std::uint64_t> seqs;
    for (const auto& e : events)
        seqs.push_back(e.seq);
    return seqs;
}

TEST_F(AppStoreIngestionCLITest, ARealTurnReachesTheRowTheDatabaseAndTheOpenTranscript) {
    const fs::path notes = repo / "notes.txt";
    std::ofstream(notes) << "hello\n";
    standIn.script(StandInTurn::toolUse(
        "Reading the notes.", {"toolu_read", "Read", JSONValue::object({{"file_path", notes.string()}})}));
    standIn.script(StandInTurn::text("The notes say hello."));

    const auto [chat, controller] = openStoredChat();

    runBounded(io, store->openChat().sendToOpenSession("What do the notes say?", {}));
    runBounded(io, controller->join(), std::chrono::seconds(90));
    const std::vector<AgentEvent> history = runBounded(io, controller->transcriptSoFar());
    ASSERT_FALSE(history.empty());
    ASSERT_TRUE(history.back().kind.is<kind::RunFinished>()) << history.back().kind.tag();
    const auto read = std::find_if(history.begin(), history.end(), [](const AgentEvent& e) {
        const auto* result = e.kind.payloadIf<kind::ToolResult>();
        return result && result->toolCallID == "toolu_read";
    });
    EXPECT_NE(read, history.end()) << "the Read call ran";

    // The last batch has been folded once the store saw the run's last event, and the display
    // once its catch-up (if the batch fell inside the throttle window) has run; the run's
    // classification and the chat's summary, which the fold starts, write the record too.
    const auto ended = [](const std::optional<TaskHandle>& task) { return task && task->isFinished(); };
    waitUntil([&] {
        const auto seq = store->lastIngestedSeq().find(chat.id);
        return seq != store->lastIngestedSeq().end() && seq->second == history.back().seq &&
               store->openChat().openTranscript().size() == history.size() &&
               !store->openChat().openDisplayCatchUpTask() && ended(store->turnEnd().classifyTask()) &&
               ended(store->openChat().summaryTask());
    });

    const Session stored = *database->loadSession(chat.id);
    EXPECT_EQ(stored.status, SessionStatus::awaitingInput);
    EXPECT_EQ(stored.lastSeq, history.back().seq);
    const SessionSummary storedRow(stored, database->pendingApprovals(chat.id));
    onMain([&] {
        const std::optional<SessionSummary> shownRow = row(*store, chat.id);
        ASSERT_TRUE(shownRow);
        // The open chat's summary, made at the run's end, is saved with the record after the row
        // was last upserted; it stamps the record's time and nothing else of the row.
        std::vector<std::string> differing = differingFields(*shownRow, storedRow);
        std::erase(differing, "updatedAt");
        EXPECT_EQ(differing, std::vector<std::string>{});
        std::vector<std::uint64_t> shown;
        for (const auto& e : store->openChat().openTranscript())
            shown.push_back(e->seq);
        EXPECT_EQ(shown, seqsOf(history));
        EXPECT_EQ(store->openSession()->lastSeq, history.back().seq);
        EXPECT_FALSE(store->lastError());
    });
}

} // namespace
} // namespace morvane
