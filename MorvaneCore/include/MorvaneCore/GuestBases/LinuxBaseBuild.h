#pragma once

// The build of the Linux base image (`<storage root>/linux-base/`): resolve the kernel, initrd
// and root filesystem; stage a bundle in `linux-base.building/` with an ext4 "Disk.img" made on
// the host; boot the bootstrap guest, which unpacks the root filesystem onto it from the
// payload disk and powers off; move the bundle into place; boot the installed system once so
// that its first-boot provisioning runs, watched through the guest agent until it writes
// "/var/lib/morvane/provisioned"; then turn the disk into a qcow2 image (the guests' clones
// are overlays on it) and record the status.
//
// The result boots with today's machine factory: "vmlinux", "initrd.img", "Disk.img",
// "cmdline". A finished base can be kept in a cache outside the storage root, by the hash of
// everything it was made from, so a rebuild from the same recipe takes seconds.
//
// The base-work state (one build at a time, the busy answers, force-cancel) is the caller's:
// these functions run inside one base work, on `context.executor()`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/LinuxKernel.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

class MacVMBaseWorkContext;
class QemuAccelChoice;
enum class QemuAccel;

struct LinuxBaseBuildOptions {
    LinuxArtifactSources sources;
    // The cache of finished bases (`defaultLinuxBaseCache()` for the user's); none: no cache.
    std::optional<std::filesystem::path> builtBaseCache;
    // None: what `accelerators` chooses for the build's kernel, and without them hardware
    // virtualisation when usable.
    std::optional<QemuAccel> accel;
    std::shared_ptr<QemuAccelChoice> accelerators;
    double bootstrapTimeoutSeconds = 600;
    double agentTimeoutSeconds = 300;
    double provisionTimeoutSeconds = 3600;
    double pollPauseSeconds = 5;
};

// ${XDG_CACHE_HOME:-~/.cache}/morvane/linux-base-vm
std::filesystem::path defaultLinuxBaseCache();

// The recipe of the Linux base stamped into its status.
inline constexpr std::int64_t linuxProvisioningRecipe = 2;

// The status after the bootstrap boot: installed, OS version "26.07", os linux.
MacVMBaseStatus linuxInstalledStatus();

// The status of the Linux base (`linuxBasePrebuiltPath` when set): the bundle's own with
// `installed` and `os` linux when its files are all there, else the default status for linux.
MacVMBaseStatus currentLinuxBaseStatus(MacVMBaseWorkContext& context);

// The key of a finished base in the cache: the root filesystem's recipe and every file the
// build puts into the guest.
std::string linuxBaseCacheKey(MacVMBaseWorkContext& context, const std::string& recipeKey);

// A sparse raw file of `sizeBytes` with an empty ext4 file system (label "morvane-root", root
// owned by root). Throws MacVMError installFailed.
boost::asio::awaitable<void> makeLinuxBaseDisk(std::filesystem::path disk, std::uint64_t sizeBytes);

// Builds (or takes from the cache) the base. Throws MacVMError; other errors become
// installFailed. A provisioned base is left as it is unless a prebuilt path is set.
boost::asio::awaitable<void> buildLinuxBaseImage(MacVMBaseWorkContext& context,
                                                 LinuxBaseBuildOptions options);

// The two boots. The bootstrap boot's console goes to the bundle's "bootstrap.log", the
// provisioning boot's to "provision.log".
boost::asio::awaitable<void> runLinuxBootstrapBoot(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                                                   const LinuxArtifacts& artifacts,
                                                   const LinuxBaseBuildOptions& options);
boost::asio::awaitable<void> runLinuxProvisionBoot(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                                                   const LinuxBaseBuildOptions& options);

} // namespace morvane
