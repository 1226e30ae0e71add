#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "LinuxBaseProcess.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMError.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

void linuxConfigRequireKernel(const MacVMBundle& bundle) {
    std::error_code ignored;
    if (!fs::exists(bundle.root / "vmlinux", ignored))
        throw MacVMError(MacVMError::Kind::kernelMissing,
                         "the Linux base bundle has no kernel at " + (bundle.root / "vmlinux").string());
}

// The build boots get what the base guest would: four processors where the host has them,
// and 8 GiB (the translator allocates it only as the guest touches it).
QemuMachineConfig linuxBuildBootBase(const MacVMBundle& bundle, fs::path runtimeDirectory) {
    linuxConfigRequireKernel(bundle);
    QemuMachineConfig config;
    config.runtimeDirectory = std::move(runtimeDirectory);
    config.cpus = clampLinuxCPU(4);
    config.memoryMiB = clampLinuxMemoryMiB(8);
    config.kernel = bundle.root / "vmlinux";
    config.diskImage = bundle.root / "Disk.img";
    config.diskFormat = isQcow2Image(*config.diskImage) ? "qcow2" : "raw";
    config.displaySurface = false;
    config.serialConsole = true;
    return config;
}

} // namespace

std::string linuxProvisionCommandLine(bool debug) {
    return std::string(debug ? debugLinuxCommandLine : defaultLinuxCommandLine);
}

std::string linuxCommandLine(const MacVMBundle& bundle) {
    std::ifstream in(bundle.root / "cmdline", std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    const std::string line = linuxBaseTrimmed(linuxBaseValidUTF8(text.str()));
    return line.empty() ? std::string(defaultLinuxCommandLine) : line;
}

int clampLinuxCPU(int requested) {
    const int host = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(requested, 1, std::max(1, host - 1));
}

std::int64_t clampLinuxMemoryMiB(std::int64_t memoryGiB) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const std::int64_t hostMiB =
        pages > 0 && pageSize > 0 ? static_cast<std::int64_t>(pages) * pageSize / (1024 * 1024) : 1024;
    const std::int64_t requested = std::max<std::int64_t>(memoryGiB, 0) * 1024;
    // The maximum wins when the host has less than the minimum.
    return std::min(std::max<std::int64_t>(requested, 512), hostMiB);
}

std::vector<MacVMSpec::Mount> uniqueLinuxMounts(const std::vector<MacVMSpec::Mount>& mounts) {
    std::vector<MacVMSpec::Mount> unique;
    for (const MacVMSpec::Mount& mount : mounts) {
        const auto same = std::find_if(unique.begin(), unique.end(),
                                       [&](const MacVMSpec::Mount& kept) { return kept.name == mount.name; });
        if (same != unique.end())
            *same = mount;
        else
            unique.push_back(mount);
    }
    return unique;
}

bool isQcow2Image(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::string_view(magic, 4) == "QFI\xfb";
}

QemuMachineConfig makeLinuxConfiguration(const MacVMBundle& bundle, int cpus, int memoryGiB,
                                         std::string_view mac, const std::vector<MacVMSpec::Mount>& mounts,
                                         fs::path runtimeDirectory) {
    linuxConfigRequireKernel(bundle);
    QemuMachineConfig config;
    config.runtimeDirectory = std::move(runtimeDirectory);
    config.cpus = clampLinuxCPU(cpus);
    config.memoryMiB = clampLinuxMemoryMiB(memoryGiB);
    config.kernel = bundle.root / "vmlinux";
    std::error_code ignored;
    if (fs::exists(bundle.root / "initrd.img", ignored)) config.initrd = bundle.root / "initrd.img";
    config.kernelAppend = linuxCommandLine(bundle);
    config.diskImage = bundle.root / "Disk.img";
    config.diskFormat = isQcow2Image(*config.diskImage) ? "qcow2" : "raw";
    config.userNetwork = true;
    // A guest whose MACAddress file was damaged still boots, on an address of its own.
    config.macAddress = qemuUnicastMAC(mac).value_or(randomLocalMACAddress());
    config.forwards = {{0, static_cast<std::uint16_t>(MacVMAgentWire::agentPort)},
                       {0, static_cast<std::uint16_t>(MacVMAgentWire::accessibilityAgentPort)}};
    config.shares = qemuSharesOf(uniqueLinuxMounts(mounts));
    config.displaySurface = true;
    config.displayWidth = linuxDisplayWidth;
    config.displayHeight = linuxDisplayHeight;
    // Kept in the private run folder, for when a guest does not come up.
    config.serialConsole = true;
    return config;
}

QemuMachineConfig makeConfiguration(const MacVMBundle& bundle, GuestOS os, int cpus, int memoryGiB,
                                    std::string_view mac, const std::vector<MacVMSpec::Mount>& mounts,
                                    fs::path runtimeDirectory) {
    if (os != GuestOS::linux) throw std::runtime_error("macOS guests cannot run on this host");
    return makeLinuxConfiguration(bundle, cpus, memoryGiB, mac, mounts, std::move(runtimeDirectory));
}

MacVMMachineFactory qemuMachineFactory(fs::path runtimeRoot, std::optional<QemuAccel> accel,
                                       std::function<bool()> isolatedNetwork) {
    // The factory is made as the application starts: what its last life left running ends now.
    endRecordedQemuMachines(runtimeRoot);
    return [runtimeRoot, accel, isolatedNetwork](const MacVMMachineRequest& request,
                                                 const boost::asio::any_io_executor& executor) {
        QemuMachineConfig config =
            makeConfiguration(request.bundle, request.os, request.cpus, request.memoryGiB, request.macAddress,
                              request.mounts, guestRunFolder(runtimeRoot));
        config.isolatedNetwork = isolatedNetwork && isolatedNetwork();
        config.accel = accel ? accel : request.accel;
        auto qemu = std::make_shared<QemuMachine>(executor, std::move(config), request.name);
        MacVMMachine machine;
        machine.channel = qemu->guestChannel();
        machine.fixedAddress = std::string(userNetworkGuestAddress);
        machine.surfaceObject = std::shared_ptr<MacVMInstance>(qemu);
        machine.instance = std::move(qemu);
        return machine;
    };
}

QemuMachineConfig linuxBootstrapConfiguration(const MacVMBundle& bundle, const fs::path& bootstrapInitrd,
                                              const fs::path& payloadImage, fs::path runtimeDirectory) {
    QemuMachineConfig config = linuxBuildBootBase(bundle, std::move(runtimeDirectory));
    config.initrd = bootstrapInitrd;
    config.kernelAppend = std::string(bootstrapLinuxCommandLine);
    config.extraDrives = {{payloadImage, "raw", true}};
    return config;
}

QemuMachineConfig linuxProvisionConfiguration(const MacVMBundle& bundle, bool debug,
                                              fs::path runtimeDirectory) {
    QemuMachineConfig config = linuxBuildBootBase(bundle, std::move(runtimeDirectory));
    config.initrd = bundle.root / "initrd.img";
    config.kernelAppend = linuxProvisionCommandLine(debug);
    config.userNetwork = true;
    config.forwards = {{0, static_cast<std::uint16_t>(MacVMAgentWire::agentPort)}};
    return config;
}

} // namespace morvane
