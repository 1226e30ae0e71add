#pragma once

// The passes of the base builder as this application runs them: the macOS finalization with
// its MDM policy and network-volume consent passes, the Linux build, and the installations
// into the base, each given the readiness check, the guest shutdown and the agent account's
// password they share.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "MorvaneCore/GuestBases/LinuxBaseBuild.h"
#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"

namespace morvane {

class MacVMHostEngine;

struct MacVMHostBasePassOptions {
    // The engine, once it is made (it holds the builder, which holds the passes, so the passes
    // hold it weakly); none: no guest runs. Its running guests bound an installation into the
    // base.
    std::function<std::shared_ptr<MacVMHostEngine>()> engine;
    LinuxBaseBuildOptions linuxBuild;
    // The source checkout the application runs from, when it does.
    std::optional<std::filesystem::path> devRepoRoot;
};

MacVMBasePasses makeHostBasePasses(MacVMHostBasePassOptions options);

} // namespace morvane
