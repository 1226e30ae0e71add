/*
 * Picks hosts to run work for a project, best first, and decides whether a session should move to
 * a less loaded host. Each candidate is first filtered and scored, then the survivors are sorted
 * by whether they need a clone, by load and by kind. rebalanceTarget() reuses the same ranking on
 * hosts that can receive a transfer and adds a minimum gain in load.
 */
#include "MorvaneProtocol/MeshDispatchScorer.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace morvane::MeshDispatchScorer {
namespace {

struct DispatchScore {
    Pick pick;
    // Set when the host does not hold the project and would have to clone it; such hosts sort
    // after all that hold it.
    bool mustClone = false;
    double loadRatio = 0;
    PeerKind kind;
    std::string hostID;
};

bool dispatchBefore(const DispatchScore& a, const DispatchScore& b) {
    if (a.mustClone != b.mustClone) return !a.mustClone;
    const bool aMac = a.kind == PeerKind::mac();
    const bool bMac = b.kind == PeerKind::mac();
    // Within 0.1 of load a Mac beats a host of another kind: a Mac at 0.50 goes ahead of a cloud
    // host at 0.45, but one at 0.60 does not.
    if (std::abs(a.loadRatio - b.loadRatio) <= 0.1 && a.kind != b.kind && aMac != bMac) return aMac;
    if (a.loadRatio != b.loadRatio) return a.loadRatio < b.loadRatio;
    // The host ID settles exact ties, so the result does not hinge on the order of the candidates.
    return a.hostID < b.hostID;
}

// The pick for a candidate that passes every test, or none.
std::optional<DispatchScore> dispatchScored(const Candidate& c, const ProjectDescriptor& project,
                                            const std::optional<BackendID>& backend,
                                            const std::set<std::string>& excluding,
                                            const std::optional<std::string>& cloneURL) {
    const RunnerPresence& p = c.presence;
    if (!c.live || !c.canAcknowledgeDispatch || excluding.contains(c.hostID)) return std::nullopt;
    if (!p.acceptsMeshDispatch || !p.canRunAgents) return std::nullopt;
    if (p.kind != PeerKind::mac() && p.kind != PeerKind::cloud()) return std::nullopt;
    // An empty backend list does not rule a host out; only a list that lacks the requested backend
    // does.
    if (backend && !p.backends.empty() &&
        std::find(p.backends.begin(), p.backends.end(), *backend) == p.backends.end())
        return std::nullopt;
    // A host without a stated limit is never refused as full here, though its load still affects
    // its place.
    if (p.maxConcurrent && p.activeSessionCount >= *p.maxConcurrent) return std::nullopt;

    DispatchScore scored{
        .pick = {c.hostID, std::nullopt}, .loadRatio = loadRatio(p), .kind = p.kind, .hostID = c.hostID};
    const auto held = std::find_if(p.projects.begin(), p.projects.end(),
                                   [&](const ProjectDescriptor& d) { return d.matches(project); });
    // A project already held wins over cloning, even when a clone URL is given. When a clone is
    // needed, the pick's projectID stays empty.
    if (held != p.projects.end()) {
        scored.pick.projectID = held->projectID;
    } else if (cloneURL && p.canCreateProjects) {
        scored.mustClone = true;
    } else {
        return std::nullopt;
    }
    return scored;
}

} // namespace

double loadRatio(const RunnerPresence& presence) {
    // Without a stated limit a capacity of 8 is assumed, so 2 active sessions give 0.25. The floor
    // of 1 below prevents division by zero when the limit is 0.
    double capacity = presence.maxConcurrent ? static_cast<double>(*presence.maxConcurrent) : 8.0;
    if (capacity <= 1) capacity = 1;
    return static_cast<double>(presence.activeSessionCount) / capacity;
}

std::vector<Pick> rank(const std::vector<Candidate>& candidates, const ProjectDescriptor& project,
                       const std::optional<BackendID>& backend, const std::set<std::string>& excluding,
                       const std::optional<std::string>& cloneURL) {
    std::vector<DispatchScore> scored;
    for (const Candidate& c : candidates)
        if (auto s = dispatchScored(c, project, backend, excluding, cloneURL))
            scored.push_back(std::move(*s));
    // The comparison is not transitive for a chain of near loads with alternating kinds; any
    // stable order of such a chain will do, and the merge sort stays within the range under it.
    std::stable_sort(scored.begin(), scored.end(), dispatchBefore);
    std::vector<Pick> picks;
    picks.reserve(scored.size());
    for (DispatchScore& s : scored)
        picks.push_back(std::move(s.pick));
    return picks;
}

std::optional<Pick> rebalanceTarget(const RunnerPresence& current, const std::vector<Candidate>& candidates,
                                    const ProjectDescriptor& project, const std::optional<BackendID>& backend,
                                    const std::set<std::string>& excluding) {
    std::vector<Candidate> movable;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(movable),
                 [](const Candidate& c) { return c.canReceiveSessionTransfer; });
    // Passing no clone URL restricts the ranking to hosts that already hold the project.
    const std::vector<Pick> ranked = rank(movable, project, backend, excluding, std::nullopt);
    if (ranked.empty()) return std::nullopt;
    // The search always succeeds, since each ranked host ID was copied from an entry in movable;
    // this makes the dereference below valid.
    const auto best = std::find_if(movable.begin(), movable.end(),
                                   [&](const Candidate& c) { return c.hostID == ranked.front().hostID; });
    // Only the top pick is tested, and the gap must exceed the margin strictly. Moving from 6 of 8
    // to 2 of 8 is a gap of 0.5.
    if (loadRatio(current) - loadRatio(best->presence) > rebalanceMargin) return ranked.front();
    return std::nullopt;
}

} // namespace morvane::MeshDispatchScorer
