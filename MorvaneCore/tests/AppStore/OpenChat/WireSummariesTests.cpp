// The row paired devices see of a local chat, and a command about another computer's chat, the open
// chat built alone over the domains below it.

#include <gtest/gtest.h>

#include "../../Process/ProcessTestSupport.h"
#include "../../Store/QuestionToolInput.h"
#include "../RecordingPeerClient.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneProtocol/WireSessionSummary.h"
#include "OpenChatRig.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::OpenChatAlone;
using testing::RecordingPeerClient;
using testing::runBounded;

// Approvals carry the ID of the chat that `summarizedChat` builds, so a row and its approvals
// belong together; fields not set here keep their defaults.
ApprovalRequest wireApproval(std::string toolName, JSONValue input, std::string id, Risk risk) {
    ApprovalRequest request;
    request.id = ApprovalID(std::move(id));
    request.sessionID = SessionID("chat-1");
    request.toolName = std::move(toolName);
    request.input = std::move(input);
    request.risk = risk;
    return request;
}

// The project and the device named here are never registered with the harness. Both lookups in
// `wireSummary` therefore miss, which is why the test expects an empty project name and the
// general "another computer" rather than an error.
Session summarizedChat() {
    Session s;
    s.id = SessionID("chat-1");
    s.projectID = ProjectID("project-gone");
    s.title = "Fix the parser";
    s.status = SessionStatus::awaitingApproval;
    s.revertEpoch = 2;
    s.lastSeq = 41;
    s.updatedAt = Date::fromUnixSeconds(1'700'000'100);
    s.movedToDeviceID = "mac-unpaired";
    return s;
}

TEST(AppStoreWireSummary, ProjectsEveryFieldAndCountsOnlyTheFirstApprovalsQuestions) {
    OpenChatAlone harness;
    const Session session = summarizedChat();
    struct Case {
        const char* what;
        std::vector<ApprovalRequest> approvals;
        std::optional<std::int64_t> questionCount;
        std::optional<bool> highRisk;
    };
    // Only the front approval decides the question count and the risk. Three questions in front
    // give 3 and false, even with a destructive command behind them; two questions behind a
    // command give no count at all, not 2 and not 0. With no approvals both values stay empty, so
    // "nothing pending" can be told from "pending and low risk".
    const std::vector<Case> cases{
        {"none", {}, std::nullopt, std::nullopt},
        {"question first",
         {wireApproval("AskUserQuestion", testing::questionsInput(3), "A-1", Risk::readOnly),
          wireApproval("Bash", JSONValue(), "A-2", Risk::destructive)},
         3,
         false},
        {"question second",
         {wireApproval("Bash", JSONValue(), "A-1", Risk::destructive),
          wireApproval("AskUserQuestion", testing::questionsInput(2), "A-2", Risk::readOnly)},
         std::nullopt,
         true},
    };
    harness.onMain([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const wire::SessionSummary row = harness.openChat().wireSummary(session, c.approvals);
            EXPECT_EQ(row.projectID, "project-gone");
            EXPECT_EQ(row.projectName, "") << "a project this computer does not know";
            EXPECT_EQ(row.branch, "") << "no branch is sent as empty text";
            EXPECT_EQ(row.revertEpoch, 2u);
            EXPECT_EQ(row.lastSeq, 41u);
            // Unlike the question count, this one covers the whole list: it is 2 in both cases
            // that hold a question.
            EXPECT_EQ(row.pendingApprovalCount, static_cast<std::int64_t>(c.approvals.size()));
            EXPECT_EQ(row.pendingQuestionCount, c.questionCount);
            EXPECT_EQ(row.firstApprovalIsHighRisk, c.highRisk);
            EXPECT_EQ(row.firstApprovalID.has_value(), !c.approvals.empty());
            EXPECT_FALSE(row.contextInputTokens);
            ASSERT_TRUE(row.movedTo);
            EXPECT_EQ(row.movedTo->deviceName, "another computer");
            // The store's own row counts the questions by the same rule.
            EXPECT_EQ(SessionSummary(session, c.approvals).pendingQuestionCount, c.questionCount);
        }
    });
}

TEST(AppStoreSendToPeer, AsksForTheListAfterACommandAndSaysWhenTheMacIsUnreachable) {
    // The whole sentence is compared, so the escapes for the curly quotes, apostrophes and dash
    // must match the message character by character.
    const std::string unreachable = "\u201CFix the parser\u201D\u2019s computer isn\u2019t reachable right "
                                    "now \u2014 nothing was changed.";
    OpenChatAlone harness;
    // No peer client at all: remote access is off.
    runBounded(harness.context(),
               harness.openChat().sendToPeer(ClientMsg::listSessions(), "mac-2", "Fix the parser"));
    harness.onMain([&] { EXPECT_EQ(harness.state().lastError(), unreachable); });

    auto peer = std::make_shared<RecordingPeerClient>();
    harness.onMain([&] {
        harness.state().setLastError(std::nullopt);
        harness.state().setPeerClient(peer);
    });
    // The recording client notes a message even when it reports that no link took it. One entry is
    // thus the failed command itself, and a second would be the list request that must not follow.
    peer->live = false;
    runBounded(harness.context(),
               harness.openChat().sendToPeer(ClientMsg::listSessions(), "mac-2", "Fix the parser"));
    harness.onMain([&] { EXPECT_EQ(harness.state().lastError(), unreachable); });
    EXPECT_EQ(peer->sent.size(), 1u) << "nothing follows a command no link took";

    peer->live = true;
    peer->sent.clear();
    // The error from the unreachable send is still set, and would make the check for no error
    // below fail.
    harness.onMain([&] { harness.state().setLastError(std::nullopt); });
    runBounded(harness.context(),
               harness.openChat().sendToPeer(ClientMsg::listSessions(), "mac-2", "Fix the parser"));
    harness.onMain([&] { EXPECT_FALSE(harness.state().lastError()); });
    // The command sent here is itself a list request, so both entries look alike. The count of 2
    // proves the follow-up, and index 1 is that follow-up, addressed to the same device.
    ASSERT_EQ(peer->sent.size(), 2u);
    EXPECT_EQ(peer->sent[1].first, ClientMsg::listSessions());
    EXPECT_EQ(peer->sent[1].second, "mac-2");
}

} // namespace
} // namespace morvane
