#pragma once

// The three host files a Linux base is built from: a kernel the emulator boots directly, its
// initial RAM disk and a root filesystem tarball. By default all three come from a Debian root
// filesystem that `guest/linux-base-vm/build-rootfs.sh` builds with mmdebstrap from Debian's
// signed archive (cached by recipe hash outside the clone). A source set in the settings is
// downloaded through the artifact cache instead, and only when it is pinned: an HTTP artifact
// by its SHA-256 (checked while it streams), an image by its digest.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class LinuxArtifactCache;
class MacVMBaseWorkContext;
class SettingsStore;

// The pins the settings' download sources need: 64 hexadecimal digits each.
inline constexpr std::string_view linuxKernelSHA256Key = "morvane.linuxvm.kernelSHA256";
inline constexpr std::string_view linuxInitrdSHA256Key = "morvane.linuxvm.initrdSHA256";
inline constexpr std::string_view linuxRootfsSHA256Key = "morvane.linuxvm.rootfsSHA256";

struct LinuxArtifacts {
    std::filesystem::path kernel; // always <storage root>/linux-artifacts/vmlinux
    std::filesystem::path initrd;
    std::filesystem::path rootfsTarball;
    // The disk and file-system modules the bootstrap boot loads for this kernel (a newc cpio
    // appended to the bootstrap initramfs); none for a downloaded kernel, which must have them
    // built in.
    std::optional<std::filesystem::path> bootstrapModules;
    // The recipe hash of the built root filesystem when all three came from it: a finished base
    // made from them may be cached under it. None for downloaded parts.
    std::optional<std::string> recipeKey;
};

// Where the parts come from besides the settings.
struct LinuxArtifactSources {
    // The guest agent put into the built root filesystem.
    std::filesystem::path agentExecutable;
    // Downloads for the sources the settings name; without it such a source fails.
    std::shared_ptr<LinuxArtifactCache> downloads;
};

// ---- Kernel formats (pure) -----------------------------------------------------------------

enum class LinuxKernelFormat {
    rawArm64Image, // more than 60 bytes, "ARMd" at 56
    gzip,          // 1F 8B
    efiZboot,      // "MZ" … "zimg"
    other,         // copied unchanged (an x86_64 bzImage among them)
};

LinuxKernelFormat linuxKernelFormat(std::string_view bytes);

// 0 when fewer than four bytes remain at `offset`.
std::uint32_t readLE32(std::string_view data, std::size_t offset);
// Up to the first NUL, the end of the data or 32 bytes; invalid UTF-8 replaced.
std::string readCString(std::string_view data, std::size_t offset);

// The compressed kernel inside an EFI zboot image.
struct LinuxZbootPayload {
    std::string compression; // lower case
    std::size_t offset = 0;
    std::size_t size = 0;
};
// Throws MacVMError kernelMissing when the named compression is unknown or its magic absent.
LinuxZbootPayload locateZbootPayload(std::string_view image);

// The release after the first "Linux version " (to a space, line feed or NUL, at most 128
// bytes), else, in an x86 bzImage, the version string its setup header points at; none when
// absent or empty.
std::optional<std::string> kernelReleaseOf(std::string_view bytes);
std::optional<std::string> kernelRelease(const std::filesystem::path& kernel);

// ---- Host files ------------------------------------------------------------------------------

inline const std::vector<std::filesystem::path>& defaultExecutableFolders() {
    static const std::vector<std::filesystem::path> folders{"/opt/homebrew/bin", "/usr/local/bin",
                                                            "/usr/bin"};
    return folders;
}
// The first executable `name` in `folders`, else what `/usr/bin/env which` finds.
std::optional<std::filesystem::path>
findExecutable(std::string_view name,
               const std::vector<std::filesystem::path>& folders = defaultExecutableFolders());

// Decompresses `payload` ("gzip" with /usr/bin/gunzip, "zstd" with the zstd found) into
// `target`. A run that exits non-zero but wrote output counts as done. Throws MacVMError
// kernelMissing.
void decompressKernel(const std::filesystem::path& payload, std::string_view compression,
                      const std::filesystem::path& target,
                      const std::vector<std::filesystem::path>& folders = defaultExecutableFolders());

// `out` made bootable from the downloaded `raw` (kept when it exists already, without reading
// `raw`); returns `out`. Throws MacVMError kernelMissing or the file system's error.
std::filesystem::path prepareBootableKernel(const std::filesystem::path& raw,
                                            const std::filesystem::path& out);

// "http(s)://host/…" without blanks.
bool isLinuxArtifactURL(std::string_view text);

// ---- Resolution ------------------------------------------------------------------------------

// The kernel, initrd and root filesystem of the next base, in `<storage root>/linux-artifacts`
// (or the root filesystem build's cache). Throws MacVMError (kernelMissing, installFailed) or
// the cache's errors.
boost::asio::awaitable<LinuxArtifacts> resolveLinuxArtifacts(MacVMBaseWorkContext& context,
                                                             const LinuxArtifactSources& sources);

// The folder of the root filesystem built from Debian (building it when its recipe has none),
// with rootfs.tar.gz, vmlinux, initrd.img, bootstrap-modules.cpio.gz, kernel-release. Throws
// MacVMError installFailed when the build fails.
boost::asio::awaitable<std::filesystem::path> buildDebianRootfs(MacVMBaseWorkContext& context,
                                                                const std::filesystem::path& agentExecutable);

} // namespace morvane
