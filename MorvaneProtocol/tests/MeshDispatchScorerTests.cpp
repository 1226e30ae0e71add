// Choosing the host for a dispatched chat and the target of a rebalance from presence cards.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/MeshDispatchScorer.h"

namespace morvane {
namespace {

using MeshDispatchScorer::Candidate;
using MeshDispatchScorer::Pick;

// The chat's project on this computer, and the same project as another host names it.
ProjectDescriptor dispatchLocalProject() {
    // Shares all values but the ID with the project made by `dispatchHeldAs`, so a host can be
    // matched only by something other than the ID.
    return ProjectDescriptor{ProjectID("P-local"), "morvane", std::string("abc123"), std::nullopt, "main"};
}
ProjectDescriptor dispatchHeldAs(std::string remoteID) {
    return ProjectDescriptor{ProjectID(std::move(remoteID)), "morvane", std::string("abc123"), std::nullopt,
                             "main"};
}
// Differs in both ID and name, and in the "abc123" value, so it must not be taken for the chat's
// project.
ProjectDescriptor dispatchOtherProject() {
    return ProjectDescriptor{ProjectID("P-other"), "other", std::string("fff000"), std::nullopt, "main"};
}

// Builds a card that passes the eligibility checks as long as a slot is free, so a test changes
// just the field it is about. Without `max` the runner has no limit.
RunnerPresence dispatchPresence(PeerKind kind, std::int64_t active,
                                std::optional<std::int64_t> max = std::nullopt) {
    RunnerPresence p;
    p.hostName = "host";
    p.kind = std::move(kind);
    p.canRunAgents = true;
    p.acceptsMeshDispatch = true;
    p.activeSessionCount = active;
    p.maxConcurrent = max;
    // The unrelated project stands first, so a match has to search the list and not simply take
    // its first entry.
    p.projects = {dispatchOtherProject(), dispatchHeldAs("P-remote")};
    p.canCreateProjects = true;
    return p;
}

// All three flags start out true. Tests that need a dead link or a host without transfers switch
// one off.
Candidate dispatchCandidate(std::string host, RunnerPresence p) {
    return Candidate{std::move(host), std::move(p), true, true, true};
}

std::vector<std::string> dispatchHosts(const std::vector<Pick>& picks) {
    std::vector<std::string> hosts;
    for (const Pick& p : picks)
        hosts.push_back(p.hostID);
    return hosts;
}

// Puts the arguments that vary in front and gives them defaults. By default no backend is asked
// for, no host is excluded, and there is no clone URL, so a host lacking the project drops out.
std::vector<Pick> dispatchRanked(const std::vector<Candidate>& candidates,
                                 const std::optional<std::string>& cloneURL = std::nullopt,
                                 const std::optional<BackendID>& backend = std::nullopt,
                                 const std::set<std::string>& excluding = {}) {
    return MeshDispatchScorer::rank(candidates, dispatchLocalProject(), backend, excluding, cloneURL);
}

// Without a limit the divisor is 8: 20 sessions give 20 / 8 = 2.5, so a ratio can exceed 1. A
// limit of 0 or below is treated as 1, which avoids dividing by zero: 3 / 1 = 3 for a limit of 0,
// and 2 / 1 = 2 for -5.
TEST(MeshDispatchScorer, LoadRatioCountsAnUnboundedRunnerAsEightSlots) {
    struct Case {
        std::int64_t active;
        std::optional<std::int64_t> max;
        double ratio;
    };
    for (const Case& c : {Case{20, std::nullopt, 2.5}, Case{6, std::nullopt, 0.75}, Case{0, 1, 0},
                          Case{1, 4, 0.25}, Case{3, 0, 3}, Case{2, -5, 2}})
        EXPECT_DOUBLE_EQ(MeshDispatchScorer::loadRatio(dispatchPresence(PeerKind::mac(), c.active, c.max)),
                         c.ratio)
            << c.active;
}

// Starts each time from a candidate that would qualify and spoils it in one respect, so an empty
// ranking can be traced to that one check.
TEST(MeshDispatchScorer, EveryEligibilityTestLeavesTheCandidateOut) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(Candidate&);
    };
    // Kinds are compared exactly, so "Mac" with a capital is not the Mac kind. Fullness is judged
    // from active sessions against the limit and not from the load ratio: 0 of 0 gives a ratio of
    // 0, yet the host has no slot and is left out.
    const std::vector<Case> cases{
        {"link down", [](Candidate& c) { c.live = false; }},
        {"cannot acknowledge", [](Candidate& c) { c.canAcknowledgeDispatch = false; }},
        {"excluded", [](Candidate& c) { c.hostID = "excluded"; }},
        {"refuses dispatch", [](Candidate& c) { c.presence.acceptsMeshDispatch = false; }},
        {"runs no agents", [](Candidate& c) { c.presence.canRunAgents = false; }},
        {"a phone", [](Candidate& c) { c.presence.kind = PeerKind::iphone(); }},
        {"another kind", [](Candidate& c) { c.presence.kind = PeerKind("Mac"); }},
        {"lacks the backend", [](Candidate& c) { c.presence.backends = {BackendID::claudeCode}; }},
        {"full", [](Candidate& c) { c.presence.maxConcurrent = 2, c.presence.activeSessionCount = 2; }},
        {"no slot at all",
         [](Candidate& c) { c.presence.maxConcurrent = 0, c.presence.activeSessionCount = 0; }},
        {"lacks the project, cannot clone",
         [](Candidate& c) {
             // Both changes are needed. The ranking below passes a clone URL, so a host that
             // merely lacked the project would still qualify by cloning.
             c.presence.projects = {dispatchOtherProject()};
             c.presence.canCreateProjects = false;
         }},
    };
    for (const Case& c : cases) {
        Candidate spoiled = dispatchCandidate("h", dispatchPresence(PeerKind::mac(), 0));
        c.spoil(spoiled);
        // Every case gets the same backend, clone URL and exclusion. Without them the backend and
        // exclusion cases would have nothing to fail against.
        EXPECT_TRUE(
            dispatchRanked({spoiled}, "https://example.com/r.git", BackendID::codex, {"excluded"}).empty())
            << c.what;
    }
    EXPECT_TRUE(dispatchRanked({}).empty());

    // What does not spoil: no backend asked for, an empty list of backends, a last free slot.
    Candidate open = dispatchCandidate("h", dispatchPresence(PeerKind::cloud(), 0, 1));
    // The list names a backend, but the first ranking asks for none, so it is not consulted.
    open.presence.backends = {BackendID::claudeCode};
    EXPECT_EQ(dispatchHosts(dispatchRanked({open})), std::vector<std::string>{"h"});
    // An empty list means no restriction, so a request for `acp` still passes.
    open.presence.backends = {};
    EXPECT_EQ(dispatchHosts(dispatchRanked({open}, std::nullopt, BackendID::acp)),
              std::vector<std::string>{"h"});
    // The pick carries the project ID the host itself uses, "P-remote", not the local "P-local".
    EXPECT_EQ(dispatchRanked({open}).front(), (Pick{"h", ProjectID("P-remote")}));
}

// `a-empty` has load 0 and the earlier name, while `z-busy` has 40 / 8 = 5. Holding the project
// still outranks both load and name.
TEST(MeshDispatchScorer, AHostWithoutTheProjectQualifiesOnlyToCloneAndComesLast) {
    Candidate lacking = dispatchCandidate("a-empty", dispatchPresence(PeerKind::mac(), 0));
    lacking.presence.projects = {dispatchOtherProject()};
    const Candidate busy = dispatchCandidate("z-busy", dispatchPresence(PeerKind::cloud(), 40));

    EXPECT_EQ(dispatchHosts(dispatchRanked({lacking, busy})), std::vector<std::string>{"z-busy"})
        << "no clone URL";
    const std::vector<Pick> picks = dispatchRanked({lacking, busy}, std::string());
    // Asserted because the lines below index both picks.
    ASSERT_EQ(dispatchHosts(picks), (std::vector<std::string>{"z-busy", "a-empty"}))
        << "even an empty URL clones";
    EXPECT_FALSE(picks[0].mustClone());
    EXPECT_TRUE(picks[1].mustClone());
    // The host has no ID for the project until it has cloned it, so the pick leaves it empty.
    EXPECT_EQ(picks[1].projectID, std::nullopt);
}

// Traced ratios: cloud 1 / 4 = 0.25 against Mac 3 / 10 = 0.3 differ by 0.05, so the Mac wins. At 3
// / 8 = 0.375 the gap is 0.125 and the cloud runner wins. Between two Macs 0.25 beats 0.3 although
// they are near, and equal loads fall back to the host identifier.
TEST(MeshDispatchScorer, NearLoadsPreferAMacThenTheLighterLoadThenTheHostIdentifier) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        std::vector<std::string> order;
    };
    // The candidates are listed in an order other than the expected one, so a ranking that kept
    // the input order would fail in each case.
    const std::vector<Case> cases{
        {"a Mac within 0.1 of a cloud runner",
         {dispatchCandidate("cloud", dispatchPresence(PeerKind::cloud(), 1, 4)),
          dispatchCandidate("mac", dispatchPresence(PeerKind::mac(), 3, 10))},
         {"mac", "cloud"}},
        {"a Mac further than 0.1 behind",
         {dispatchCandidate("mac", dispatchPresence(PeerKind::mac(), 3, 8)),
          dispatchCandidate("cloud", dispatchPresence(PeerKind::cloud(), 1, 4))},
         {"cloud", "mac"}},
        {"two Macs",
         {dispatchCandidate("b", dispatchPresence(PeerKind::mac(), 3, 10)),
          dispatchCandidate("a", dispatchPresence(PeerKind::mac(), 1, 4))},
         {"a", "b"}},
        {"equal loads of one kind",
         {dispatchCandidate("c", dispatchPresence(PeerKind::cloud(), 2)),
          dispatchCandidate("a", dispatchPresence(PeerKind::cloud(), 2)),
          dispatchCandidate("b", dispatchPresence(PeerKind::cloud(), 2))},
         {"a", "b", "c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dispatchHosts(dispatchRanked(c.candidates)), c.order) << c.what;
}

// The gain is the current ratio minus the candidate's. From 0.75, a host at 5 / 8 gains 0.125 and
// is refused, while one at 4 / 8 gains 0.25 and is taken.
TEST(MeshDispatchScorer, RebalanceMovesOnlyPastTheMarginToTheBestRankedHost) {
    const RunnerPresence current = dispatchPresence(PeerKind::mac(), 6); // 0.75
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        std::optional<std::string> target;
    };
    // Load 0 clears the margin easily, so in this case and the next the refusal comes from the
    // missing ability and not from the load.
    Candidate noTransfers = dispatchCandidate("light", dispatchPresence(PeerKind::mac(), 0));
    noTransfers.canReceiveSessionTransfer = false;
    Candidate mustClone = dispatchCandidate("light", dispatchPresence(PeerKind::mac(), 0));
    mustClone.presence.projects = {};
    // The current host needs no exclusion: its own ratio equals the current one, the gain is 0,
    // and the margin already refuses it.
    const std::vector<Case> cases{
        {"none", {}, std::nullopt},
        {"0.625 is within the margin",
         {dispatchCandidate("b", dispatchPresence(PeerKind::mac(), 5))},
         std::nullopt},
        {"0.5 is past it", {dispatchCandidate("b", dispatchPresence(PeerKind::mac(), 4))}, "b"},
        {"a host that takes no transfers", {noTransfers}, std::nullopt},
        {"a host that would have to clone", {mustClone}, std::nullopt},
        {"the current host itself", {dispatchCandidate("self", current)}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto pick = MeshDispatchScorer::rebalanceTarget(current, c.candidates, dispatchLocalProject(),
                                                              std::nullopt, {});
        // Compares just the host here, so that "no move" and a named target fit the same optional.
        // The project ID is checked separately when there is a pick.
        EXPECT_EQ(pick ? std::optional(pick->hostID) : std::nullopt, c.target) << c.what;
        if (pick) EXPECT_EQ(pick->projectID, ProjectID("P-remote")) << c.what;
    }

    // The Mac at 0.55 ranks before the cloud runner at 0.5 (near loads); from 0.7 it fails the
    // margin, and the cloud runner, which would pass it, is not tried.
    const std::vector<Candidate> nearLoads{
        dispatchCandidate("cloud", dispatchPresence(PeerKind::cloud(), 4)),
        dispatchCandidate("mac", dispatchPresence(PeerKind::mac(), 11, 20))};
    EXPECT_EQ(dispatchHosts(dispatchRanked(nearLoads)), (std::vector<std::string>{"mac", "cloud"}));
    // From 7 / 10 the Mac gains 0.15 and the cloud runner would gain 0.2, so these cases place the
    // margin between those two values.
    EXPECT_EQ(MeshDispatchScorer::rebalanceTarget(dispatchPresence(PeerKind::mac(), 7, 10), nearLoads,
                                                  dispatchLocalProject(), std::nullopt, {}),
              std::nullopt);
    // From 8 / 10 the Mac gains 0.25 and is taken, even though the cloud runner is lighter.
    EXPECT_EQ(MeshDispatchScorer::rebalanceTarget(dispatchPresence(PeerKind::mac(), 8, 10), nearLoads,
                                                  dispatchLocalProject(), std::nullopt, {}),
              (Pick{"mac", ProjectID("P-remote")}));
}

} // namespace
} // namespace morvane
