#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneCore/Backends/BackendCapabilities.h"
#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Backends/RunSpec.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ApprovalCoordinator;

// The answer a request still waiting for the user gets once its run can no longer take one:
// the backend gives it when the agent's output ends, the chat to what a run leaves behind.
inline constexpr std::string_view orphanedApprovalReason = "The run ended before this request was answered.";

// The one way the engine runs an AI coding agent, whatever vendor tool is behind it. A session
// controller owns one backend per chat; a later turn is a new `start` or `resume` on the same
// object. Implementations are actors: their operations run serially on their own strand and
// may be called from any task.
class AgentBackend {
public:
    virtual ~AgentBackend() = default;

    // Fixed per backend type.
    virtual BackendID id() const = 0;
    // Fixed for the life of the object.
    virtual const BackendCapabilities& capabilities() const = 0;
    // The system's tools a run with these grants gets from this backend: `offeredTools` of the
    // grants and the services the backend was made with, so callable from any task. By default
    // none, for a backend that serves none of the system's tools.
    virtual MCPToolSet offeredTools(const RunToolAccess& tools) const;

    // Synchronous so that the caller holds the stream before any event is produced. Never
    // raises: a run that cannot start ends its stream with the error.
    virtual std::unique_ptr<AgentEventStream> start(RunSpec spec) = 0;
    // As `start`, continuing the stored vendor session.
    virtual std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) = 0;

    // A follow-up user turn for the running agent; raises `BackendError`.
    virtual boost::asio::awaitable<void> send(AgentInput input) = 0;
    // Answers a pending approval through the backend's approval coordinator, naming
    // `decidedBy` as the decider; raises `BackendError`.
    virtual boost::asio::awaitable<void> respond(ApprovalID id, Decision decision, std::string decidedBy) = 0;
    // Stops the current turn.
    virtual boost::asio::awaitable<void> interrupt() = 0;
    // Abandons a stuck tool call on the user's request. By default skips are ignored.
    virtual boost::asio::awaitable<void> skipToolCall(ToolCall call);
    // Settles a process reported as stalled, terminating it when `kill` is true. By default
    // stall decisions are ignored.
    virtual boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill);
    // Ends the session's agent and releases what the backend holds.
    virtual boost::asio::awaitable<void> shutdown() = 0;

protected:
    // The answer rule every backend shares: an identifier the coordinator never saw raises
    // `protocolViolation` "No outstanding approval <id>"; one answered before is no error,
    // since two devices may answer the same card.
    static boost::asio::awaitable<void> resolveApproval(ApprovalCoordinator& coordinator, ApprovalID id,
                                                        Decision decision, std::string decidedBy);
};

} // namespace morvane
