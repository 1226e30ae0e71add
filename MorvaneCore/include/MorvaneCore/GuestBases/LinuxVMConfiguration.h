#pragma once

// The emulator machines of Linux guests: a guest cloned from the Linux base, and the two build
// boots of the base itself. The kernel is started directly with the bundle's initial RAM disk
// and command line, the bundle's disk is the root device and the console goes to a file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMSpec.h"
#include "MorvaneCore/Guests/QemuMachine.h"

namespace morvane {

// The command line of a base guest: the root disk, the serial console the emulator writes to
// a file, and our own start-up program (the base has no service manager).
inline constexpr std::string_view defaultLinuxCommandLine =
    "root=/dev/vda rw rootfstype=ext4 console=ttyS0 init=/opt/morvane/guest-init net.ifnames=0 panic=-1 "
    "quiet";
// The provisioning boot's when the base build's debug switch is on: every kernel message on the
// console.
inline constexpr std::string_view debugLinuxCommandLine =
    "root=/dev/vda rw rootfstype=ext4 console=ttyS0 init=/opt/morvane/guest-init net.ifnames=0 panic=-1 "
    "loglevel=7 ignore_loglevel";
// The bootstrap boot's: its init program is the initramfs's own.
inline constexpr std::string_view bootstrapLinuxCommandLine = "console=ttyS0 loglevel=4";

// The tag prefix of the shared host folders: each mount is its own 9p device tagged
// "morvane-<name>", mounted by the guest at /mnt/morvane/<name>.
inline constexpr std::string_view morvaneShareTag = "morvane-";

std::string linuxProvisionCommandLine(bool debug);
// The bundle's "cmdline" trimmed, or `defaultLinuxCommandLine` when it is missing or blank.
std::string linuxCommandLine(const MacVMBundle& bundle);

// `requested` CPUs, at least 1, at most all but one of the host's processors (at least 1).
int clampLinuxCPU(int requested);
// `memoryGiB` in MiB, at least 512 MiB, at most the host's memory.
std::int64_t clampLinuxMemoryMiB(std::int64_t memoryGiB);

// The mounts by share name, a later mount replacing an earlier one of the same name, in the
// order their names first appeared.
std::vector<MacVMSpec::Mount> uniqueLinuxMounts(const std::vector<MacVMSpec::Mount>& mounts);

// The guest's display: one screen of this size, which the guest's display server takes.
inline constexpr int linuxDisplayWidth = 1920;
inline constexpr int linuxDisplayHeight = 1200;

// A guest booted from `bundle` ("vmlinux", "initrd.img" only when present, "cmdline", "Disk.img",
// qcow2 or raw by its content): `clampLinuxCPU(cpus)` processors, `clampLinuxMemoryMiB(memoryGiB)`
// of memory, the network card on `mac` (a fresh locally administered address when it is not one
// station's), the user network with the agent ports forwarded, one share per mount name (the
// later mount of a name wins), the display surface at `linuxDisplayWidth` × `linuxDisplayHeight`,
// its console in "console.log" of `runtimeDirectory`. Throws MacVMError kernelMissing when the
// bundle has no kernel.
QemuMachineConfig makeLinuxConfiguration(const MacVMBundle& bundle, int cpus, int memoryGiB,
                                         std::string_view mac, const std::vector<MacVMSpec::Mount>& mounts,
                                         std::filesystem::path runtimeDirectory);

// The machine of a guest of `os` booted from `bundle`: `makeLinuxConfiguration` for a Linux guest.
// Throws std::runtime_error for a macOS guest, which cannot run on this host.
QemuMachineConfig makeConfiguration(const MacVMBundle& bundle, GuestOS os, int cpus, int memoryGiB,
                                    std::string_view mac, const std::vector<MacVMSpec::Mount>& mounts,
                                    std::filesystem::path runtimeDirectory);

// Guests booted by the emulator from the machine `makeConfiguration` makes of each request (its
// bundle, processors, memory, MAC address and mounts), each run in a folder of its own under
// `runtimeRoot`; the guest's address is the user network's fixed one. `accel` none takes the
// request's, and a request with none hardware virtualisation when usable. `isolatedNetwork`,
// asked at each boot, keeps a guest from reaching anything beyond its forwards; none (or false)
// lets it out through the host. Made, it ends the emulators an earlier life left running under
// `runtimeRoot` (`endRecordedQemuMachines`).
MacVMMachineFactory qemuMachineFactory(std::filesystem::path runtimeRoot,
                                       std::optional<QemuAccel> accel = std::nullopt,
                                       std::function<bool()> isolatedNetwork = {});

// The bootstrap boot of a base being built: the bundle's kernel, the bootstrap initrd, "Disk.img"
// (raw) read-write and the payload image read-only as the second disk; no network, display or
// shares. Throws MacVMError kernelMissing when the bundle has no kernel.
QemuMachineConfig linuxBootstrapConfiguration(const MacVMBundle& bundle,
                                              const std::filesystem::path& bootstrapInitrd,
                                              const std::filesystem::path& payloadImage,
                                              std::filesystem::path runtimeDirectory);

// The provisioning boot: the bundle's kernel and initrd, the provisioning command line,
// "Disk.img" read-write, the user network with the agent port forwarded; no display or shares.
QemuMachineConfig linuxProvisionConfiguration(const MacVMBundle& bundle, bool debug,
                                              std::filesystem::path runtimeDirectory);

// Whether `file` starts as a qcow2 image does.
bool isQcow2Image(const std::filesystem::path& file);

} // namespace morvane
