#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostCredentials.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class ApprovalCoordinator;
class ApprovalServerRegistry;
class ConflictCoordinator;
class MCPApprovalServer;
class ProcessHandle;
class ProcessHost;
class SettingsStore;

// The last lines `codex exec` wrote to its standard error: fifty kept, the last ten quoted.

// The Codex CLI in its non-interactive exec mode as an `AgentBackend`. Every turn is one
// `codex exec --json` process that reads the turn on its standard input, writes one JSON object
// per line (`CodexExecDecoder`) and exits when the turn is over; a follow-up is a new process
// that resumes the CLI's thread by the id the previous one reported. The CLI never asks for
// approval: its commands are confined by its own sandbox on the host, or by the Linux container
// the run takes place in.
//
// Only a container run gets the system's tools and command reports, under a bearer token of its
// own on the container's approval server; a host run works with the CLI's own tools alone.
//
// An actor: its state lives on its own strand and every operation hops there first. Held by
// `std::shared_ptr` (`create`); the tasks it starts beside a run hold it weakly.
class CodexExecBackend final : public AgentBackend, public std::enable_shared_from_this<CodexExecBackend> {
public:
    struct Configuration {
        // A bare name is looked up on the PATH by the process host (or inside the container).
        std::string executable = "codex";
        std::function<Date()> now = [] { return Date::now(); };
    };
    using ContainerManager = ClaudeCodeBackend::ContainerManager;

    static constexpr std::uint64_t interruptGraceNanos = 5'000'000'000ULL;
    static constexpr std::uint64_t shutdownGraceNanos = 3'000'000'000ULL;
    static constexpr std::string_view sendUnsupportedMessage =
        "codex exec is single-shot; follow-ups resume a new run";
    // The argument that makes the CLI read the turn from its standard input: the turn is never
    // an argument, where a long one would pass the kernel's limit on one argument and one
    // beginning with a dash would read as an option.
    static constexpr std::string_view promptFromStdin = "-";

    // Starts nothing. `processHost` and `settings` must outlive the backend. A run that asks for
    // a container fails without a container manager, or when its container has no control
    // socket: it never falls back to the host. Without a registry a container run gets no tools.
    static std::shared_ptr<CodexExecBackend>
    create(boost::asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
           std::shared_ptr<ApprovalCoordinator> approvals, std::shared_ptr<ContainerManager> containerManager,
           std::shared_ptr<ConflictCoordinator> conflictCoordinator,
           std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, const SettingsStore& settings,
           ClaudeHostCredentialProvider hostGitHub = {});
    ~CodexExecBackend() override;

    BackendID id() const override { return BackendID::codexExec; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }

    std::unique_ptr<AgentEventStream> start(RunSpec spec) override;
    std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) override;
    // Always raises `unsupported`: a follow-up is a new run that resumes the thread.
    boost::asio::awaitable<void> send(AgentInput input) override;
    boost::asio::awaitable<void> respond(ApprovalID id, Decision decision, std::string decidedBy) override;
    // Settles a stalled host command of the system's tools, which the tool runtime runs.
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill) override;
    // SIGINT now and SIGKILL after `interruptGraceNanos` when the CLI runs; before it runs only
    // marks the run, which then ends as interrupted whatever the CLI does.
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> shutdown() override;

    ApprovalCoordinator& approvals() const { return *approvals_; }
    // The CLI's thread id last reported: what the next `resume` passes back.
    boost::asio::awaitable<std::optional<std::string>> backendSessionID();

    // What one run launches: the executable and its arguments, and whether the turn goes to
    // the CLI's standard input.
    struct Launch {
        std::vector<std::string> argv; // the executable first
        bool promptOnStdin = false;
    };
    // The command line of a run. `serverOptions` adds the options that point the CLI at the
    // system's tool server through the container's control bridge and let it call that server's
    // tools.
    static Launch launchPlan(const RunSpec& run, const std::optional<std::string>& resumeID,
                             const Configuration& configuration, bool containerised, bool externalMCPAllowed,
                             bool serverOptions);
    // "danger-full-access" in a container (the container is the sandbox), else the run's mode.
    static std::string sandboxMode(const std::optional<SandboxMode>& mode, bool containerised);
    // The turn's text with the guidance before it, when both say something.
    static std::string execPrompt(const std::string& text, const std::optional<std::string>& guidance);
    // The run a resume makes.
    static RunSpec runSpec(const ResumeSpec& spec) { return spec.asRunSpec(); }
    // The environment of a container run before its hooks: the container's with the run's over it.
    static std::map<std::string, std::string> containerBaseEnvironment(const RunSpec& run);

    struct RunState;

private:
    CodexExecBackend(boost::asio::any_io_executor executor, Configuration configuration,
                     ProcessHost& processHost, std::shared_ptr<ApprovalCoordinator> approvals,
                     std::shared_ptr<ContainerManager> containerManager,
                     std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                     std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
                     const SettingsStore& settings, ClaudeHostCredentialProvider hostGitHub);

    std::unique_ptr<AgentEventStream> makeStream(RunSpec run, std::optional<std::string> resumeSessionID);
    void emit(RunState& state, AgentEvent::Kind kind, std::optional<std::string> nativeType = std::nullopt);
    void checkOnStrand() const;

    static boost::asio::awaitable<void> runLoop(std::shared_ptr<CodexExecBackend> self, RunSpec run,
                                                std::optional<std::string> resumeSessionID,
                                                std::shared_ptr<RunState> state);
    boost::asio::awaitable<void> launch(const RunSpec& run, const std::optional<std::string>& resumeSessionID,
                                        RunState& state);
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> launchInContainer(const RunSpec& run, Launch& plan,
                                                                             RunState& state);
    boost::asio::awaitable<void> readOutput(RunState& state);
    boost::asio::awaitable<void> failRun(std::exception_ptr error, RunState& state);
    boost::asio::awaitable<void> teardownRunState(RunState& state);
    static boost::asio::awaitable<void> readStderr(LineStream lines, std::shared_ptr<AgentStderrTail> tail);
    // Where command reports go: the chat's session and conflict coordinator, read on the strand.
    // Called only while the backend is held, so it may refer to it without owning it.
    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>>
    reportTarget(CodexExecBackend* self);
    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>>
    reportTargetOnStrand(CodexExecBackend* self);

    static boost::asio::awaitable<std::optional<std::string>>
    backendSessionIDOnStrand(std::shared_ptr<CodexExecBackend> self);
    static boost::asio::awaitable<void> interruptOnStrand(std::shared_ptr<CodexExecBackend> self);
    static boost::asio::awaitable<void> shutdownOnStrand(std::shared_ptr<CodexExecBackend> self);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;

    // Constant.
    BackendCapabilities capabilities_;
    Configuration configuration_;
    ProcessHost& processHost_;
    std::shared_ptr<ApprovalCoordinator> approvals_;
    std::shared_ptr<ContainerManager> containerManager_;
    std::shared_ptr<ConflictCoordinator> conflictCoordinator_;
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry_;
    const SettingsStore& settings_;
    ClaudeHostCredentialProvider hostGitHub_;

    // Touched only on the strand. What belongs to one run lives in its `RunState`; these
    // outlast runs.
    std::shared_ptr<RunState> run_;
    std::shared_ptr<ClaudeCommandReports> commandReports_;
    // Serves a container run's agent the system's tools; made with the backend.
    std::shared_ptr<ClaudeCodeBackend> toolRuntime_;
    std::optional<SessionID> sessionID_;
    std::uint64_t provisionalSeq_ = 0;
    bool terminating_ = false;
    std::optional<std::string> backendSessionID_;
};

} // namespace morvane
