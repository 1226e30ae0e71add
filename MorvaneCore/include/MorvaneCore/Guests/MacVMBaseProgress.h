#pragma once

// How far the build of a base image has come, as the settings window shows it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// How far a base build has come.
struct MacVMBaseProgress {
    enum class Phase {
        downloadingRestoreImage,
        installing,
        firstBootSetup,
        provisioning,
        installingAgent,
        finalizing,
        ready
    };
    static constexpr std::array<Phase, 7> phases{
        Phase::downloadingRestoreImage, Phase::installing, Phase::firstBootSetup, Phase::provisioning,
        Phase::installingAgent,         Phase::finalizing, Phase::ready};

    Phase phase = Phase::downloadingRestoreImage;
    std::optional<double> fraction; // 0 to 1 when known
    std::optional<std::string> detail;

    // What the build of a base for `os` is doing in this phase, as the user reads it.
    static std::string_view label(Phase phase, GuestOS os);
    std::string_view label(GuestOS os) const { return label(phase, os); }
    friend bool operator==(const MacVMBaseProgress&, const MacVMBaseProgress&) = default;
};

// The phases' raw values are their case names (`rawValue`, `enumFromRaw`).
template <> struct EnumStrings<MacVMBaseProgress::Phase> {
    static constexpr std::array<std::string_view, 7> values{
        "downloadingRestoreImage", "installing", "firstBootSetup", "provisioning",
        "installingAgent",         "finalizing", "ready"};
};

} // namespace morvane
