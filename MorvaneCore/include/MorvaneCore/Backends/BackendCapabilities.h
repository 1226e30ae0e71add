#pragma once

#include <set>
#include <utility>
#include <vector>

#include "MorvaneCore/Backends/SandboxMode.h"
#include "MorvaneProtocol/Approval.h"

namespace morvane {

// What an agent backend supports; each backend fixes its value when it is created. The
// constructor takes every field so that no backend inherits a capability by omission.
struct BackendCapabilities {
    bool interactiveApprovals;               // a tool call can wait for the user's approval
    std::set<AlwaysScope> allowAlwaysScopes; // the allow-always scopes the backend can honour
    bool canModifyToolInput;                 // an approval may replace the call's input
    bool partialMessageStreaming;            // text arrives while a message is still produced
    bool emitsThinking;
    bool emitsFileChangeEvents;
    bool nativeResume;                     // the vendor tool resumes its own stored sessions
    std::vector<SandboxMode> sandboxModes; // the modes the vendor tool accepts, in order
    bool followUpWhileRunning;             // a follow-up may be sent during a running turn

    BackendCapabilities(bool interactiveApprovals, std::set<AlwaysScope> allowAlwaysScopes,
                        bool canModifyToolInput, bool partialMessageStreaming, bool emitsThinking,
                        bool emitsFileChangeEvents, bool nativeResume, std::vector<SandboxMode> sandboxModes,
                        bool followUpWhileRunning)
        : interactiveApprovals(interactiveApprovals), allowAlwaysScopes(std::move(allowAlwaysScopes)),
          canModifyToolInput(canModifyToolInput), partialMessageStreaming(partialMessageStreaming),
          emitsThinking(emitsThinking), emitsFileChangeEvents(emitsFileChangeEvents),
          nativeResume(nativeResume), sandboxModes(std::move(sandboxModes)),
          followUpWhileRunning(followUpWhileRunning) {}

    friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;
};

} // namespace morvane
