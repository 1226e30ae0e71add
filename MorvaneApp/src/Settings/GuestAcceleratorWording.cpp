/*
 * Picks one sentence through a chain of early returns, so the order of the tests decides which one
 * the user reads. A choice of TCG or KVM is answered inside the switch; only Automatic leaves it,
 * and then an unusable /dev/kvm is reported before any remembered verdict is looked at.
 */
#include "Settings/GuestAcceleratorWording.h"

namespace morvane::GuestAcceleratorWording {

std::string caption(QemuAccelPreference preference, bool kvmUsable,
                    const std::optional<QemuKVMProbeRecord>& probe) {
    switch (preference) {
    case QemuAccelPreference::tcg:
        return "Linux guests run under TCG, QEMU's emulator: many times slower than hardware "
               "virtualisation, but it needs nothing of this computer.";
    case QemuAccelPreference::kvm:
        if (!kvmUsable)
            return "Linux guests are set to run under KVM, but /dev/kvm cannot be used on this computer: "
                   "they will not start until you choose Automatic or Emulator (TCG).";
        // The record only adds a warning here, since the user's choice of KVM stands whatever the
        // probe found. With no record the plain sentence below is used.
        if (probe && !probe->kvmRuns)
            return "Linux guests run under KVM. Automatic found that hardware virtualisation opens here but "
                   "does not run guests, so they may hang while they boot.";
        return "Linux guests run under KVM.";
    case QemuAccelPreference::automatic:
        break;
    }
    // Comes before the record is read: with kvmUsable false, even a remembered kvmRuns of true
    // gives the emulator sentence.
    if (!kvmUsable)
        return "Automatic chose the emulator: /dev/kvm cannot be used on this computer, so Linux guests run "
               "under TCG, many times slower.";
    if (!probe)
        return "Automatic decides at the first guest start, with a short test boot, whether hardware "
               "virtualisation (KVM) runs guests on this computer.";
    if (probe->kvmRuns)
        return "Automatic chose hardware virtualisation: a test boot ran under KVM on this computer.";
    return "Automatic chose the emulator: hardware virtualisation opens here but does not run guests, so "
           "Linux guests run under TCG, many times slower.";
}

} // namespace morvane::GuestAcceleratorWording
