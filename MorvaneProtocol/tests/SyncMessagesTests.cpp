// The names of the client messages and of the host broadcasts: each is the wire name of the
// message it is or becomes, so a misspelt case would reach no peer.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {
namespace {

TEST(ClientMsg, EachCaseCarriesItsWireName) {
    const SessionID s("S-1");
    const std::vector<std::pair<ClientMsg, std::string_view>> cases{
        {ClientMsg::approvalRespond(ApprovalID("A-1"), Decision::allow()), "approvalRespond"},
        {ClientMsg::sendInput(s, AgentInput::ofText("hi")), "sendInput"},
        {ClientMsg::interrupt(s), "interrupt"},
        {ClientMsg::startChat(StartChatRequest{.projectID = ProjectID("P-1"), .message = "go"}), "startChat"},
        {ClientMsg::renameSession(s, "New title"), "renameSession"},
        {ClientMsg::setFavorite(s, true), "setFavorite"},
        {ClientMsg::setArchived(s, true), "setArchived"},
        {ClientMsg::deleteSession(s), "deleteSession"},
        {ClientMsg::setSessionModel(s, std::nullopt), "setSessionModel"},
        {ClientMsg::setSessionEffort(s, "high"), "setSessionEffort"},
        {ClientMsg::setSessionAuto(s, false), "setSessionAuto"},
        {ClientMsg::setSessionAutoShip(s, true), "setSessionAutoShip"},
        {ClientMsg::setSessionShipBranch(s, "main"), "setSessionShipBranch"},
        {ClientMsg::listSessions(), "listSessions"},
        {ClientMsg::listDashboard(), "listDashboard"},
    };
    for (const auto& [message, name] : cases)
        EXPECT_EQ(message.tag(), name);
}

TEST(ClientMsg, CasesWithTheSamePayloadStayDistinct) {
    const SessionID s("S-1");
    EXPECT_EQ(ClientMsg::setFavorite(s, true), ClientMsg::setFavorite(s, true));
    EXPECT_NE(ClientMsg::setFavorite(s, true), ClientMsg::setArchived(s, true));
    EXPECT_NE(ClientMsg::setSessionAuto(s, true), ClientMsg::setSessionAutoShip(s, true));
    EXPECT_NE(ClientMsg::interrupt(s), ClientMsg::deleteSession(s));
    EXPECT_NE(ClientMsg::listSessions(), ClientMsg::listDashboard());
    // An absent model and an empty one are different requests.
    EXPECT_NE(ClientMsg::setSessionModel(s, std::nullopt), ClientMsg::setSessionModel(s, ""));
}

TEST(HostBroadcast, EachCaseCarriesTheNameOfItsHostMessage) {
    const SessionID s("S-1");
    const std::vector<std::pair<HostBroadcast, std::string_view>> cases{
        {HostBroadcast::events(s, {}), "events"},
        {HostBroadcast::approvalRequested(ApprovalRequest{}), "approvalRequested"},
        {HostBroadcast::approvalResolved(ApprovalResolved{}), "approvalResolved"},
        {HostBroadcast::sessionUpdated(wire::SessionSummary{}), "sessionUpdated"},
        {HostBroadcast::sessionList({}), "sessionList"},
        {HostBroadcast::dashboard(DashboardSnapshot{}), "dashboard"},
        {HostBroadcast::toolSummaries(s, {ToolSummaryLine{"call-1", "Ran the tests"}}), "toolSummaries"},
        {HostBroadcast::transcriptReverted(s, 12, 3), "transcriptReverted"},
        {HostBroadcast::macPairRequested(WireMacPairRequest{"mac-2", "Studio"}), "macPairRequested"},
        {HostBroadcast::macPairResolved("mac-2", false), "macPairResolved"},
        {HostBroadcast::settings(SyncedSettings{true}), "settings"},
    };
    for (const auto& [broadcast, name] : cases)
        EXPECT_EQ(broadcast.tag(), name);
}

TEST(HostBroadcast, ARevertWithoutAnEpochDiffersFromOneWithEpochZero) {
    const SessionID s("S-1");
    EXPECT_EQ(HostBroadcast::transcriptReverted(s, 5, std::nullopt),
              HostBroadcast::transcriptReverted(s, 5, std::nullopt));
    EXPECT_NE(HostBroadcast::transcriptReverted(s, 5, std::nullopt),
              HostBroadcast::transcriptReverted(s, 5, 0));
    EXPECT_NE(HostBroadcast::transcriptReverted(s, 5, 0), HostBroadcast::transcriptReverted(s, 6, 0));
}

} // namespace
} // namespace morvane
