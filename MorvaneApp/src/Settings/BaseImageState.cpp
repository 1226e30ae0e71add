/*
 * Turns the polled state of the base images into what their sections show. Build progress is a
 * single value for both guests, and linuxBuilding decides whose it is. Phases are collected as
 * progress arrives and later become the stage rows, so progress must be recorded on each update
 * for the list to be complete.
 */
#include "Settings/BaseImageState.h"

#include <algorithm>

namespace morvane {

// Progress that reports phases A, B, B, A leaves A, B; a missing progress empties the list for the
// next build.
void MacVMPaneState::recordBuildPhase(const std::optional<MacVMBaseProgress>& progress) {
    if (!progress) {
        if (!seenBuildPhases.empty()) seenBuildPhases.clear();
        return;
    }
    if (std::find(seenBuildPhases.begin(), seenBuildPhases.end(), progress->phase) == seenBuildPhases.end())
        seenBuildPhases.push_back(progress->phase);
}

// The order matters: a running macOS build hides an installed base, while a Linux build falls
// through to the installed or button block.
MacVMPaneState::MacOSBlock MacVMPaneState::macOSBlock() const {
    if (building && !baseProgress && !linuxBuilding) return MacOSBlock::starting;
    if (baseProgress && building && !linuxBuilding) return MacOSBlock::stages;
    if (baseStatus && baseStatus->installed) return MacOSBlock::installed;
    return MacOSBlock::buildButton;
}

// There is no starting block here: until progress arrives, a Linux build still shows the installed
// or button block.
MacVMPaneState::LinuxBlock MacVMPaneState::linuxBlock() const {
    if (baseProgress && linuxBuilding) return LinuxBlock::stages;
    if (linuxBaseStatus && linuxBaseStatus->installed) return LinuxBlock::installed;
    return LinuxBlock::buildButton;
}

bool MacVMPaneState::offersScreenButton() const {
    // The stages block implies that baseProgress is set, so the dereference relies on the left
    // test running first.
    return macOSBlock() == MacOSBlock::stages && baseProgress->phase != Phase::ready;
}

std::vector<MacVMPaneState::StageRow> MacVMPaneState::stageRows(GuestOS os) const {
    std::vector<StageRow> rows;
    for (const Phase phase : seenBuildPhases) {
        StageRow row{phase, std::string(MacVMBaseProgress::label(phase, os))};
        const bool current = baseProgress && baseProgress->phase == phase;
        // Once the phase is `ready` no row is active, so no fraction or detail is shown.
        row.active = current && phase != Phase::ready;
        if (row.active) {
            row.fraction = baseProgress->fraction;
            if (baseProgress->detail && !baseProgress->detail->empty()) row.detail = baseProgress->detail;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string_view baseStatusText(GuestOS os, bool provisioned) {
    if (os == GuestOS::macOS)
        return provisioned ? "Ready \u2014 builds + computer use + semantic AX."
                           : "Computer use ready. Toolchain provisioning incomplete \u2014 rebuild.";
    // What the guest recipe installs: Xorg, the accessibility bus and Firefox ESR, no desktop.
    return provisioned ? "Ready \u2014 Tavix desktop guest (Xorg, Firefox ESR + computer use)."
                       : "Installed \u2014 firstboot provisioning incomplete; rebuild.";
}

std::string linuxBaseTitle(const MacVMBaseStatus& status) {
    if (!status.osVersion || status.osVersion->empty()) return "Tavix";
    return "Tavix " + *status.osVersion;
}

std::string runningGuestValue(const MacVMEntry& entry) {
    // A known address wins even while the guest is still booting.
    if (entry.ipAddress) return *entry.ipAddress;
    return entry.booting ? "booting\u2026" : "running";
}

} // namespace morvane
