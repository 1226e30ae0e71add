#pragma once

// Which chains of other computers this computer takes. In optimized storage, only its assigned
// share: the chains of a project whose replica placement, over the mesh as this computer knows
// it, names this computer for the chain's owner. Every computer that knows the same computers
// reaches the same placement, so the share of each is decided without asking the others. Pure
// functions; callable from anywhere.

#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Daveva/DavevaPlacement.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneProtocol/PeerKind.h"

namespace morvane {

struct DavevaShare {
    // This computer and every paired device, as placement weighs them. Every engine mirrors
    // Copies and only a cloud runner declares itself always on, so a computer's kind tells both
    // (a phone mirrors nothing). A project's key goes only over links at control scope, and every
    // host links a computer at that scope, so each computer comes to hold the project's key
    // whatever scope this one keeps for a computer it learnt of through a roster.
    static std::vector<DavevaPlacement::Member> members(std::string_view selfHostID, const PeerKind& selfKind,
                                                        const std::vector<PairedDevice>& paired);

    // Whether this computer fetches a chain of `projectUUID` whose owner is `ownerHostID`: always
    // when it owns the chain or the settings keep all Copies, else only when it is in the
    // project's replica set for that owner.
    static bool fetches(const DavevaSettings& settings, std::string_view projectUUID,
                        std::string_view ownerHostID, std::string_view selfHostID,
                        const std::vector<DavevaPlacement::Member>& members);
};

} // namespace morvane
