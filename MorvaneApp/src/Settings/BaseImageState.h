#pragma once

// What the Virtual Machines pane knows between two polls of the guest service, and the rules
// that turn it into what the base image sections show: which status block applies, the build
// stage list, the status lines and the running guests. Free of widgets.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Guests/MacVMBaseService.h"

namespace morvane {

struct MacVMPaneState {
    using Phase = MacVMBaseProgress::Phase;

    std::optional<MacVMBaseProgress> baseProgress;
    std::vector<Phase> seenBuildPhases;
    std::vector<MacVMEntry> runningVMs;
    std::optional<std::string> baseOSVersion;
    std::optional<MacVMBaseStatus> baseStatus;
    std::optional<std::string> buildError;
    bool building = false;
    bool deleting = false;
    std::optional<MacVMBaseStatus> linuxBaseStatus;
    std::optional<std::string> linuxBuildError;
    bool linuxBuilding = false;
    bool linuxDeleting = false;
    bool observingBaseVM = false;
    std::vector<std::string> bundledApps;
    bool pushingApps = false;
    std::optional<std::string> appPushStatus;
    bool addingToBase = false;
    std::optional<std::string> baseAddStatus;
    std::set<std::string> selectedPackageIDs;
    bool pushingPackages = false;
    std::optional<std::string> packagePushStatus;
    bool addingPackagesToBase = false;
    std::optional<std::string> packageAddStatus;

    // Keeps each phase of the current build once, in first-seen order; no progress ends the build.
    void recordBuildPhase(const std::optional<MacVMBaseProgress>& progress);

    enum class MacOSBlock { starting, stages, installed, buildButton };
    enum class LinuxBlock { stages, installed, buildButton };
    MacOSBlock macOSBlock() const;
    LinuxBlock linuxBlock() const;
    // The provisioning guest's screen can be shown while a macOS build has not reached `ready`.
    bool offersScreenButton() const;
    bool macOSBuildEnabled() const { return !building && !deleting; }
    bool linuxBuildEnabled(bool linuxServiceEnabled) const {
        return linuxServiceEnabled && !linuxBuilding && !linuxDeleting && !building;
    }

    struct StageRow {
        Phase phase;
        std::string label;
        bool active = false;               // the current phase, unless it is `ready`
        std::optional<double> fraction;    // of the current phase, on the active row only
        std::optional<std::string> detail; // of the current phase, on its row only, when not empty
        friend bool operator==(const StageRow&, const StageRow&) = default;
    };
    std::vector<StageRow> stageRows(GuestOS os) const;
};

// The status line of an installed base.
std::string_view baseStatusText(GuestOS os, bool provisioned);
// "Tavix " and the version, or "Tavix" without one.
std::string linuxBaseTitle(const MacVMBaseStatus& status);
// What the running-guest row shows after the guest's name.
std::string runningGuestValue(const MacVMEntry& entry);

} // namespace morvane
