#pragma once

// The tools that reach a chat's own guest machines: shell commands in its macOS or Linux guest,
// the guests' lifecycle (status, stop, suspend, resume, restart, kill), computer use of their
// screens one action or a batch at a time, clearing the macOS guest's notification banners, and
// handing the macOS guest to the user for a step only a person can do.
//
// The handlers run on the backend's strand and never raise: every refusal or failure is a
// reply with a sentence for the agent. A guest command and a hand-over are always put to the
// user, auto-approval or not, until the user allows that kind of command for the rest of the
// session; the lifecycle and computer-use tools ask nobody, since they act only on the chat's
// own guest.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Guests/MacVMSpec.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ApprovalCoordinator;
class ConflictCoordinator;
class MacVMManager;

// What the guest tools keep between calls, for as long as the backend lives. Touched only on
// the backend's strand.
struct ClaudeGuestToolState {
    // The user allowed this kind of guest command for the rest of the session.
    bool macVMExecSessionGranted = false;
    bool linuxVMExecSessionGranted = false;
    // Recorded from the latest run's grants.
    bool macVMComputerAllowed = false;
    bool linuxVMComputerAllowed = false;
    // The guest the session last prepared.
    std::optional<std::string> activeMacVMName;
    std::optional<std::string> activeLinuxVMName;
};

// The size and account a chat's guest is asked for (the guest service's settings).
struct ClaudeGuestResources {
    std::int64_t cpus = 1;
    std::int64_t memoryGiB = 1;
    std::string sshUser;
};

// What the guest tools need of the backend that hosts them. The getters are read when they
// matter, on `strand`; `emit`, `markInterruptRequested` and `signalRunningCLI` are called there
// too and must do nothing once their run is over.
struct ClaudeGuestToolHost {
    // The guest runtime; none answers every call that the guest service is not available.
    std::shared_ptr<MacVMManager> manager;
    // The session's approvals; must be set.
    std::shared_ptr<ApprovalCoordinator> approvals;
    // Where the shell events of a guest command go; none drains nothing.
    std::shared_ptr<ConflictCoordinator> conflictCoordinator;
    // Must be set.
    std::shared_ptr<ClaudeGuestToolState> state;
    // The backend's strand; must be set.
    boost::asio::any_io_executor strand;

    std::function<std::optional<SessionID>()> sessionID;
    // Publishes one event kind with an optional native type (the backend's `emit`).
    std::function<void(AgentEvent::Kind, std::optional<std::string>)> emit;
    // The user cancelled the run from a guest tool's question.
    std::function<void()> markInterruptRequested;
    std::function<void(std::int32_t signal)> signalRunningCLI;
    // The guest service's CPU, memory and account settings, read at each call; none asks for
    // the least guest.
    std::function<ClaudeGuestResources()> resources;
    // Whether the Linux guest's network is isolated, read as linux_vm_exec is installed (its
    // entry says so); none: not isolated.
    std::function<bool()> linuxIsolatedNetwork;
    std::function<Date()> now = &Date::now;
    // The time limit of one guest command.
    std::uint64_t hostCommandTimeoutNanos = 0;
};

// Installs the guest tools the run allows under its token, when `host.hasVMManager` and
// `host.guests` are set, in this order: mac_vm_exec (`allowMacVMExec`); the macOS computer-use
// tools, the hand-over and notification clearing (`allowMacVMComputer`); mac_vm_control (either
// grant); then the Linux ones the same way with their grants (linux_vm_exec, linux_vm_computer
// and its batch, linux_vm_control). With `host.guests` set it records the run's computer-use
// grants, whether or not any tool is installed. Each closure holds the backend weakly and
// answers denied "Session terminated" once it is gone.
boost::asio::awaitable<void> registerGuestTools(MCPApprovalServer& server, const std::string& token,
                                                const ClaudeToolRun& run, const ClaudeToolHost& host);

// The text a guest tool answers when a guest cannot be booted, resumed or used: the concurrency
// limit's own sentence, else `kind` ("macOS" or "Linux") + " VM error: " + the error's
// description.
std::string vmBootErrorMessage(const std::exception_ptr& error, std::string_view kind);

} // namespace morvane
