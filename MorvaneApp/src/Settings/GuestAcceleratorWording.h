#pragma once

// What the Virtual Machines pane says about the accelerator of Linux guests, decided without a
// display and without running the emulator: from the user's choice, whether /dev/kvm opens, and
// the verdict the last guest start remembered.

#include <optional>
#include <string>

#include "MorvaneCore/Guests/QemuAccelChoice.h"

namespace morvane::GuestAcceleratorWording {

std::string caption(QemuAccelPreference preference, bool kvmUsable,
                    const std::optional<QemuKVMProbeRecord>& probe);

} // namespace morvane::GuestAcceleratorWording
