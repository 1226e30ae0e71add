#pragma once

// What the tests of the remote commands do with the chats, the same whether the commands run in
// the whole store or over the domains alone: `Base` is the fixture that makes the chats, runs
// their turns and scripts their agents, and the test's chats are of `chatProject`.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane::testing {

template <class Base> class RemoteCommandsChats : public Base {
protected:
    using Base::backends;
    using Base::clockSeconds;
    using Base::controller;
    using Base::create;
    using Base::result;
    using Base::run;
    using Base::settle;

    static int count(const std::vector<HostBroadcast>& values,
                     const std::function<bool(const HostBroadcast&)>& is) {
        int n = 0;
        for (const auto& value : values)
            n += is(value) ? 1 : 0;
        return n;
    }
    static bool isDashboard(const HostBroadcast& value) { return value.is<HostBroadcast::Dashboard>(); }
    static std::function<bool(const HostBroadcast&)> updateOf(const SessionID& id) {
        return [id](const HostBroadcast& value) {
            const auto* summary = value.payloadIf<HostBroadcast::SessionUpdated>();
            return summary && summary->sessionID == id;
        };
    }

    // A chat of the project with a controller and no turn running.
    SessionID idleChat(bool useWorktree = false) {
        Chats::CreateSessionOptions o;
        o.title = "Remote target";
        o.useWorktree = useWorktree;
        o.startRun = false;
        return create(chatProject, std::move(o));
    }
    // A chat whose first turn runs, so that the test can feed it events.
    SessionID runningChat(const std::string& prompt = "start") {
        Chats::CreateSessionOptions o;
        o.title = "Running";
        o.prompt = prompt;
        o.useWorktree = false;
        o.startRun = true;
        SessionID id = create(chatProject, std::move(o));
        settle();
        EXPECT_EQ(backends.at(id)->runCount(), 1u);
        return id;
    }
    AgentEvent eventIn(const SessionID& id, AgentEvent::Kind kind) {
        AgentEvent e;
        e.sessionID = id;
        e.at = Date::fromReferenceSeconds(clockSeconds);
        e.kind = std::move(kind);
        return e;
    }
    void requestApproval(const SessionID& id, const std::string& approval) {
        ApprovalRequest request;
        request.id = ApprovalID(approval);
        request.sessionID = id;
        request.toolName = "Bash";
        request.title = "Run the tests";
        backends.at(id)->run(0)->yield(eventIn(id, kind::ApprovalRequested{request}));
        settle();
        ASSERT_EQ(result(controller(id)->snapshot()).pendingApprovals.size(), 1u);
    }

    // The command's `WireError`, or none when it succeeded.
    std::optional<WireError> failureOf(boost::asio::awaitable<void> command) {
        try {
            run(std::move(command));
        } catch (const WireError& error) {
            return error;
        }
        return std::nullopt;
    }

    Project chatProject;
};

} // namespace morvane::testing
