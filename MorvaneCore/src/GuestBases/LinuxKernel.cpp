/*
 * Gathers the kernel, initrd and root filesystem for a Linux guest, either downloaded from the
 * configured sources or built locally by a script. resolveLinuxArtifacts drives it: it reads the
 * settings, checks every pin, runs buildDebianRootfs if some part is not downloaded, and then
 * fills in the artifact paths. The kernel passes through prepareBootableKernel, which recognises
 * the format from the bytes and unpacks gzip and EFI-zboot images with outside programs. The steps
 * share the cache folder on disk, where an existing vmlinux counts as finished. Reading a kernel's
 * release string is separate from that path.
 */
#include "MorvaneCore/GuestBases/LinuxKernel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "LinuxBaseProcess.h"
#include "MorvaneCore/GuestBases/LinuxArtifactCache.h"
#include "MorvaneCore/GuestBases/LinuxProvisioningPayload.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// An empty file yields an empty string, not an error: inserting nothing marks the string stream as
// failed, but the check looks at the input stream's bad bit.
std::string linuxKernelReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                "cannot read " + file.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
    return bytes.str();
}

// The regular-file test matters because a directory with search permission also passes access with
// X_OK. stat follows symbolic links, so a link to a program counts.
bool linuxKernelIsExecutableFile(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// The settings' text of `key`, trimmed; empty when unset.
std::string linuxKernelSetting(const SettingsStore& settings, std::string_view key) {
    const auto value = settings.stringValue(key);
    return value ? linuxBaseTrimmed(*value) : std::string();
}

// A pinned SHA-256 from the settings, lower case; none when unset or not 64 hex digits.
std::optional<std::string> linuxKernelPin(const SettingsStore& settings, std::string_view key) {
    std::string pin = linuxKernelSetting(settings, key);
    std::transform(pin.begin(), pin.end(), pin.begin(), [](unsigned char c) { return std::tolower(c); });
    if (pin.size() != 64 ||
        !std::all_of(pin.begin(), pin.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return std::nullopt;
    return pin;
}

MacVMError linuxKernelUnpinned(std::string_view what, std::string_view key) {
    return MacVMError(MacVMError::Kind::kernelMissing,
                      "the configured Linux " + std::string(what) + " URL is not pinned: set " +
                          std::string(key) +
                          " to its SHA-256 (64 hexadecimal digits); an unverified download is never booted");
}

} // namespace

// Recognises the format from magic bytes, whatever the file is called. The order counts: an arm64
// Image with an EFI stub also starts with "MZ", so its "ARMd" mark at byte 56 is tested before the
// zboot case. Data too short for a test falls through to the next, and empty input ends as other.
LinuxKernelFormat linuxKernelFormat(std::string_view bytes) {
    if (bytes.size() > 60 && bytes.substr(56, 4) == "ARMd") return LinuxKernelFormat::rawArm64Image;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
        static_cast<unsigned char>(bytes[1]) == 0x8B)
        return LinuxKernelFormat::gzip;
    if (bytes.substr(0, 2) == "MZ" && bytes.find("zimg") != std::string_view::npos)
        return LinuxKernelFormat::efiZboot;
    return LinuxKernelFormat::other;
}

// Reads four bytes, least significant first: 78 56 34 12 gives 0x12345678. A field that does not
// fit gives 0, the same as a stored zero, and locateZbootPayload treats both as an unknown size.
std::uint32_t readLE32(std::string_view data, std::size_t offset) {
    // Subtracting after the first comparison avoids the wrap-around that offset + 4 could have for
    // a huge offset.
    if (offset > data.size() || data.size() - offset < 4) return 0;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data[offset + static_cast<std::size_t>(i)]);
    return value;
}

// Takes at most 32 bytes and stops at the first NUL. Without a NUL in that span the whole span is
// the text; an offset past the end gives an empty string.
std::string readCString(std::string_view data, std::size_t offset) {
    if (offset >= data.size()) return {};
    std::string_view rest = data.substr(offset, 32);
    rest = rest.substr(0, rest.find('\0'));
    return linuxBaseValidUTF8(rest);
}

// Reads the size and the compression name relative to the "zimg" mark: with the mark at byte 4,
// the size is at 12 and the name at 24. The payload's start is found by searching for the
// compression's own magic bytes from the mark onwards. A missing mark, an unknown name or an
// absent magic all end in the same exception.
LinuxZbootPayload locateZbootPayload(std::string_view image) {
    const std::size_t zimg = image.find("zimg");
    LinuxZbootPayload payload;
    const std::uint32_t size = zimg == std::string_view::npos ? 0 : readLE32(image, zimg + 8);
    payload.compression = zimg == std::string_view::npos ? std::string() : readCString(image, zimg + 20);
    std::transform(payload.compression.begin(), payload.compression.end(), payload.compression.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string_view magic;
    // The explicit lengths fix the magic as exactly these bytes, independent of how a C string
    // would be measured.
    if (payload.compression == "gzip")
        magic = std::string_view("\x1F\x8B\x08", 3);
    else if (payload.compression == "zstd")
        magic = std::string_view("\x28\xB5\x2F\xFD", 4);
    else if (payload.compression == "lz4")
        magic = std::string_view("\x04\x22\x4D\x18", 4);
    const std::size_t found =
        magic.empty() || zimg == std::string_view::npos ? std::string_view::npos : image.find(magic, zimg);
    if (found == std::string_view::npos)
        throw MacVMError(MacVMError::Kind::kernelMissing,
                         "the kernel is an EFI-zboot image with unsupported compression '" +
                             payload.compression +
                             "' — set morvane.linuxvm.kernelURL to a pre-unwrapped raw kernel image");
    payload.offset = found;
    const std::size_t available = image.size() - found;
    // The declared size is capped at what the image holds, so the later write cannot run past the
    // buffer: a size of 5000 with 4000 bytes left gives 4000. Zero means everything up to the end.
    payload.size = size == 0 ? available : std::min<std::size_t>(size, available);
    return payload;
}

// Finds the release in the plain banner first, then through the x86 setup header. "Linux version
// 6.1.0-13-amd64 (builder)" gives "6.1.0-13-amd64". A kernel that is still compressed and has
// neither gives none.
std::optional<std::string> kernelReleaseOf(std::string_view bytes) {
    constexpr std::string_view banner = "Linux version ";
    const std::size_t at = bytes.find(banner);
    std::string_view rest;
    if (at != std::string_view::npos) {
        // The 128-byte window bounds the result when no terminator follows in damaged or unrelated
        // data. The size test in the next branch keeps the reads at 0x20E and 0x20F inside the
        // data.
        rest = bytes.substr(at + banner.size(), 128);
    } else if (bytes.size() > 0x210 && bytes.substr(0x202, 4) == "HdrS") {
        // An x86 bzImage keeps its banner compressed; its setup header points at the version
        // string ("<release> (<builder>) #<build> …"), 0x200 bytes after the field's base.
        const std::size_t pointer = static_cast<unsigned char>(bytes[0x20E]) |
                                    static_cast<std::size_t>(static_cast<unsigned char>(bytes[0x20F])) << 8;
        // A zero pointer means no version string. Otherwise bytes 40 3A give 0x3A40, and the text
        // is read at 0x3C40, which must lie inside the data.
        if (pointer == 0 || pointer + 0x200 >= bytes.size()) return std::nullopt;
        rest = bytes.substr(pointer + 0x200, 128);
    } else {
        return std::nullopt;
    }
    // The length of 3 puts the NUL into the set; built from the bare literal, the view would stop
    // before it and a NUL would not end the release.
    rest = rest.substr(0, rest.find_first_of(std::string_view(" \n\0", 3)));
    if (rest.empty()) return std::nullopt;
    return linuxBaseValidUTF8(rest);
}

// Read failures become none, so a caller cannot tell an unreadable kernel from one without a
// recognisable release.
std::optional<std::string> kernelRelease(const fs::path& kernel) {
    try {
        return kernelReleaseOf(linuxKernelReadWhole(kernel));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The given folders win, in their order, over whatever "which" finds through the inherited PATH. A
// failed lookup, including one where the helper cannot be started, gives none; what to do about
// that is left to the caller.
std::optional<fs::path> findExecutable(std::string_view name, const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders)
        if (linuxKernelIsExecutableFile(folder / name)) return folder / name;
    LinuxBaseProgram which;
    which.argv = {"/usr/bin/env", "which", std::string(name)};
    which.captureOutput = true;
    which.quietErrors = true;
    try {
        const LinuxBaseProgramResult result = runLinuxBaseProgramBlocking(which);
        const std::string path = linuxBaseTrimmed(linuxBaseValidUTF8(result.output));
        if (result.status == 0 && !path.empty()) return fs::path(path);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Runs the decompressor with its standard output sent to target, which is created or truncated
// before the program starts. The folders matter for zstd alone, as gunzip has a fixed path. A
// caller must remove target after an exception, because an empty or partial file may be left
// there.
void decompressKernel(const fs::path& payload, std::string_view compression, const fs::path& target,
                      const std::vector<fs::path>& folders) {
    LinuxBaseProgram program;
    if (compression == "gzip") {
        program.argv = {"/usr/bin/gunzip", "-c", payload.string()};
    } else if (compression == "zstd") {
        const auto zstd = findExecutable("zstd", folders);
        if (!zstd)
            throw MacVMError(
                MacVMError::Kind::kernelMissing,
                "the kernel payload is zstd-compressed but no `zstd` binary was found (install "
                "the zstd package, or set morvane.linuxvm.kernelURL to a pre-unwrapped raw kernel "
                "image)");
        program.argv = {zstd->string(), "-d", "-c", payload.string()};
    } else {
        throw MacVMError(MacVMError::Kind::kernelMissing,
                         "unsupported kernel compression '" + std::string(compression) + "'");
    }
    program.stdoutFile = target;
    LinuxBaseProgramResult result;
    try {
        result = runLinuxBaseProgramBlocking(program);
    } catch (const std::system_error& error) {
        std::error_code ignored;
        // With no file at target, the output could not be created, and the error is reworded to
        // say so. With a file there, the original error passes on unchanged, for instance when the
        // decompressor itself could not be started.
        if (!fs::exists(target, ignored))
            throw MacVMError(MacVMError::Kind::kernelMissing,
                             "could not create " + target.filename().string());
        throw;
    }
    std::error_code sizeError;
    // The runner truncated target at the start, so a size above zero was written by this run and
    // is not left from an earlier one.
    const auto size = fs::file_size(target, sizeError);
    // Some decompressors complain about trailing bytes after the stream and exit non-zero
    // although the kernel came out whole.
    if (result.status == 0 || (!sizeError && size > 0)) return;
    throw MacVMError(MacVMError::Kind::kernelMissing,
                     "could not " + std::string(compression) + "-decompress the kernel image");
}

// Returns an existing out at once, without comparing it with raw. A caller with a new kernel
// therefore has to remove out first, and a failed decompression must not leave a file behind, or
// the next call would take it for finished.
fs::path prepareBootableKernel(const fs::path& raw, const fs::path& out) {
    std::error_code ignored;
    if (fs::exists(out, ignored)) return out;
    const std::string bytes = linuxKernelReadWhole(raw);
    switch (linuxKernelFormat(bytes)) {
    case LinuxKernelFormat::gzip:
        try {
            decompressKernel(raw, "gzip", out);
        } catch (...) {
            fs::remove(out, ignored);
            throw;
        }
        break;
    case LinuxKernelFormat::efiZboot: {
        const LinuxZbootPayload payload = locateZbootPayload(bytes);
        const fs::path cut = out.parent_path() / ("kernel-payload." + payload.compression);
        {
            std::ofstream file(cut, std::ios::binary | std::ios::trunc);
            file.write(bytes.data() + payload.offset, static_cast<std::streamsize>(payload.size));
            if (!file) throw std::system_error(EIO, std::generic_category(), "cannot write " + cut.string());
        }
        try {
            decompressKernel(cut, payload.compression, out);
        } catch (...) {
            // The cut-out payload is an intermediate, removed on failure here and on success
            // below; out goes too, so that the next call starts afresh.
            fs::remove(cut, ignored);
            fs::remove(out, ignored);
            throw;
        }
        fs::remove(cut, ignored);
        break;
    }
    // Neither format is unpacked. An x86 bzImage lands in other, since its payload is left for its
    // own boot code to decompress.
    case LinuxKernelFormat::rawArm64Image:
    case LinuxKernelFormat::other:
        fs::copy_file(raw, out, fs::copy_options::overwrite_existing);
        break;
    }
    return out;
}

bool isLinuxArtifactURL(std::string_view text) {
    static const std::regex url(R"(^https?://[^/\s?#]+([/?#]\S*)?$)", std::regex::icase);
    return std::regex_match(text.begin(), text.end(), url);
}

// Runs the build script on its own thread and takes the last line of its standard output as the
// result folder, so earlier lines may hold progress text. Standard error is not captured.
boost::asio::awaitable<fs::path> buildDebianRootfs(MacVMBaseWorkContext& context,
                                                   const fs::path& agentExecutable) {
    LinuxBaseProgram build;
    build.argv = {"/bin/bash", linuxAsset(context, LinuxAssets::buildRootfsScript).string(),
                  agentExecutable.string()};
    build.captureOutput = true;
    auto running = runLinuxBaseProgram(std::move(build));
    const LinuxBaseProgramResult result = co_await std::move(running);
    // Trimming first removes the final line break; otherwise the text after the last '\n' would be
    // empty. "step one\n/srv/base\n" becomes "/srv/base".
    std::string folder = linuxBaseTrimmed(result.output);
    if (const auto lastLine = folder.rfind('\n'); lastLine != std::string::npos)
        folder = folder.substr(lastLine + 1);
    std::error_code ignored;
    // A zero exit status alone is not enough: the folder must also hold an entry named "complete".
    if (result.status != 0 || folder.empty() || !fs::exists(fs::path(folder) / "complete", ignored))
        throw MacVMError(MacVMError::Kind::installFailed,
                         "could not build the Debian root filesystem (build-rootfs.sh exited " +
                             std::to_string(result.status) + ")");
    co_return fs::path(folder);
}

// Decides separately for the kernel pair and the root filesystem whether each is downloaded or
// built, so a downloaded kernel can be combined with a built root filesystem. Configuration errors
// are thrown before the first co_await. The sources' agent executable is used by the local build.
boost::asio::awaitable<LinuxArtifacts> resolveLinuxArtifacts(MacVMBaseWorkContext& context,
                                                             const LinuxArtifactSources& sources) {
    const SettingsStore& settings = context.settings();
    const fs::path cache = context.storageRoot() / "linux-artifacts";
    const std::string kernelURL = linuxKernelSetting(settings, MacVMSettings::linuxKernelURLKey);
    const std::string initrdURL = linuxKernelSetting(settings, MacVMSettings::linuxInitrdURLKey);
    const std::string rootfsURL = linuxKernelSetting(settings, MacVMSettings::linuxRootfsURLKey);
    const std::string rootfsImage = linuxKernelSetting(settings, MacVMSettings::linuxRootfsImageKey);
    // Kernel and initrd go together: setting one of them selects the download path, and the empty
    // other one then fails the URL check below.
    const bool downloadedKernel = !kernelURL.empty() || !initrdURL.empty();
    const bool rootfsFromURL = !rootfsURL.empty() && isLinuxArtifactURL(rootfsURL);
    const bool downloadedRootfs = rootfsFromURL || !rootfsImage.empty();

    if (downloadedKernel && (!isLinuxArtifactURL(kernelURL) || !isLinuxArtifactURL(initrdURL)))
        throw MacVMError(MacVMError::Kind::kernelMissing,
                         "the configured Linux kernel/initrd URLs are invalid");
    // Every pin is checked before anything is fetched or built.
    std::optional<std::string> kernelPin, initrdPin, rootfsPin;
    if (downloadedKernel) {
        kernelPin = linuxKernelPin(settings, linuxKernelSHA256Key);
        if (!kernelPin) throw linuxKernelUnpinned("kernel", linuxKernelSHA256Key);
        initrdPin = linuxKernelPin(settings, linuxInitrdSHA256Key);
        if (!initrdPin) throw linuxKernelUnpinned("initrd", linuxInitrdSHA256Key);
    }
    if (rootfsFromURL) {
        rootfsPin = linuxKernelPin(settings, linuxRootfsSHA256Key);
        if (!rootfsPin) throw linuxKernelUnpinned("rootfs", linuxRootfsSHA256Key);
    } else if (!rootfsImage.empty() && rootfsImage.find("@sha256:") == std::string::npos) {
        throw MacVMError(MacVMError::Kind::installFailed,
                         "the Linux root filesystem image " + rootfsImage +
                             " is not pinned by digest: name it as <repository>@sha256:<digest>");
    }
    // The one null check on downloads; the later dereferences all sit in branches that this
    // condition covers.
    if ((downloadedKernel || downloadedRootfs) && !sources.downloads)
        throw MacVMError(MacVMError::Kind::installFailed,
                         "no downloads are available for the configured Linux sources");

    LinuxArtifacts artifacts;
    artifacts.kernel = cache / "vmlinux";
    std::optional<fs::path> built;
    // One build serves both parts. Later uses of *built rely on this condition: they sit in the
    // branches where the kernel or the root filesystem is not downloaded, so the optional is set
    // there.
    if (!downloadedKernel || !downloadedRootfs) {
        auto building = buildDebianRootfs(context, sources.agentExecutable);
        built = co_await std::move(building);
    }

    if (downloadedKernel) {
        auto fetching = sources.downloads->cachedHTTPArtifact(
            kernelURL, cache / LinuxArtifactCache::linuxCacheName(kernelURL), "the Tavix kernel",
            {artifacts.kernel}, kernelPin);
        const fs::path downloaded = co_await std::move(fetching);
        prepareBootableKernel(downloaded, artifacts.kernel);
        auto fetchingInitrd = sources.downloads->cachedHTTPArtifact(
            initrdURL, cache / LinuxArtifactCache::linuxCacheName(initrdURL), "the Tavix initrd", {},
            initrdPin);
        artifacts.initrd = co_await std::move(fetchingInitrd);
    } else {
        // The built kernel is an x86_64 bzImage, which the emulator boots as it is; it replaces
        // a kernel of an earlier recipe.
        std::error_code ignored;
        fs::create_directories(cache);
        // Needed because prepareBootableKernel would otherwise find the old vmlinux and return it,
        // leaving it paired with the initrd and modules of the new build.
        fs::remove(artifacts.kernel, ignored);
        prepareBootableKernel(*built / "vmlinux", artifacts.kernel);
        artifacts.initrd = *built / "initrd.img";
        artifacts.bootstrapModules = *built / "bootstrap-modules.cpio.gz";
    }

    if (rootfsFromURL) {
        auto fetching = sources.downloads->cachedHTTPArtifact(
            rootfsURL, cache / LinuxArtifactCache::linuxCacheName(rootfsURL), "the Tavix VM rootfs", {},
            rootfsPin);
        artifacts.rootfsTarball = co_await std::move(fetching);
    } else if (!rootfsImage.empty()) {
        std::string failure;
        try {
            auto fetching = sources.downloads->cachedOCIArtifact(
                rootfsImage,
                cache / ("tavix-vm-" + LinuxArtifactCache::linuxRefSlug(rootfsImage) + ".tar.gz"),
                "the Tavix VM rootfs", {});
            artifacts.rootfsTarball = co_await std::move(fetching);
        } catch (const std::exception& error) {
            // The cause is kept as text and put into an installFailed error that names the image.
            // Exceptions from the HTTP downloads pass on as they are.
            failure = error.what();
        }
        if (!failure.empty())
            throw MacVMError(
                MacVMError::Kind::installFailed,
                "couldn't download the Tavix VM rootfs from " + rootfsImage + ": " + failure +
                    ". Check your network connection, or set morvane.linuxvm.rootfsURL to a local "
                    "rootfs tarball.");
    } else {
        artifacts.rootfsTarball = *built / "rootfs.tar.gz";
    }
    // The key is the build folder's own name, so /srv/abc gives "abc". It stays unset as soon as
    // one part is downloaded, since that folder would then not describe the whole set.
    if (!downloadedKernel && !downloadedRootfs) artifacts.recipeKey = built->filename().string();
    co_return artifacts;
}

} // namespace morvane
