#include "MorvaneCore/GuestBases/LinuxProvisioningPayload.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "LinuxBaseProcess.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

#ifndef MORVANE_SOURCE_CHECKOUT
#define MORVANE_SOURCE_CHECKOUT ""
#endif

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> linuxPayloadRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

void linuxPayloadCopy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

} // namespace

fs::path linuxAsset(const fs::path& resourcesRoot, std::string_view relative) {
    std::error_code ignored;
    if (const char* override = std::getenv("MORVANE_LINUX_ASSETS"); override && *override) {
        const fs::path candidate = fs::path(override) / relative;
        if (fs::exists(candidate, ignored)) return candidate;
    }
    if (!resourcesRoot.empty()) {
        const fs::path candidate = resourcesRoot / "LinuxAssets" / relative;
        if (fs::exists(candidate, ignored)) return candidate;
    }
    // An application run from its source checkout finds the assets where they are kept.
    return fs::path(MORVANE_SOURCE_CHECKOUT) / relative;
}

fs::path linuxAsset(const MacVMBaseWorkContext& context, std::string_view relative) {
    return linuxAsset(context.resourcesRoot(), relative);
}

std::string bootstrapCacheName(const std::optional<std::string>& initScript) {
    if (!initScript) return "morvane-bootstrap-unhashed.cpio.gz";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(initScript->data()), initScript->size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = "morvane-bootstrap-";
    for (int i = 0; i < 6; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 0xF];
    }
    return name + ".cpio.gz";
}

boost::asio::awaitable<fs::path> ensureBootstrapInitramfs(MacVMBaseWorkContext& context) {
    const fs::path cache = context.storageRoot() / "linux-artifacts";
    const fs::path file =
        cache / bootstrapCacheName(linuxPayloadRead(linuxAsset(context, LinuxAssets::bootstrapInit)));
    std::error_code ignored;
    if (fs::exists(file, ignored)) co_return file;
    fs::create_directories(cache);
    // Only the initramfs of the current init program is kept.
    for (fs::directory_iterator entry(cache, ignored), end; !ignored && entry != end;
         entry.increment(ignored)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with("morvane-bootstrap") && name.ends_with(".cpio.gz")) {
            std::error_code removal;
            fs::remove(entry->path(), removal);
        }
    }
    LinuxBaseProgram build;
    build.argv = {"/bin/bash", linuxAsset(context, LinuxAssets::buildBootstrapScript).string()};
    build.environment = {{"OUT", file.string()}};
    auto running = runLinuxBaseProgram(std::move(build));
    const LinuxBaseProgramResult result = co_await std::move(running);
    if (result.status != 0 || !fs::exists(file, ignored))
        throw MacVMError(MacVMError::Kind::installFailed,
                         "could not build the Linux bootstrap initramfs (build-bootstrap.sh exited " +
                             std::to_string(result.status) + ")");
    co_return file;
}

void writeBootstrapBootInitrd(const fs::path& initramfs, const std::optional<fs::path>& modules,
                              const fs::path& out) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    const std::optional<fs::path> parts[] = {initramfs, modules};
    for (const std::optional<fs::path>& part : parts) {
        if (!part) continue;
        std::ifstream in(*part, std::ios::binary);
        if (!in) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + part->string());
        file << in.rdbuf();
    }
    if (!file.flush()) throw std::system_error(EIO, std::generic_category(), "cannot write " + out.string());
}

std::string payloadRootfsName(const fs::path& rootfsTarball) {
    return rootfsTarball.extension() == ".gz" ? "rootfs.tar.gz" : "rootfs.tar.xz";
}

fs::path stageProvisioningPayload(MacVMBaseWorkContext& context, const fs::path& rootfsTarball) {
    const fs::path staging = context.storageRoot() / "linux-prov-payload";
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::create_directories(staging);
    // The tarball is hundreds of megabytes; a second name for it costs nothing where the cache
    // shares the file system.
    const fs::path tarball = staging / payloadRootfsName(rootfsTarball);
    std::error_code linkError;
    fs::create_hard_link(rootfsTarball, tarball, linkError);
    if (linkError) linuxPayloadCopy(rootfsTarball, tarball);
    linuxPayloadCopy(linuxAsset(context, LinuxAssets::provisionScript), staging / "provision-linux-guest.sh");
    linuxPayloadCopy(linuxAsset(context, LinuxAssets::firstbootHook), staging / "morvane-firstboot");
    if (MacVMSettings::linuxBaseBuildDebug(context.settings())) std::ofstream(staging / "morvane-debug");
    return staging;
}

boost::asio::awaitable<fs::path> makePayloadDiskImage(MacVMBaseWorkContext& context, fs::path staging) {
    const fs::path image = context.storageRoot() / "linux-prov-payload.img";
    std::error_code ignored;
    fs::remove(image, ignored);
    LinuxBaseProgram tar;
    tar.argv = {"/usr/bin/tar", "--format", "ustar", "-cf", image.string(), "-C", staging.string(), "."};
    auto running = runLinuxBaseProgram(std::move(tar));
    const LinuxBaseProgramResult result = co_await std::move(running);
    if (result.status != 0 || !fs::exists(image, ignored))
        throw MacVMError(MacVMError::Kind::installFailed,
                         "could not pack the Linux provisioning payload into a tar disk image");
    co_return image;
}

} // namespace morvane
