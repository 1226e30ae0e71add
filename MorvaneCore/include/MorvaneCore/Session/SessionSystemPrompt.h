#pragma once

// The text a chat's agent gets appended to its own system prompt on every run, resume and
// turn: where it runs and which of the system's tools it has (only tools the run is really
// offered are named), how version control works in the shared trunk checkout, and its role in
// an orchestration. Pure functions of the controller's facts, so that the wording is read and
// tested apart from the actor that sends it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Backends/OrchestrationMode.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane::SessionSystemPrompt {

// The sandbox and tool guidance of a sandboxed chat, from the tools its run is offered: the
// build environment (with or without the host through host_exec), then a paragraph for each
// offered guest and container tool family, then the choice between container and guests when a
// guest's exec tool is offered. `maxConcurrentVMs` is the cap the VM paragraphs state;
// `linuxVMIsolatedNetwork` says that the Linux VM's paragraph tells of no network.
std::string sandboxBuildGuidance(const MCPToolSet& offered, ComputerUseVMType defaultComputerUseVMType,
                                 std::int64_t maxConcurrentVMs, bool linuxVMIsolatedNetwork = false);

// The shared-trunk guidance for the project's base branch and its trunk branch.
std::string skerrowVersionControlGuidance(std::string_view base, std::string_view trunkBranch);

// The shared-trunk guidance when the chat works in its project's trunk checkout (its worktree
// path is the project's resolved trunk path); the trunk branch is the project's trunk setting,
// "morvane/trunk" without one. None otherwise.
std::optional<std::string> skerrowSystemPrompt(const std::optional<Project>& project,
                                               const std::optional<std::string>& worktreePath);

// A worker when the run can ask its supervisor; a supervisor when an orchestration effort runs
// in a Control project and the run has the supervisor's three tools; none otherwise.
std::optional<OrchestrationMode::Role> orchestraRole(const MCPToolSet& offered, bool orchestraEffort,
                                                     bool controlProject);

// The environment guidance and then the shared-trunk guidance, blank ones dropped, joined by
// one empty line, then the role's prompt after them (`OrchestrationMode::combinedSystemPrompt`);
// none when nothing remains.
std::optional<std::string> appendedSystemPrompt(const std::optional<std::string>& environment,
                                                const std::optional<std::string>& skerrow,
                                                std::optional<OrchestrationMode::Role> role);

} // namespace morvane::SessionSystemPrompt
