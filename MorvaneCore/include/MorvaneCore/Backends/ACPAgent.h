#pragma once

// An agent that speaks the Agent Client Protocol, as much of it as a sandbox needs: whether it
// can run inside a container at all, and which folders of the user's home hold its configuration
// (seeded into a sandboxed chat's agent home). The catalogue of such agents comes with their
// backend; until then no backend has an entry, so every sandboxed chat of one runs with an
// unseeded home.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/BackendID.h"

namespace morvane {

struct ACPAgent {
    bool supportsContainerizedRuns = false;
    std::vector<std::string> containerHomeDirs;

    // The catalogue entry (or the generic configured agent) for the backend; none for a backend
    // that is not such an agent.
    static std::optional<ACPAgent> forBackend(BackendID backend);
};

} // namespace morvane
