#include "MorvaneAppRules/DetailHeaderRules.h"

namespace morvane::DetailHeader {

ShipTarget shipTarget(const std::optional<Project>& project, const std::optional<std::string>& shipBranch) {
    ShipTarget target;
    if (!project)
        target.inherited = "main";
    else if (project->autoShipBranch)
        target.inherited = project->autoShipBranch->value;
    else
        target.inherited = project->defaultBranch.value;
    target.override = shipBranch;
    target.current = shipBranch && !shipBranch->empty() ? *shipBranch : target.inherited;
    return target;
}

ShipToggle shipToggle(bool autoShip, bool controlled, const std::string& current) {
    ShipToggle toggle;
    toggle.enabled = controlled || autoShip;
    toggle.symbol = autoShip ? "shippingbox.fill" : "shippingbox";
    if (!controlled)
        toggle.help = "Autoship requires Morvane Control — clone or move this project under Morvane Control "
                      "to enable it.";
    else if (autoShip)
        toggle.help = "Autoship on: when the agent finishes, squash-merge this branch into " + current +
                      " via the merge queue (keeps Auto on).";
    else
        toggle.help = "Autoship off: finished work waits for a manual merge.";
    return toggle;
}

std::vector<ShipDestination> shipDestinations(const ShipTarget& target,
                                              const std::vector<std::string>& branches) {
    const bool followsProject = !target.override || target.override->empty();
    std::vector<ShipDestination> rows;
    rows.push_back({"Project default (" + target.inherited + ")", std::nullopt, followsProject});
    for (const std::string& branch : branches)
        rows.push_back({branch, branch, target.override && *target.override == branch});
    return rows;
}

} // namespace morvane::DetailHeader
