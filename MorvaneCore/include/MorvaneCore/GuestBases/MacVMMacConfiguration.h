#pragma once

// What a macOS guest machine is asked to be (the installer of a new base, a maintenance boot of
// the base), and the shared pieces of every guest's configuration: the bounded CPU count and
// the sparse raw disk image. The machine itself comes from `MacVMBaseWorkContext::makeMachine`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMSpec.h"

namespace morvane {

// The bounds the machine layer puts on a guest.
inline constexpr int macVMMinimumCPUs = 1;
inline constexpr int macVMMaximumCPUs = 64;
inline constexpr int macVMMinimumMemoryGiB = 1;
inline constexpr int macVMMaximumMemoryGiB = 1024;

// `requested` within the machine bounds, then never more than all but one of the host's
// processors (at least 1): a guest never takes the whole host.
int clampCPU(int requested, int hostProcessors, int minimumAllowed = macVMMinimumCPUs,
             int maximumAllowed = macVMMaximumCPUs);
// The same for this host's processor count.
int clampCPU(int requested);

// Whether `text` is a MAC address "xx:xx:xx:xx:xx:xx" (hex digits, either case).
bool isMACAddress(std::string_view text);

// A macOS guest on `bundle`: CPUs bounded by `clampCPU`, memory within the machine bounds, the
// given MAC address or a new random locally administered one when it does not parse, and the
// mounts in order. `name` is also the machine's label.
MacVMMachineRequest makeMacMachineRequest(std::string name, const MacVMBundle& bundle, int cpus,
                                          int memoryGiB, std::string_view mac,
                                          std::vector<MacVMSpec::Mount> mounts);

// One folder-sharing device of a macOS guest.
struct MacVMShareDevice {
    struct Directory {
        // The folder's name in the automount share; empty on a device of its own.
        std::string name;
        std::string host;
        bool readOnly = false;
        friend bool operator==(const Directory&, const Directory&) = default;
    };
    // The automount device, which the guest shows under `macOSShareRoot`, one folder per name;
    // otherwise a device of one mount, which the guest mounts at `guestTarget` itself.
    bool automount = false;
    // "morvane-mount-<index>", the mount's place in the list; empty for the automount device,
    // whose tag is the machine layer's.
    std::string tag;
    std::string guestTarget;
    std::vector<Directory> directories;
    friend bool operator==(const MacVMShareDevice&, const MacVMShareDevice&) = default;
};

// The folder-sharing devices of a macOS guest for `mounts`: a device of its own for each mount
// that `recreatesHostPath` recreates (the device the guest script mounts), in mount order, then
// one automount device with every other mount under its name, a later mount of a name
// replacing an earlier one in the earlier one's place. No mounts, no devices.
std::vector<MacVMShareDevice> macShareDevices(const std::vector<MacVMSpec::Mount>& mounts);

// The installer's guest of a new base ("base-install"): the larger of the image's minimum CPU
// count and 4 (bounded), 8 GiB, a fresh MAC address, no shared folders.
MacVMMachineRequest macInstallMachineRequest(const MacVMBundle& staging, int minimumSupportedCPUs);

// A raw disk image of `sizeBytes` that holds no data blocks (a sparse file). An existing file is
// kept as it is, whatever its size. Throws MacVMError installFailed ("could not create disk
// image at <path>") when the file cannot be made, std::system_error when it cannot be sized.
void createDiskImage(const std::filesystem::path& path, std::uint64_t sizeBytes);

} // namespace morvane
