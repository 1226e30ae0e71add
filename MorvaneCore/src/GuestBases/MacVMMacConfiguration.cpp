#include "MorvaneCore/GuestBases/MacVMMacConfiguration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "MorvaneCore/GuestBases/MacVMHostPaths.h"
#include "MorvaneCore/Guests/MacVMError.h"

namespace morvane {

int clampCPU(int requested, int hostProcessors, int minimumAllowed, int maximumAllowed) {
    const int bounded = std::min(std::max(requested, minimumAllowed), maximumAllowed);
    const int host = std::max(hostProcessors - 1, 1);
    return bounded < 1 ? 1 : std::min(bounded, host);
}

int clampCPU(int requested) {
    return clampCPU(requested, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

bool isMACAddress(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

MacVMMachineRequest makeMacMachineRequest(std::string name, const MacVMBundle& bundle, int cpus,
                                          int memoryGiB, std::string_view mac,
                                          std::vector<MacVMSpec::Mount> mounts) {
    MacVMMachineRequest request;
    request.name = std::move(name);
    request.os = GuestOS::macOS;
    request.cpus = clampCPU(cpus);
    request.memoryGiB = std::min(std::max(memoryGiB, macVMMinimumMemoryGiB), macVMMaximumMemoryGiB);
    request.mounts = std::move(mounts);
    request.bundle = bundle;
    // A guest whose address cannot be read still boots, on an address of its own.
    request.macAddress = isMACAddress(mac) ? std::string(mac) : randomLocalMACAddress();
    return request;
}

std::vector<MacVMShareDevice> macShareDevices(const std::vector<MacVMSpec::Mount>& mounts) {
    std::vector<MacVMShareDevice> devices;
    MacVMShareDevice automount;
    automount.automount = true;
    for (std::size_t index = 0; index < mounts.size(); ++index) {
        const MacVMSpec::Mount& mount = mounts[index];
        // The same rule as the guest script's, so that every device it mounts exists.
        if (recreatesHostPath(GuestOS::macOS, mount)) {
            devices.push_back({.automount = false,
                               .tag = "morvane-mount-" + std::to_string(index),
                               .guestTarget = hostPathTarget(GuestOS::macOS, mount),
                               .directories = {{"", mount.host, mount.readOnly}}});
            continue;
        }
        const MacVMShareDevice::Directory directory{mount.name, mount.host, mount.readOnly};
        const auto same = std::find_if(automount.directories.begin(), automount.directories.end(),
                                       [&](const auto& kept) { return kept.name == mount.name; });
        if (same != automount.directories.end())
            *same = directory;
        else
            automount.directories.push_back(directory);
    }
    if (!automount.directories.empty()) devices.push_back(std::move(automount));
    return devices;
}

MacVMMachineRequest macInstallMachineRequest(const MacVMBundle& staging, int minimumSupportedCPUs) {
    return makeMacMachineRequest("base-install", staging, std::max(minimumSupportedCPUs, 4), 8,
                                 randomLocalMACAddress(), {});
}

void createDiskImage(const std::filesystem::path& path, std::uint64_t sizeBytes) {
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw MacVMError(MacVMError::Kind::installFailed, "could not create disk image at " + path.string());
    // Sizing without writing leaves every block a hole.
    if (::ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "could not size " + path.string());
    }
    ::close(fd);
}

} // namespace morvane
