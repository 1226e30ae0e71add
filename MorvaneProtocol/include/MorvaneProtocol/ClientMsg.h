#pragma once

// The commands a device sends to the Mac that owns a chat. Each case's payload holds its
// values under the keys they travel under.

#include <optional>
#include <string>
#include <utility>

#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/StartChatRequest.h"

namespace morvane {

struct ClientMsgApprovalRespond {
    ApprovalID approvalID;
    Decision decision;
};
BOOST_DESCRIBE_STRUCT(ClientMsgApprovalRespond, (), (approvalID, decision))

struct ClientMsgSendInput {
    SessionID sessionID;
    AgentInput input;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSendInput, (), (sessionID, input))

// The cases that name a chat and nothing else.
struct ClientMsgSession {
    SessionID sessionID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSession, (), (sessionID))

struct ClientMsgStartChat {
    StartChatRequest request;
};
BOOST_DESCRIBE_STRUCT(ClientMsgStartChat, (), (request))

struct ClientMsgRenameSession {
    SessionID sessionID;
    std::string title;
};
BOOST_DESCRIBE_STRUCT(ClientMsgRenameSession, (), (sessionID, title))

// The cases that switch one setting of a chat.
struct ClientMsgSessionFlag {
    SessionID sessionID;
    bool flag = false;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionFlag, (), (sessionID, flag))

struct ClientMsgSessionModel {
    SessionID sessionID;
    std::optional<std::string> model; // absent: the host's choice
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionModel, (), (sessionID, model))

struct ClientMsgSessionEffort {
    SessionID sessionID;
    std::optional<std::string> effort;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionEffort, (), (sessionID, effort))

struct ClientMsgSessionShipBranch {
    SessionID sessionID;
    std::optional<std::string> branch;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionShipBranch, (), (sessionID, branch))

// An acquire or release of file locks, asked of the Mac that arbitrates the project's locks;
// the case alone tells the two apart.
struct ClientMsgDavevaLock {
    DavevaLockRequest davevaLock;
};
BOOST_DESCRIBE_STRUCT(ClientMsgDavevaLock, (), (davevaLock))

// The requester's messages of a brokered agent sign-in on the host.
struct ClientMsgAgentLoginBegin {
    WireAgentLoginBegin agentLogin;
};
BOOST_DESCRIBE_STRUCT(ClientMsgAgentLoginBegin, (), (agentLogin))

struct ClientMsgAgentLoginCallback {
    WireAgentLoginCallback agentLogin;
};
BOOST_DESCRIBE_STRUCT(ClientMsgAgentLoginCallback, (), (agentLogin))

struct ClientMsgAgentLoginCancel {
    std::string requestID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgAgentLoginCancel, (), (requestID))

struct ClientMsgNone {};
BOOST_DESCRIBE_STRUCT(ClientMsgNone, (), ())

struct ClientMsg
    : TaggedUnion<
          Case<"approvalRespond", ClientMsgApprovalRespond>, Case<"sendInput", ClientMsgSendInput>,
          Case<"interrupt", ClientMsgSession>, Case<"startChat", ClientMsgStartChat>,
          Case<"renameSession", ClientMsgRenameSession>, Case<"setFavorite", ClientMsgSessionFlag>,
          Case<"setArchived", ClientMsgSessionFlag>, Case<"deleteSession", ClientMsgSession>,
          Case<"setSessionModel", ClientMsgSessionModel>, Case<"setSessionEffort", ClientMsgSessionEffort>,
          Case<"setSessionAuto", ClientMsgSessionFlag>, Case<"setSessionAutoShip", ClientMsgSessionFlag>,
          Case<"setSessionShipBranch", ClientMsgSessionShipBranch>, Case<"listSessions", ClientMsgNone>,
          Case<"listDashboard", ClientMsgNone>, Case<"davevaLockAcquire", ClientMsgDavevaLock>,
          Case<"davevaLockRelease", ClientMsgDavevaLock>, Case<"agentLoginBegin", ClientMsgAgentLoginBegin>,
          Case<"agentLoginCallback", ClientMsgAgentLoginCallback>,
          Case<"agentLoginCancel", ClientMsgAgentLoginCancel>> {
    using ApprovalRespond = Case<"approvalRespond", ClientMsgApprovalRespond>;
    using SendInput = Case<"sendInput", ClientMsgSendInput>;
    using Interrupt = Case<"interrupt", ClientMsgSession>;
    using StartChat = Case<"startChat", ClientMsgStartChat>;
    using RenameSession = Case<"renameSession", ClientMsgRenameSession>;
    using SetFavorite = Case<"setFavorite", ClientMsgSessionFlag>;
    using SetArchived = Case<"setArchived", ClientMsgSessionFlag>;
    using DeleteSession = Case<"deleteSession", ClientMsgSession>;
    using SetSessionModel = Case<"setSessionModel", ClientMsgSessionModel>;
    using SetSessionEffort = Case<"setSessionEffort", ClientMsgSessionEffort>;
    using SetSessionAuto = Case<"setSessionAuto", ClientMsgSessionFlag>;
    using SetSessionAutoShip = Case<"setSessionAutoShip", ClientMsgSessionFlag>;
    using SetSessionShipBranch = Case<"setSessionShipBranch", ClientMsgSessionShipBranch>;
    using ListSessions = Case<"listSessions", ClientMsgNone>;
    using ListDashboard = Case<"listDashboard", ClientMsgNone>;
    using DavevaLockAcquire = Case<"davevaLockAcquire", ClientMsgDavevaLock>;
    using DavevaLockRelease = Case<"davevaLockRelease", ClientMsgDavevaLock>;
    using AgentLoginBegin = Case<"agentLoginBegin", ClientMsgAgentLoginBegin>;
    using AgentLoginCallback = Case<"agentLoginCallback", ClientMsgAgentLoginCallback>;
    using AgentLoginCancel = Case<"agentLoginCancel", ClientMsgAgentLoginCancel>;

    static constexpr std::string_view unknownTypeDescription = "Unknown ClientMsg ";

    using TaggedUnion::TaggedUnion;
    MORVANE_OUT_OF_LINE_UNION_MEMBERS(ClientMsg);

    static ClientMsg approvalRespond(ApprovalID approval, Decision decision) {
        return ApprovalRespond{{std::move(approval), std::move(decision)}};
    }
    static ClientMsg sendInput(SessionID session, AgentInput input) {
        return SendInput{{std::move(session), std::move(input)}};
    }
    static ClientMsg interrupt(SessionID session) { return Interrupt{{std::move(session)}}; }
    static ClientMsg startChat(StartChatRequest request) { return StartChat{{std::move(request)}}; }
    static ClientMsg renameSession(SessionID session, std::string title) {
        return RenameSession{{std::move(session), std::move(title)}};
    }
    static ClientMsg setFavorite(SessionID session, bool flag) {
        return SetFavorite{{std::move(session), flag}};
    }
    static ClientMsg setArchived(SessionID session, bool flag) {
        return SetArchived{{std::move(session), flag}};
    }
    static ClientMsg deleteSession(SessionID session) { return DeleteSession{{std::move(session)}}; }
    static ClientMsg setSessionModel(SessionID session, std::optional<std::string> model) {
        return SetSessionModel{{std::move(session), std::move(model)}};
    }
    static ClientMsg setSessionEffort(SessionID session, std::optional<std::string> effort) {
        return SetSessionEffort{{std::move(session), std::move(effort)}};
    }
    static ClientMsg setSessionAuto(SessionID session, bool flag) {
        return SetSessionAuto{{std::move(session), flag}};
    }
    static ClientMsg setSessionAutoShip(SessionID session, bool flag) {
        return SetSessionAutoShip{{std::move(session), flag}};
    }
    static ClientMsg setSessionShipBranch(SessionID session, std::optional<std::string> branch) {
        return SetSessionShipBranch{{std::move(session), std::move(branch)}};
    }
    static ClientMsg listSessions() { return ListSessions{}; }
    static ClientMsg listDashboard() { return ListDashboard{}; }
    static ClientMsg davevaLockAcquire(DavevaLockRequest request) {
        return DavevaLockAcquire{{std::move(request)}};
    }
    static ClientMsg davevaLockRelease(DavevaLockRequest request) {
        return DavevaLockRelease{{std::move(request)}};
    }
    static ClientMsg agentLoginBegin(WireAgentLoginBegin begin) {
        return AgentLoginBegin{{std::move(begin)}};
    }
    static ClientMsg agentLoginCallback(WireAgentLoginCallback callback) {
        return AgentLoginCallback{{std::move(callback)}};
    }
    static ClientMsg agentLoginCancel(std::string requestID) {
        return AgentLoginCancel{{std::move(requestID)}};
    }
};
MORVANE_EXTERN_VALUE_EQUALITY(ClientMsg);

} // namespace morvane
