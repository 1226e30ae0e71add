#pragma once

// Which device of the mesh runs a chat that a Mac hands to the mesh, and whether a chat already
// running on a host should move to a less loaded one. Pure functions of the presence cards and
// link states the caller gathers; nothing is kept or sent.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/ProjectDescriptor.h"

namespace morvane::MeshDispatchScorer {

// One device that might take the chat.
struct Candidate {
    std::string hostID;
    RunnerPresence presence; // its last published card
    bool live = false;       // this computer's link to it is up now
    bool canAcknowledgeDispatch = false;
    bool canReceiveSessionTransfer = false;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The chosen device, and the project there in which the chat starts: none when it must clone.
struct Pick {
    std::string hostID;
    std::optional<ProjectID> projectID;

    bool mustClone() const { return !projectID; }
    friend bool operator==(const Pick&, const Pick&) = default;
};

// The load difference a move must beat.
inline constexpr double rebalanceMargin = 0.15;

// Active sessions over capacity, an unbounded runner counting eight slots and a capacity below
// one counting one. Not capped.
double loadRatio(const RunnerPresence& presence);

// The eligible candidates best first: hosts that hold the project before any that must clone it,
// then (within 0.1 of load) Macs before other kinds, then the lighter load, then the host
// identifier. A host without the project qualifies only with a clone URL and when it can create
// projects.
std::vector<Pick> rank(const std::vector<Candidate>& candidates, const ProjectDescriptor& project,
                       const std::optional<BackendID>& backend, const std::set<std::string>& excluding,
                       const std::optional<std::string>& cloneURL);

// The best-ranked host that takes session transfers and already holds the project, when the
// current host's load exceeds its own by more than `rebalanceMargin`; none otherwise.
std::optional<Pick> rebalanceTarget(const RunnerPresence& current, const std::vector<Candidate>& candidates,
                                    const ProjectDescriptor& project, const std::optional<BackendID>& backend,
                                    const std::set<std::string>& excluding);

} // namespace morvane::MeshDispatchScorer
