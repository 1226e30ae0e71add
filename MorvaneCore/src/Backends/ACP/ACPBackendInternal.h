#pragma once

// What the backend's source files share: the state of one run. Internal to the backend.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/ACP/GrokACPDecoder.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

// The agent's answer that it needs a sign-in before it does what was asked (the protocol's
// "auth_required" error): the run's failure as worded, and the agent's own reason.
class ACPSignInRequired : public BackendError {
public:
    ACPSignInRequired(BackendError error, std::string refusal)
        : BackendError(std::move(error)), refusal_(std::move(refusal)) {}
    const std::string& refusal() const { return refusal_; }

private:
    std::string refusal_;
};

// A request of the handshake; an error becomes the run's failure, worded with the agent and the
// step (an `ACPSignInRequired` when the agent wants a sign-in first).
boost::asio::awaitable<JSONValue> acpHandshakeRequest(JSONRPCConnection& rpc, std::string agent,
                                                      std::string method, JSONValue params,
                                                      std::uint64_t timeoutNanos);

// Everything one run holds, made afresh for each run, so that no flag, process, connection or
// token of one run is seen by the next. Touched only on the backend's strand; tasks that may
// outlive the run hold it weakly.
struct ACPBackend::RunState : std::enable_shared_from_this<ACPBackend::RunState> {
    RunState(std::shared_ptr<AgentEventChannel> channel, const RunSpec& run)
        : channel(std::move(channel)), sessionID(run.sessionID), autoApprove(run.autoApprove) {}

    std::shared_ptr<AgentEventChannel> channel;
    SessionID sessionID;
    bool autoApprove = false;
    GrokACPDecoder decoder;

    std::shared_ptr<ProcessHandle> handle;
    std::shared_ptr<JSONRPCConnection> rpc;
    // The environment the agent was started with: what the launch set, and for a host run also
    // what the engine's own environment passes on. A sign-in reads its keys from here.
    std::map<std::string, std::string> agentEnv;
    bool agentInheritsEngineEnvironment = false;

    bool interruptRequested = false;
    bool sawRunFinished = false;

    std::shared_ptr<AgentStderrTail> tail = std::make_shared<AgentStderrTail>();
    std::optional<LineStream> stderrLines;
    std::shared_ptr<OneShotEvent> stderrDone;
    // Set once the notification relay has emitted everything it read.
    std::shared_ptr<OneShotEvent> notificationsDone;

    // A container run's approval server, its token and the container's name.
    std::shared_ptr<MCPApprovalServer> interceptorServer;
    std::optional<std::string> interceptorToken;
    std::optional<std::string> activeContainerName;
    // The system's tools registered under the token: the only ones a permission request may
    // be answered for as the system's own.
    MCPToolSet registeredTools;

    // Permission requests between their arrival and their reply, and the one waiter for none.
    int inflightApprovals = 0;
    // Set once the run's end has cancelled what waited for the user: a request that reaches the
    // user's question after that is denied with this reason at once instead of waiting for an
    // answer nobody can give any more.
    std::optional<std::string> approvalsClosed;
    std::shared_ptr<OneShotEvent> approvalsDrained;

    // The GitHub credentials' clean-up; runs exactly once when the run ends.
    std::function<void()> cleanup;
    bool cleanedUp = false;

    void runCleanup() {
        if (cleanedUp) return;
        cleanedUp = true;
        if (cleanup) cleanup();
    }
};

} // namespace morvane
