// Replica placement: who is eligible, the always-on members beside the rendezvous choice, and
// the stability of the choice when members come and go. Scores and their order are pinned to
// python's hashlib over the same bytes (fixtures below), so every computer ranks alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DavevaPythonPeer.h"
#include "MorvaneCore/Daveva/DavevaPlacement.h"

namespace morvane {
namespace {

using Member = DavevaPlacement::Member;
using Hosts = std::set<std::string>;

// hashlib.sha256(uuid.UUID(project).bytes + host.encode()) ranks these hosts, highest first:
// fir, dogwood, alder, elm, cedar, birch.
constexpr const char* davevaPlacementProject = "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D";

// Eligible but not always-on: such a host gets a replica only if its score is among the highest.
Member davevaPlacementOther(std::string host) {
    return Member{
        .hostID = std::move(host), .canMirrorDaveva = true, .holdsProjectKey = true, .alwaysOn = false};
}
// Eligible and always-on: such a host is chosen whatever its score and whatever the count.
Member davevaPlacementAlwaysOn(std::string host) {
    return Member{
        .hostID = std::move(host), .canMirrorDaveva = true, .holdsProjectKey = true, .alwaysOn = true};
}

// The owner's host is named "owner" unless a test says otherwise, so a member with that name is
// the one to be left out.
Hosts davevaPlacementSet(const std::vector<Member>& members, int count = DavevaPlacement::defaultReplicaCount,
                         const std::string& owner = "owner") {
    return DavevaPlacement::replicaSet(davevaPlacementProject, members, owner, count);
}

TEST(DavevaPlacementScore, IsSHA256OfTheUUIDBytesAndTheHost) {
    EXPECT_EQ(testing::davevaHex(DavevaPlacement::score(davevaPlacementProject, "alder")),
              "65f0ed4bbe72f3a9830cac96fe7fd2ef4f3e02ae937ede1322ffb692a6741c8e");
    // The project is hashed as its 16 bytes and not as text, so capitals and small letters give
    // the same score. With an empty host the digest covers those 16 bytes alone.
    EXPECT_EQ(testing::davevaHex(DavevaPlacement::score("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5d", "")),
              "e51ac448275c874d88776175efebb5df96e51247743a73847f39a7c1b6778ebc");
    // A project that is no full UUID is refused and not hashed as it stands, which would give a
    // ranking no other computer shares.
    EXPECT_THROW(DavevaPlacement::score("3F2A9C1D", "alder"), std::invalid_argument);
}

TEST(DavevaPlacementReplicaSet, ChoosesTheAlwaysOnAndTheHighestScoringOthers) {
    const std::vector<Member> six = {davevaPlacementOther("alder"), davevaPlacementOther("birch"),
                                     davevaPlacementOther("cedar"), davevaPlacementOther("dogwood"),
                                     davevaPlacementOther("elm"),   davevaPlacementOther("fir")};
    // Both are always-on and would be chosen at any count; the one flag cleared on each is the
    // only thing that keeps them out.
    Member noMirror = davevaPlacementAlwaysOn("nomirror");
    noMirror.canMirrorDaveva = false;
    Member noKey = davevaPlacementAlwaysOn("nokey");
    noKey.holdsProjectKey = false;
    struct Case {
        const char* name;
        std::vector<Member> members;
        int count;
        Hosts expected;
    };
    // The count covers only the members that are not always-on: three always-on hosts and a count
    // of 1 give four replicas, with elm taken because it ranks above birch. A count above the
    // number of members takes them all, and one below zero acts as 0. In the last case fir is
    // always-on and also the best of the others, so it uses up the single place and alder is not
    // chosen.
    const std::vector<Case> cases = {
        {"nobody", {}, 2, {}},
        {"nobody eligible", {noMirror, noKey, davevaPlacementAlwaysOn("owner")}, 5, {}},
        {"the two best of six", six, 2, {"fir", "dogwood"}},
        {"more wanted than there are", six, 10, {"alder", "birch", "cedar", "dogwood", "elm", "fir"}},
        {"the owner with every flag never chosen",
         {davevaPlacementAlwaysOn("owner"), davevaPlacementOther("birch")},
         2,
         {"birch"}},
        {"ineligible always-on members left out",
         {noMirror, noKey, davevaPlacementOther("cedar")},
         2,
         {"cedar"}},
        {"three always-on and the better of two others",
         {davevaPlacementAlwaysOn("a1"), davevaPlacementOther("birch"), davevaPlacementAlwaysOn("a2"),
          davevaPlacementOther("elm"), davevaPlacementAlwaysOn("a3")},
         1,
         {"a1", "a2", "a3", "elm"}},
        {"none wanted: only the always-on",
         {davevaPlacementAlwaysOn("a1"), davevaPlacementOther("fir")},
         0,
         {"a1"}},
        {"a negative count counts as none",
         {davevaPlacementAlwaysOn("a1"), davevaPlacementOther("fir")},
         -3,
         {"a1"}},
        {"an always-on member also listed as another collapses",
         {davevaPlacementAlwaysOn("fir"), davevaPlacementOther("fir"), davevaPlacementOther("alder")},
         1,
         {"fir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(davevaPlacementSet(c.members, c.count), c.expected);
    }
}

TEST(DavevaPlacementReplicaSet, DependsOnTheMembersNotTheirOrderAndMovesOneHostAtATime) {
    std::vector<Member> members = {davevaPlacementOther("alder"),    davevaPlacementOther("birch"),
                                   davevaPlacementOther("cedar"),    davevaPlacementOther("dogwood"),
                                   davevaPlacementOther("elm"),      davevaPlacementOther("fir"),
                                   davevaPlacementAlwaysOn("always")};
    const Hosts chosen = davevaPlacementSet(members, 3);
    EXPECT_EQ(chosen, (Hosts{"always", "fir", "dogwood", "alder"}));
    // Works on a copy, since the steps further down still need members as it was. Reversing and
    // then turning by two gives a fixed new order, so a failure can be repeated.
    std::vector<Member> reordered = members;
    std::reverse(reordered.begin(), reordered.end());
    std::rotate(reordered.begin(), reordered.begin() + 2, reordered.end());
    EXPECT_EQ(davevaPlacementSet(reordered, 3), chosen);

    // Computes the choice afresh from the members without one host, with the same count of 3, as
    // if that host had left.
    const auto without = [&](const std::string& host) {
        std::vector<Member> rest;
        std::copy_if(members.begin(), members.end(), std::back_inserter(rest),
                     [&](const Member& m) { return m.hostID != host; });
        return davevaPlacementSet(rest, 3);
    };
    // An unchosen member leaving changes nothing; a chosen one is replaced by the next in score
    // order (elm after fir, dogwood, alder).
    EXPECT_EQ(without("birch"), chosen);
    EXPECT_EQ(without("cedar"), chosen);
    // fir and alder keep their replicas and only elm is new, so one departure moves a single
    // replica.
    EXPECT_EQ(without("dogwood"), (Hosts{"always", "fir", "alder", "elm"}));
    // The always-on host took none of the three places, so nobody replaces it: three replicas
    // remain, and elm stays out.
    EXPECT_EQ(without("always"), (Hosts{"fir", "dogwood", "alder"}));
}

TEST(DavevaPlacementEligible, KeepsInputOrder) {
    Member noKey = davevaPlacementOther("nokey");
    noKey.holdsProjectKey = false;
    const std::vector<Member> members = {davevaPlacementOther("elm"), noKey, davevaPlacementAlwaysOn("owner"),
                                         davevaPlacementAlwaysOn("birch")};
    // Compared as vectors, so the order counts here, unlike in the sets above. nokey falls out for
    // its missing key and owner for its name, although it has every flag; the always-on birch is
    // not moved ahead of elm.
    EXPECT_EQ(DavevaPlacement::eligible(members, "owner"),
              (std::vector<Member>{davevaPlacementOther("elm"), davevaPlacementAlwaysOn("birch")}));
}

} // namespace
} // namespace morvane
