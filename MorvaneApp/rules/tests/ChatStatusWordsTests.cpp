#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/ChatStatusWords.h"
#include "MorvaneCore/Store/SessionSummary.h"

namespace morvane {
namespace {

using S = SessionStatus;
using D = TurnDisposition;

const std::vector<std::optional<D>> everyDisposition{std::nullopt, D::awaitingInput, D::completed,
                                                     D::waitingBackground};

std::string caseName(S status, std::optional<D> disposition) {
    return std::string(rawValue(status)) + "/" + (disposition ? std::string(rawValue(*disposition)) : "none");
}

TEST(ChatStatusWords, EveryStatusUnderEveryDisposition) {
    struct Case {
        S status;
        // The word under each of `everyDisposition`, in its order.
        std::vector<std::string> words;
    };
    const std::vector<Case> cases{
        {S::idle, {"Idle", "Idle", "Idle", "Idle"}},
        {S::provisioning, {"Provisioning", "Provisioning", "Provisioning", "Provisioning"}},
        // A completed turn recorded on a running chat is an earlier turn's: the chat runs.
        {S::running, {"Running", "Running", "Running", "Running"}},
        {S::awaitingApproval,
         {"Awaiting approval", "Awaiting approval", "Awaiting approval", "Awaiting approval"}},
        {S::awaitingInput, {"Awaiting input", "Awaiting input", "Done", "Waiting\u2026"}},
        {S::finished, {"Finished", "Finished", "Finished", "Finished"}},
        {S::interrupted, {"Interrupted", "Interrupted", "Interrupted", "Interrupted"}},
        {S::error, {"Error", "Error", "Error", "Error"}},
    };
    ASSERT_EQ(cases.size(), allCases<S>().size()) << "a new status needs its word";
    for (const Case& c : cases)
        for (std::size_t i = 0; i < everyDisposition.size(); ++i)
            EXPECT_EQ(label(c.status, everyDisposition[i]), c.words[i])
                << caseName(c.status, everyDisposition[i]);
}

TEST(ChatStatusWords, TheWaitingWordEndsInOneEllipsisCharacter) {
    EXPECT_EQ(label(S::awaitingInput, D::waitingBackground), "Waiting\xE2\x80\xA6");
    EXPECT_EQ(label(S::awaitingInput, D::waitingBackground).find("..."), std::string_view::npos);
}

// The sidebar's row words come from the store's rows, which put a pending question first; on
// every other row they must read as the chat's own word, for a chat of this computer or another,
// archived or not.
TEST(ChatStatusWords, AgreeWithTheStoreRowsWhenNoQuestionIsPending) {
    for (const S status : allCases<S>()) {
        for (const std::optional<D>& disposition : everyDisposition) {
            SessionSummary local;
            local.status = status;
            local.disposition = disposition;
            SessionSummary archived = local;
            archived.archived = true;
            SessionSummary remote = local;
            remote.hostID = "host-7";
            for (const SessionSummary* row : {&local, &archived, &remote})
                EXPECT_EQ(label(row->status, row->disposition), row->statusLabel())
                    << caseName(status, disposition);
        }
    }
}

} // namespace
} // namespace morvane
