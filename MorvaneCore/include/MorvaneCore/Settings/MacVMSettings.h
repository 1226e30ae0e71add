#pragma once

// The settings of the disposable guest machines: macOS guests (keys under "morvane.macvm."),
// Linux desktop guests (keys under "morvane.linuxvm.") and the kind of guest used for computer
// use. Each "by default" grant is off while its guest service is off, whatever its own key
// holds. Every getter reads the store anew; a value of the wrong kind reads as nothing stored.
//
// The password of the guest account is no setting: it lives in the keychain
// (Credentials/MacVMAgentPassword.h), and `MacVMAgentPassword::moveFromSettings` takes a value
// an older version left under `agentPasswordKey` out of the settings file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Guests/QemuAccelChoice.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The kind of guest used for computer use; coded as its raw value ("linux", "macOS").
MORVANE_ENUM(ComputerUseVMType, linux, macOS)

// "Linux", "macOS".
std::string_view label(ComputerUseVMType type);

namespace MacVMSettings {

// ---------------------------------------------------------------------------------------------
// Keys

inline constexpr std::string_view serviceEnabledKey = "morvane.macvm.serviceEnabled";
inline constexpr std::string_view exposeByDefaultKey = "morvane.macvm.exposeByDefault";
inline constexpr std::string_view computerUseByDefaultKey = "morvane.macvm.computerUseByDefault";
inline constexpr std::string_view axAgentEnabledKey = "morvane.macvm.axAgentEnabled";
inline constexpr std::string_view autoOpenVMMonitorsKey = "morvane.macvm.autoOpenVMMonitors";
inline constexpr std::string_view pictureInPictureVMMonitorsKey = "morvane.macvm.pipVMMonitors";
inline constexpr std::string_view basePrebuiltPathKey = "morvane.macvm.basePrebuiltPath";
inline constexpr std::string_view restoreImagePathKey = "morvane.macvm.restoreImagePath";
inline constexpr std::string_view restoreImageURLKey = "morvane.macvm.restoreImageURL";
// Which restore image source the settings window shows as chosen; kept as the window writes it.
inline constexpr std::string_view restoreImageChoiceKey = "morvane.macvm.restoreImageChoice";
inline constexpr std::string_view vmCPUsKey = "morvane.macvm.cpus";
inline constexpr std::string_view vmMemoryGiBKey = "morvane.macvm.memoryGiB";
inline constexpr std::string_view baseDiskGiBKey = "morvane.macvm.baseDiskGiB";
inline constexpr std::string_view maxConcurrentVMsKey = "morvane.macvm.maxConcurrent";
inline constexpr std::string_view vmQueueTimeoutSecondsKey = "morvane.macvm.queueTimeoutSeconds";
inline constexpr std::string_view sshUserKey = "morvane.macvm.sshUser";
// Where older versions kept the guest account's password in the clear; read only to move it.
inline constexpr std::string_view agentPasswordKey = "morvane.macvm.agentPassword";
inline constexpr std::string_view holdBaseOnMDMFailureKey = "morvane.macvm.holdBaseOnMDMFailure";
inline constexpr std::string_view bundledAppPathsKey = "morvane.macvm.bundledAppPaths";
inline constexpr std::string_view selectedPackagesKey = "morvane.macvm.selectedPackages";
inline constexpr std::string_view pendingBaseCarryAppsKey = "morvane.macvm.pendingBaseCarryApps";
inline constexpr std::string_view pendingBaseCarryPackagesKey = "morvane.macvm.pendingBaseCarryPackages";
inline constexpr std::string_view linuxServiceEnabledKey = "morvane.linuxvm.serviceEnabled";
inline constexpr std::string_view linuxExposeByDefaultKey = "morvane.linuxvm.exposeByDefault";
inline constexpr std::string_view linuxComputerUseByDefaultKey = "morvane.linuxvm.computerUseByDefault";
inline constexpr std::string_view linuxAxAgentEnabledKey = "morvane.linuxvm.axAgentEnabled";
inline constexpr std::string_view linuxBasePrebuiltPathKey = "morvane.linuxvm.basePrebuiltPath";
inline constexpr std::string_view linuxKernelURLKey = "morvane.linuxvm.kernelURL";
inline constexpr std::string_view linuxInitrdURLKey = "morvane.linuxvm.initrdURL";
inline constexpr std::string_view linuxRootfsURLKey = "morvane.linuxvm.rootfsURL";
inline constexpr std::string_view linuxRootfsImageKey = "morvane.linuxvm.rootfsImage";
inline constexpr std::string_view linuxModulesManifestURLKey = "morvane.linuxvm.modulesManifestURL";
inline constexpr std::string_view linuxBaseBuildDebugKey = "morvane.linuxvm.baseBuildDebug";
inline constexpr std::string_view linuxIsolatedNetworkKey = "morvane.linuxvm.isolatedNetwork";
inline constexpr std::string_view linuxAcceleratorKey = "morvane.linuxvm.accelerator";
// The verdict of the last probe of hardware virtualisation and the machine it was made on.
inline constexpr std::string_view linuxKVMProbeKey = "morvane.linuxvm.kvmProbe";
inline constexpr std::string_view defaultComputerUseVMTypeKey = "morvane.vm.defaultComputerUseType";

// ---------------------------------------------------------------------------------------------
// Constants

inline constexpr std::int64_t defaultVMCPUs = 4;
inline constexpr std::int64_t defaultVMMemoryGiB = 8;
inline constexpr std::int64_t defaultBaseDiskGiB = 96;
inline constexpr std::int64_t defaultIdleTimeoutSeconds = 900;
inline constexpr std::int64_t defaultMaxConcurrentVMs = 2;
inline constexpr std::int64_t defaultVMQueueTimeoutSeconds = 180;
inline constexpr std::string_view defaultSSHUser = "agent";
inline constexpr std::string_view defaultLinuxOSVersion = "26.07";
// The generic kernel, initial RAM disk and package manifest of the Ubuntu 26.04 arm64 server
// cloud image.
inline constexpr std::string_view defaultLinuxKernelURL =
    "https://cloud-images.ubuntu.com/releases/resolute/release/unpacked/"
    "ubuntu-26.04-server-cloudimg-arm64-vmlinuz-generic";
inline constexpr std::string_view defaultLinuxInitrdURL =
    "https://cloud-images.ubuntu.com/releases/resolute/release/unpacked/"
    "ubuntu-26.04-server-cloudimg-arm64-initrd-generic";
inline constexpr std::string_view defaultLinuxModulesManifestURL =
    "https://cloud-images.ubuntu.com/releases/resolute/release/ubuntu-26.04-server-cloudimg-arm64.manifest";
inline constexpr std::string_view defaultLinuxRootfsURL = "";
// The Linux desktop guest image, on the registry of the agent images (Store/Project.h).
inline constexpr std::string_view defaultLinuxRootfsImage =
    "registry.trelbo.dev/trelbo/tavix-vm-desktop:26.07";

// ---------------------------------------------------------------------------------------------
// macOS guests. "Service on" getters are false while serviceEnabled is, without reading their
// own key.

// The macOS guest service as a whole.
bool serviceEnabled(const SettingsStore& store);
// Service on: chats are offered a macOS guest; true unless a Boolean false is stored.
bool exposeByDefault(const SettingsStore& store);
// Service on: chats may use computer use in macOS guests; true unless a Boolean false is stored.
bool computerUseByDefault(const SettingsStore& store);
// The accessibility agent in macOS guests: false unless computerUseByDefault, then its Boolean.
bool axAgentEnabled(const SettingsStore& store);
// Open the open chat's VM monitor by itself: false unless either guest service is on, then its
// Boolean.
bool autoOpenVMMonitors(const SettingsStore& store);
// Float the open chat's guest screen: false unless either guest service is on, then true unless
// a Boolean false is stored.
bool pictureInPictureVMMonitors(const SettingsStore& store);
// A prebuilt macOS base image, a local restore image file and a restore image to download:
// the stored text trimmed, none when blank.
std::optional<std::string> basePrebuiltPath(const SettingsStore& store);
std::optional<std::string> restoreImagePath(const SettingsStore& store);
std::optional<std::string> restoreImageURL(const SettingsStore& store);
// CPUs and GiB of memory of each guest (macOS and Linux); below 1 gives 4 and 8.
std::int64_t vmCPUs(const SettingsStore& store);
std::int64_t vmMemoryGiB(const SettingsStore& store);
// GiB of disk of a new macOS or Linux base image; below 1 gives 96.
std::int64_t baseDiskGiB(const SettingsStore& store);
// Most guests (macOS and Linux alike) running at once; below 1 gives 2.
std::int64_t maxConcurrentVMs(const SettingsStore& store);
// How long a request waits for a free guest; below 1 gives 180.
std::int64_t vmQueueTimeoutSeconds(const SettingsStore& store);
// The guest account's name, trimmed; "agent" when blank or not stored.
std::string sshUser(const SettingsStore& store);
// Keep the base image on hold when its MDM enrollment fails; true unless a Boolean false is
// stored.
bool holdBaseOnMDMFailure(const SettingsStore& store);
// The stored applications that end in ".app" (letter case as stored) and exist on disk now, in
// stored order; applications deleted or moved drop out without being removed from the list.
std::vector<std::string> bundledAppPaths(const SettingsStore& store);
// The stored package ids that name installable packages of the catalogue, in stored order.
std::vector<std::string> selectedPackageIDs(const SettingsStore& store);
// What the next base build carries over, as stored.
std::vector<std::string> pendingBaseCarryApps(const SettingsStore& store);
std::vector<std::string> pendingBaseCarryPackages(const SettingsStore& store);

// ---------------------------------------------------------------------------------------------
// Linux guests. "Service on" getters are false while linuxServiceEnabled is.

bool linuxServiceEnabled(const SettingsStore& store);
// Service on: chats are offered a Linux guest; true unless a Boolean false is stored.
bool linuxExposeByDefault(const SettingsStore& store);
// Service on: chats may use computer use in Linux guests; true unless a Boolean false is stored.
bool linuxComputerUseByDefault(const SettingsStore& store);
// The accessibility agent of Linux guests: false unless linuxComputerUseByDefault, then its
// Boolean.
bool linuxAxAgentEnabled(const SettingsStore& store);
// A prebuilt Linux base image: the stored text trimmed, none when blank.
std::optional<std::string> linuxBasePrebuiltPath(const SettingsStore& store);
// Where the base build gets its parts: the stored text trimmed, the constant default when blank
// or not stored.
std::string linuxKernelURL(const SettingsStore& store);
std::string linuxInitrdURL(const SettingsStore& store);
std::string linuxRootfsURL(const SettingsStore& store);
std::string linuxRootfsImage(const SettingsStore& store);
std::string linuxModulesManifestURL(const SettingsStore& store);
// Diagnostics of Linux base builds.
bool linuxBaseBuildDebug(const SettingsStore& store);
// Linux guests reach nothing beyond the host's forwards to their agents; false unless a Boolean
// true is stored, when a guest's connections go out through the host.
bool linuxIsolatedNetwork(const SettingsStore& store);
// The accelerator Linux guests take: automatic unless "kvm" or "tcg" is stored.
QemuAccelPreference linuxAccelerator(const SettingsStore& store);
// The remembered probe: none unless a dictionary with a Boolean "kvmRuns" and the identity's
// strings ("kernelRelease", "cpuModel", "emulatorVersion") is stored.
std::optional<QemuKVMProbeRecord> linuxKVMProbe(const SettingsStore& store);

// The kind of guest for computer use when a chat names none: `macOS` for exactly "macOS",
// `linux` for anything else.
ComputerUseVMType defaultComputerUseVMType(const SettingsStore& store);

// ---------------------------------------------------------------------------------------------
// Writers

// Stores the list as given; the getter filters on reading.
void setBundledAppPaths(SettingsStore& store, const std::vector<std::string>& paths);
void setSelectedPackageIDs(SettingsStore& store, const std::vector<std::string>& ids);
// Stores each list under its key, or removes the key when the list is empty.
void setPendingBaseCarry(SettingsStore& store, const std::vector<std::string>& apps,
                         const std::vector<std::string>& packages);
void clearPendingBaseCarry(SettingsStore& store);
void setLinuxKVMProbe(SettingsStore& store, const QemuKVMProbeRecord& record);

} // namespace MacVMSettings

} // namespace morvane
