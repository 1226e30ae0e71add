#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/ApprovalPolicy.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Backends/RunToolAccess.h"
#include "MorvaneCore/Backends/SandboxMode.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Everything a backend needs to start a new agent run. Built afresh by the session controller
// for each start and never stored or coded. No field has a default of its own: the builder
// names every one, so a grant is never given by omission.
struct RunSpec {
    SessionID sessionID;
    // The directory the agent works in; empty when the session has none.
    std::string worktree;
    AgentInput prompt;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool autoApprove;
    ApprovalPolicy approvalPolicy;
    // Asked of agent tools that take one; the session controller leaves it absent.
    std::optional<SandboxMode> sandbox;
    // Present only for a run inside a Linux container.
    std::optional<ContainerSpec> container;
    RunToolAccess tools;
    // A ready-made tool-server configuration file; the session controller leaves it absent.
    std::optional<std::filesystem::path> mcpConfigPath;
    std::optional<std::string> appendSystemPrompt;
    std::map<std::string, std::string> extraEnv;
    std::vector<std::string> extraArgs;
};

// Everything a backend needs to continue an agent session that the vendor tool has stored.
// Carries no approval policy, sandbox, tool-server configuration or extra environment and
// arguments: a resumed session keeps those of the vendor session.
struct ResumeSpec {
    SessionID sessionID;
    // The vendor tool's own session identifier, recorded from an earlier run.
    std::string backendSessionID;
    std::string worktree;
    // Absent: resume without new input.
    std::optional<AgentInput> prompt;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool autoApprove;
    // Continue in a new vendor session branched from `backendSessionID` instead of appending.
    bool fork;
    std::optional<ContainerSpec> container;
    RunToolAccess tools;
    std::optional<std::string> appendSystemPrompt;

    // What the turn hands the vendor tool: the new input, or one with no parts.
    AgentInput promptOrEmpty() const { return prompt.value_or(AgentInput{}); }
    // The run a resume makes: its fields, the interactive policy, and none of the tool-server
    // configuration, sandbox, environment or arguments a new session would bring.
    RunSpec asRunSpec() const {
        return RunSpec{.sessionID = sessionID,
                       .worktree = worktree,
                       .prompt = promptOrEmpty(),
                       .model = model,
                       .effort = effort,
                       .autoApprove = autoApprove,
                       .approvalPolicy = ApprovalPolicy::interactive(),
                       .sandbox = std::nullopt,
                       .container = container,
                       .tools = tools,
                       .mcpConfigPath = std::nullopt,
                       .appendSystemPrompt = appendSystemPrompt,
                       .extraEnv = {},
                       .extraArgs = {}};
    }
};

} // namespace morvane
