#pragma once

// The backend of a chat whose agent this build cannot run yet: every run fails at once with
// `spawnFailed`, so the chat shows the error and waits for input instead of running the chat
// with another vendor's agent.

#include <memory>

#include "MorvaneCore/Backends/AgentBackend.h"

namespace morvane {

class UnavailableBackend final : public AgentBackend {
public:
    explicit UnavailableBackend(BackendID id);

    BackendID id() const override { return id_; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }
    // The stream ends with BackendError spawnFailed "<backend>: this agent cannot run in this
    // build yet".
    std::unique_ptr<AgentEventStream> start(RunSpec spec) override;
    std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) override;
    // Nothing runs, so there is nothing to send to or answer: notRunning.
    boost::asio::awaitable<void> send(AgentInput input) override;
    boost::asio::awaitable<void> respond(ApprovalID id, Decision decision, std::string decidedBy) override;
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> shutdown() override;

private:
    std::unique_ptr<AgentEventStream> failedRun() const;

    BackendID id_;
    BackendCapabilities capabilities_;
};

} // namespace morvane
