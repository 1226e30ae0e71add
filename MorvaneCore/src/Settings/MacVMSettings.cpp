/*
 * Turns raw store entries into checked settings for macOS and Linux virtual machines. Each getter
 * reads the store afresh and keeps nothing, so a change shows on the next call. Most feature flags
 * are gated: they hold only while the service above them is on, whatever is stored under their own
 * key. Lists and the probe record are held as JSON and written by the setters near the end, whose
 * format the matching getters must keep understanding. Values of the wrong shape read as empty or
 * absent, or give a default, instead of raising an error here.
 */
#include "MorvaneCore/Settings/MacVMSettings.h"

#include <filesystem>
#include <set>

#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

std::string_view label(ComputerUseVMType type) {
    switch (type) {
    case ComputerUseVMType::linux:
        return "Linux";
    case ComputerUseVMType::macOS:
        return "macOS";
    }
    // Reached only by a value that is none of the enumerators; the caller then gets an empty view.
    return {};
}

namespace MacVMSettings {

using ContainerServiceSettings::readBoolean;
using ContainerServiceSettings::readBooleanStoredOrTrue;
using ContainerServiceSettings::readInteger;
using ContainerServiceSettings::readString;

namespace {

std::int64_t positiveOr(const SettingsStore& store, std::string_view key, std::int64_t fallback) {
    const std::int64_t stored = readInteger(store, key);
    // Zero and negative numbers count as not set: 0 or -3 gives the fallback, while 1 is kept.
    // There is no upper limit here, so a huge stored number passes through unchanged.
    return stored < 1 ? fallback : stored;
}

std::string stringOr(const SettingsStore& store, std::string_view key, std::string_view fallback) {
    // The fallback stands in only when readString yields nothing; text that it does yield is not
    // checked further.
    return readString(store, key).value_or(std::string(fallback));
}

// The stored array of strings; a list holding anything but strings, or anything but a list, is
// no list of names and reads empty.
std::vector<std::string> readStringList(const SettingsStore& store, std::string_view key) {
    const std::optional<JSONValue> stored = store.jsonValue(key);
    // The pointer looks into stored, so that optional must outlive the loop below.
    const JSONArray* array = stored ? stored->arrayValue() : nullptr;
    if (!array) return {};
    std::vector<std::string> strings;
    strings.reserve(array->size());
    for (const JSONValue& element : *array) {
        const std::string* text = element.stringValue();
        // One wrong element drops the whole list, including names already gathered: ["a", 1, "b"]
        // reads as empty, not as "a" and "b".
        if (!text) return {};
        strings.push_back(*text);
    }
    return strings;
}

// An empty list is stored as an empty array, so the key stays present. Callers that want the key
// gone must remove it themselves, as setPendingBaseCarry does.
void writeStringList(SettingsStore& store, std::string_view key, const std::vector<std::string>& strings) {
    JSONArray array;
    array.reserve(strings.size());
    for (const std::string& text : strings)
        array.push_back(JSONValue(text));
    // The array has to go in as a JSONValue, because readStringList asks the store for that kind
    // alone.
    store.set(key, JSONValue(std::move(array)));
}

bool eitherServiceEnabled(const SettingsStore& store) {
    return serviceEnabled(store) || linuxServiceEnabled(store);
}

} // namespace

bool serviceEnabled(const SettingsStore& store) {
    return readBoolean(store, serviceEnabledKey);
}

bool exposeByDefault(const SettingsStore& store) {
    // The service flag is tested first, so with the service off the answer is false even if true
    // is stored under the second key. The stored choice is left alone and counts again once the
    // service is back on.
    return serviceEnabled(store) && readBooleanStoredOrTrue(store, exposeByDefaultKey);
}

bool computerUseByDefault(const SettingsStore& store) {
    return serviceEnabled(store) && readBooleanStoredOrTrue(store, computerUseByDefaultKey);
}

bool axAgentEnabled(const SettingsStore& store) {
    // Three flags must agree here: the service, computer use by default (which already includes
    // the service check) and this key. Turning off either of the first two turns this off as well.
    return computerUseByDefault(store) && readBoolean(store, axAgentEnabledKey);
}

bool autoOpenVMMonitors(const SettingsStore& store) {
    // The monitor settings are shared by both guest systems, so one enabled service is enough.
    return eitherServiceEnabled(store) && readBoolean(store, autoOpenVMMonitorsKey);
}

bool pictureInPictureVMMonitors(const SettingsStore& store) {
    return eitherServiceEnabled(store) && readBooleanStoredOrTrue(store, pictureInPictureVMMonitorsKey);
}

std::optional<std::string> basePrebuiltPath(const SettingsStore& store) {
    return readString(store, basePrebuiltPathKey);
}

std::optional<std::string> restoreImagePath(const SettingsStore& store) {
    return readString(store, restoreImagePathKey);
}

std::optional<std::string> restoreImageURL(const SettingsStore& store) {
    return readString(store, restoreImageURLKey);
}

std::int64_t vmCPUs(const SettingsStore& store) {
    return positiveOr(store, vmCPUsKey, defaultVMCPUs);
}

std::int64_t vmMemoryGiB(const SettingsStore& store) {
    return positiveOr(store, vmMemoryGiBKey, defaultVMMemoryGiB);
}

std::int64_t baseDiskGiB(const SettingsStore& store) {
    return positiveOr(store, baseDiskGiBKey, defaultBaseDiskGiB);
}

std::int64_t maxConcurrentVMs(const SettingsStore& store) {
    return positiveOr(store, maxConcurrentVMsKey, defaultMaxConcurrentVMs);
}

std::int64_t vmQueueTimeoutSeconds(const SettingsStore& store) {
    return positiveOr(store, vmQueueTimeoutSecondsKey, defaultVMQueueTimeoutSeconds);
}

std::string sshUser(const SettingsStore& store) {
    return stringOr(store, sshUserKey, defaultSSHUser);
}

bool holdBaseOnMDMFailure(const SettingsStore& store) {
    return readBooleanStoredOrTrue(store, holdBaseOnMDMFailureKey);
}

// Filters on reading only: the stored list keeps paths that are missing now, and they come back
// once the file exists again. The order of the stored list is kept.
std::vector<std::string> bundledAppPaths(const SettingsStore& store) {
    std::vector<std::string> present;
    for (std::string& path : readStringList(store, bundledAppPathsKey)) {
        std::error_code error;
        // The suffix test is exact, so "/A/X.app" passes while "/A/X.APP" and "/A/X.app/" do not.
        // With the error argument, a path that cannot be examined counts as absent instead of
        // throwing.
        if (path.ends_with(".app") && std::filesystem::exists(path, error))
            present.push_back(std::move(path));
    }
    return present;
}

std::vector<std::string> selectedPackageIDs(const SettingsStore& store) {
    // The installable ids are collected first, so each stored id needs just one lookup instead of
    // a walk through the catalog.
    std::set<std::string, std::less<>> installable;
    for (const MacVMPackage& package : MacVMPackage::catalog())
        if (package.isInstallable()) installable.insert(package.id);
    std::vector<std::string> selected;
    // Stored order and duplicates survive; an id is dropped when the catalog lacks it or marks it
    // as not installable. With "a", "x", "b" stored and only "a" and "b" installable, the result
    // is "a", "b".
    for (std::string& id : readStringList(store, selectedPackagesKey))
        if (installable.contains(id)) selected.push_back(std::move(id));
    return selected;
}

std::vector<std::string> pendingBaseCarryApps(const SettingsStore& store) {
    return readStringList(store, pendingBaseCarryAppsKey);
}

std::vector<std::string> pendingBaseCarryPackages(const SettingsStore& store) {
    return readStringList(store, pendingBaseCarryPackagesKey);
}

bool linuxServiceEnabled(const SettingsStore& store) {
    return readBoolean(store, linuxServiceEnabledKey);
}

bool linuxExposeByDefault(const SettingsStore& store) {
    return linuxServiceEnabled(store) && readBooleanStoredOrTrue(store, linuxExposeByDefaultKey);
}

bool linuxComputerUseByDefault(const SettingsStore& store) {
    return linuxServiceEnabled(store) && readBooleanStoredOrTrue(store, linuxComputerUseByDefaultKey);
}

bool linuxAxAgentEnabled(const SettingsStore& store) {
    // Mirrors axAgentEnabled with the Linux keys: the Linux service, its computer use flag and
    // this key must all hold. The macOS flags play no part.
    return linuxComputerUseByDefault(store) && readBoolean(store, linuxAxAgentEnabledKey);
}

std::optional<std::string> linuxBasePrebuiltPath(const SettingsStore& store) {
    return readString(store, linuxBasePrebuiltPathKey);
}

std::string linuxKernelURL(const SettingsStore& store) {
    return stringOr(store, linuxKernelURLKey, defaultLinuxKernelURL);
}

std::string linuxInitrdURL(const SettingsStore& store) {
    return stringOr(store, linuxInitrdURLKey, defaultLinuxInitrdURL);
}

std::string linuxRootfsURL(const SettingsStore& store) {
    return stringOr(store, linuxRootfsURLKey, defaultLinuxRootfsURL);
}

std::string linuxRootfsImage(const SettingsStore& store) {
    return stringOr(store, linuxRootfsImageKey, defaultLinuxRootfsImage);
}

std::string linuxModulesManifestURL(const SettingsStore& store) {
    return stringOr(store, linuxModulesManifestURLKey, defaultLinuxModulesManifestURL);
}

bool linuxBaseBuildDebug(const SettingsStore& store) {
    return readBoolean(store, linuxBaseBuildDebugKey);
}

bool linuxIsolatedNetwork(const SettingsStore& store) {
    return readBoolean(store, linuxIsolatedNetworkKey);
}

QemuAccelPreference linuxAccelerator(const SettingsStore& store) {
    const std::optional<std::string> stored = store.stringValue(linuxAcceleratorKey);
    // A missing entry, one that is not a string and a string that names no known preference all
    // end as automatic.
    return stored ? qemuAccelPreferenceFromRaw(*stored).value_or(QemuAccelPreference::automatic)
                  : QemuAccelPreference::automatic;
}

// The record is all or nothing: unless all four members are present with the right type, it counts
// as never stored. Members beyond those four are ignored.
std::optional<QemuKVMProbeRecord> linuxKVMProbe(const SettingsStore& store) {
    const std::optional<JSONValue> stored = store.jsonValue(linuxKVMProbeKey);
    if (!stored || !stored->objectValue()) return std::nullopt;
    const JSONValue* runs = (*stored)["kvmRuns"];
    const JSONValue* release = (*stored)["kernelRelease"];
    const JSONValue* cpu = (*stored)["cpuModel"];
    const JSONValue* emulator = (*stored)["emulatorVersion"];
    if (!runs || !runs->boolValue() || !release || !release->stringValue() || !cpu || !cpu->stringValue() ||
        !emulator || !emulator->stringValue())
        return std::nullopt;
    // The initialisation goes by position: the flag first, then the identity as kernel release,
    // processor model and emulator version. The last three are all strings, so a swap would
    // compile unnoticed.
    return QemuKVMProbeRecord{*runs->boolValue(),
                              {*release->stringValue(), *cpu->stringValue(), *emulator->stringValue()}};
}

ComputerUseVMType defaultComputerUseVMType(const SettingsStore& store) {
    return ContainerServiceSettings::readChoice(store, defaultComputerUseVMTypeKey, ComputerUseVMType::linux);
}

void setLinuxKVMProbe(SettingsStore& store, const QemuKVMProbeRecord& record) {
    // These member names must match the ones linuxKVMProbe looks up; renaming one on this side
    // alone makes each new record read as absent.
    store.set(linuxKVMProbeKey, JSONValue::object({{"kvmRuns", record.kvmRuns},
                                                   {"kernelRelease", record.identity.kernelRelease},
                                                   {"cpuModel", record.identity.cpuModel},
                                                   {"emulatorVersion", record.identity.emulatorVersion}}));
}

void setBundledAppPaths(SettingsStore& store, const std::vector<std::string>& paths) {
    writeStringList(store, bundledAppPathsKey, paths);
}

void setSelectedPackageIDs(SettingsStore& store, const std::vector<std::string>& ids) {
    writeStringList(store, selectedPackagesKey, ids);
}

void setPendingBaseCarry(SettingsStore& store, const std::vector<std::string>& apps,
                         const std::vector<std::string>& packages) {
    // Pointers let both lists share one loop without copying the vectors; they are used only
    // during this call.
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {pendingBaseCarryAppsKey, &apps},
        {pendingBaseCarryPackagesKey, &packages},
    };
    for (const auto& [key, list] : lists) {
        // Each list is handled by itself, and an empty one removes its key so that nothing old
        // stays behind. With apps {"A"} and no packages, the first key is written and the second
        // removed.
        if (list->empty())
            store.remove(key);
        else
            writeStringList(store, key, *list);
    }
}

// Leaves the same state as setPendingBaseCarry with two empty lists; both getters then return
// empty.
void clearPendingBaseCarry(SettingsStore& store) {
    store.remove(pendingBaseCarryAppsKey);
    store.remove(pendingBaseCarryPackagesKey);
}

} // namespace MacVMSettings

} // namespace morvane
