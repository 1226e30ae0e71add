#pragma once

// The two host-made inputs of the Linux base's bootstrap boot: the bootstrap initramfs (busybox
// and our init program, built by a shipped script once per version of that program and cached
// in the artifact cache) and the provisioning payload (the root filesystem tarball, the
// first-boot provisioning script and hook, and an optional debug marker), packed as a ustar
// archive that the guest reads straight from a raw read-only disk.
//
// The files have fixed names under the storage root; only the Linux base build touches them,
// one build at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class MacVMBaseWorkContext;

// The shipped files, relative to the asset root.
namespace LinuxAssets {
inline constexpr std::string_view bootstrapInit = "guest/linux-base-vm/bootstrap/init";
inline constexpr std::string_view buildBootstrapScript = "guest/linux-base-vm/build-bootstrap.sh";
inline constexpr std::string_view buildRootfsScript = "guest/linux-base-vm/build-rootfs.sh";
inline constexpr std::string_view provisionScript = "guest/linux-base-vm/provision/provision-linux-guest.sh";
inline constexpr std::string_view firstbootHook = "guest/linux-base-vm/provision/morvane-firstboot";
} // namespace LinuxAssets

// The first of: $MORVANE_LINUX_ASSETS/<relative>, <resources root>/LinuxAssets/<relative>, that
// exists; else the source checkout this was built from + <relative> (not tested).
std::filesystem::path linuxAsset(const MacVMBaseWorkContext& context, std::string_view relative);
std::filesystem::path linuxAsset(const std::filesystem::path& resourcesRoot, std::string_view relative);

// "morvane-bootstrap-" + the first 12 hex digits of the init program's SHA-256 + ".cpio.gz";
// "morvane-bootstrap-unhashed.cpio.gz" without an init program.
std::string bootstrapCacheName(const std::optional<std::string>& initScript);

// The cached bootstrap initramfs, built (and every older one removed) when the init program
// changed. Throws MacVMError installFailed when the script fails.
boost::asio::awaitable<std::filesystem::path> ensureBootstrapInitramfs(MacVMBaseWorkContext& context);

// `initramfs` followed by `modules` (when given) in `out`: the kernel unpacks concatenated
// archives in order. Throws std::system_error.
void writeBootstrapBootInitrd(const std::filesystem::path& initramfs,
                              const std::optional<std::filesystem::path>& modules,
                              const std::filesystem::path& out);

// "rootfs.tar.gz" for a tarball whose extension is exactly ".gz", else "rootfs.tar.xz".
std::string payloadRootfsName(const std::filesystem::path& rootfsTarball);

// Fills <storage root>/linux-prov-payload afresh: the tarball (hard-linked where it can be,
// else copied), "provision-linux-guest.sh", "morvane-firstboot", and the empty "morvane-debug"
// when the setting morvane.linuxvm.baseBuildDebug is on. Returns the folder; throws the file
// system's error.
std::filesystem::path stageProvisioningPayload(MacVMBaseWorkContext& context,
                                               const std::filesystem::path& rootfsTarball);

// <storage root>/linux-prov-payload.img: `/usr/bin/tar --format ustar -cf <image> -C <staging> .`.
// Throws MacVMError installFailed when the archiver fails.
boost::asio::awaitable<std::filesystem::path> makePayloadDiskImage(MacVMBaseWorkContext& context,
                                                                   std::filesystem::path staging);

} // namespace morvane
