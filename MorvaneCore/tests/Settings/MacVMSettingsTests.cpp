/*
 * Checks how the settings for macOS and Linux virtual machines are read from and written to a
 * settings store. The getters take the store as an argument, so the same functions run here over
 * values in memory and over a JSON file on disk. Some settings depend on others: the grants follow
 * their own service, the accessibility agent needs computer use, and the monitors need either
 * service. Most tests walk a table of stored values and expected results, where a value that can't
 * be used gives the default, an empty list or no value instead of an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/JSONValue.h"
#include "SettingValues.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace VM = MacVMSettings;
using testing::integerSetting;
using testing::SettingValue;
using testing::textSetting;
using TextList = std::vector<std::string>;
using testing::TempDir;

// Builds the stored form of a list setting, a JSON array of strings. The bundled applications test
// takes the JSONValue out again with std::get to compare it with what the store holds.
SettingValue list(const TextList& strings) {
    JSONArray array;
    for (const std::string& s : strings)
        array.push_back(JSONValue(s));
    return SettingValue(JSONValue(std::move(array)));
}

TEST(MacVMSettings, KeysAreTheOnesTheSettingsWindowBindsTo) {
    // A key spelt differently from the one written reads as nothing stored and quietly gives the
    // default, so each spelling is fixed here. They can't be derived from the constants' names:
    // pictureInPictureVMMonitorsKey ends in pipVMMonitors, and the guest type for computer use
    // lies under morvane.vm, outside the two per-system groups.
    const std::pair<std::string_view, const char*> keys[] = {
        {VM::serviceEnabledKey, "morvane.macvm.serviceEnabled"},
        {VM::exposeByDefaultKey, "morvane.macvm.exposeByDefault"},
        {VM::computerUseByDefaultKey, "morvane.macvm.computerUseByDefault"},
        {VM::axAgentEnabledKey, "morvane.macvm.axAgentEnabled"},
        {VM::autoOpenVMMonitorsKey, "morvane.macvm.autoOpenVMMonitors"},
        {VM::pictureInPictureVMMonitorsKey, "morvane.macvm.pipVMMonitors"},
        {VM::basePrebuiltPathKey, "morvane.macvm.basePrebuiltPath"},
        {VM::restoreImagePathKey, "morvane.macvm.restoreImagePath"},
        {VM::restoreImageURLKey, "morvane.macvm.restoreImageURL"},
        {VM::restoreImageChoiceKey, "morvane.macvm.restoreImageChoice"},
        {VM::vmCPUsKey, "morvane.macvm.cpus"},
        {VM::vmMemoryGiBKey, "morvane.macvm.memoryGiB"},
        {VM::baseDiskGiBKey, "morvane.macvm.baseDiskGiB"},
        {VM::maxConcurrentVMsKey, "morvane.macvm.maxConcurrent"},
        {VM::vmQueueTimeoutSecondsKey, "morvane.macvm.queueTimeoutSeconds"},
        {VM::sshUserKey, "morvane.macvm.sshUser"},
        {VM::agentPasswordKey, "morvane.macvm.agentPassword"},
        {VM::holdBaseOnMDMFailureKey, "morvane.macvm.holdBaseOnMDMFailure"},
        {VM::bundledAppPathsKey, "morvane.macvm.bundledAppPaths"},
        {VM::selectedPackagesKey, "morvane.macvm.selectedPackages"},
        {VM::pendingBaseCarryAppsKey, "morvane.macvm.pendingBaseCarryApps"},
        {VM::pendingBaseCarryPackagesKey, "morvane.macvm.pendingBaseCarryPackages"},
        {VM::linuxServiceEnabledKey, "morvane.linuxvm.serviceEnabled"},
        {VM::linuxExposeByDefaultKey, "morvane.linuxvm.exposeByDefault"},
        {VM::linuxComputerUseByDefaultKey, "morvane.linuxvm.computerUseByDefault"},
        {VM::linuxAxAgentEnabledKey, "morvane.linuxvm.axAgentEnabled"},
        {VM::linuxBasePrebuiltPathKey, "morvane.linuxvm.basePrebuiltPath"},
        {VM::linuxKernelURLKey, "morvane.linuxvm.kernelURL"},
        {VM::linuxInitrdURLKey, "morvane.linuxvm.initrdURL"},
        {VM::linuxRootfsURLKey, "morvane.linuxvm.rootfsURL"},
        {VM::linuxRootfsImageKey, "morvane.linuxvm.rootfsImage"},
        {VM::linuxModulesManifestURLKey, "morvane.linuxvm.modulesManifestURL"},
        {VM::linuxBaseBuildDebugKey, "morvane.linuxvm.baseBuildDebug"},
        {VM::linuxAcceleratorKey, "morvane.linuxvm.accelerator"},
        {VM::linuxKVMProbeKey, "morvane.linuxvm.kvmProbe"},
        {VM::defaultComputerUseVMTypeKey, "morvane.vm.defaultComputerUseType"},
    };
    for (const auto& [key, expected] : keys)
        EXPECT_EQ(key, expected);
}

TEST(MacVMSettings, LinuxArtefactsDefaultToTheCloudImageAndTheAgentImagesRegistry) {
    EXPECT_TRUE(VM::defaultLinuxKernelURL.starts_with("https://"));
    EXPECT_TRUE(VM::defaultLinuxKernelURL.ends_with(
        "/releases/resolute/release/unpacked/ubuntu-26.04-server-cloudimg-arm64-vmlinuz-generic"));
    EXPECT_TRUE(VM::defaultLinuxInitrdURL.ends_with(
        "/releases/resolute/release/unpacked/ubuntu-26.04-server-cloudimg-arm64-initrd-generic"));
    EXPECT_TRUE(VM::defaultLinuxModulesManifestURL.ends_with(
        "/releases/resolute/release/ubuntu-26.04-server-cloudimg-arm64.manifest"));
    // All three from one host.
    const auto host = [](std::string_view url) { return url.substr(0, url.find('/', 8)); };
    EXPECT_EQ(host(VM::defaultLinuxInitrdURL), host(VM::defaultLinuxKernelURL));
    EXPECT_EQ(host(VM::defaultLinuxModulesManifestURL), host(VM::defaultLinuxKernelURL));
    // The desktop image lies on the same registry as the agent images.
    const std::string_view agentImage = ProjectSandbox::defaultImage;
    // The registry is what stands before the first '/', so "host/group/name:tag" gives "host". The
    // expected name is built from the agent image's default, which means that the two defaults
    // have to move to another registry together.
    const std::string_view registry = agentImage.substr(0, agentImage.find('/'));
    EXPECT_EQ(std::string(VM::defaultLinuxRootfsImage),
              std::string(registry) + "/trelbo/tavix-vm-desktop:26.07");
    EXPECT_EQ(VM::defaultLinuxRootfsURL, "");
    EXPECT_EQ(VM::defaultLinuxOSVersion, "26.07");
    EXPECT_EQ(VM::defaultIdleTimeoutSeconds, 900);
}

TEST(MacVMSettings, NothingStoredGivesTheDefaults) {
    InMemorySettingsStore store;
    // The braced list compiles only because these getters share one signature. Several of them are
    // off here for want of a running service, not because their own default is off: the grants and
    // the picture-in-picture monitors turn on with a service, as the next test shows.
    for (const auto& get : {VM::serviceEnabled, VM::exposeByDefault, VM::computerUseByDefault,
                            VM::axAgentEnabled, VM::autoOpenVMMonitors, VM::pictureInPictureVMMonitors,
                            VM::linuxServiceEnabled, VM::linuxExposeByDefault, VM::linuxComputerUseByDefault,
                            VM::linuxAxAgentEnabled, VM::linuxBaseBuildDebug})
        EXPECT_FALSE(get(store));
    // The one switch in this test that is on with nothing stored.
    EXPECT_TRUE(VM::holdBaseOnMDMFailure(store));
    EXPECT_EQ(VM::vmCPUs(store), 4);
    EXPECT_EQ(VM::vmMemoryGiB(store), 8);
    EXPECT_EQ(VM::baseDiskGiB(store), 96);
    EXPECT_EQ(VM::maxConcurrentVMs(store), 2);
    EXPECT_EQ(VM::vmQueueTimeoutSeconds(store), 180);
    EXPECT_EQ(VM::sshUser(store), "agent");
    // These four have no default to fall back on, so the getter returns an empty optional and the
    // caller has to handle the absence.
    EXPECT_EQ(VM::basePrebuiltPath(store), std::nullopt);
    EXPECT_EQ(VM::restoreImagePath(store), std::nullopt);
    EXPECT_EQ(VM::restoreImageURL(store), std::nullopt);
    EXPECT_EQ(VM::linuxBasePrebuiltPath(store), std::nullopt);
    EXPECT_EQ(VM::linuxKernelURL(store), VM::defaultLinuxKernelURL);
    EXPECT_EQ(VM::linuxInitrdURL(store), VM::defaultLinuxInitrdURL);
    // The root filesystem's URL is a plain string that is empty when unset, not an empty optional
    // like the restore image's URL; a caller tests it for emptiness.
    EXPECT_EQ(VM::linuxRootfsURL(store), "");
    EXPECT_EQ(VM::linuxRootfsImage(store), VM::defaultLinuxRootfsImage);
    EXPECT_EQ(VM::linuxModulesManifestURL(store), VM::defaultLinuxModulesManifestURL);
    EXPECT_EQ(VM::defaultComputerUseVMType(store), ComputerUseVMType::linux);
    EXPECT_TRUE(VM::bundledAppPaths(store).empty());
    EXPECT_TRUE(VM::selectedPackageIDs(store).empty());
    EXPECT_TRUE(VM::pendingBaseCarryApps(store).empty());
    EXPECT_TRUE(VM::pendingBaseCarryPackages(store).empty());
}

TEST(MacVMSettings, EachServiceOpensItsOwnGrantsAndEitherOneTheMonitors) {
    // The first two members are the service switches to store. The rest are the results expected
    // while the grants themselves have nothing stored.
    struct Case {
        bool mac;
        bool linux;
        bool expose, computerUse, linuxExpose, linuxComputerUse, pip;
    };
    // With the mac service alone, its two grants open and the Linux pair stays shut, and the
    // reverse holds for Linux alone. The last column is true as soon as one of the two services is
    // on.
    const std::vector<Case> cases = {
        {false, false, false, false, false, false, false},
        {true, false, true, true, false, false, true},
        {false, true, false, false, true, true, true},
        {true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mac " << c.mac << " linux " << c.linux);
        InMemorySettingsStore store;
        store.set(VM::serviceEnabledKey, c.mac);
        store.set(VM::linuxServiceEnabledKey, c.linux);
        EXPECT_EQ(VM::exposeByDefault(store), c.expose);
        EXPECT_EQ(VM::computerUseByDefault(store), c.computerUse);
        EXPECT_EQ(VM::linuxExposeByDefault(store), c.linuxExpose);
        EXPECT_EQ(VM::linuxComputerUseByDefault(store), c.linuxComputerUse);
        EXPECT_EQ(VM::pictureInPictureVMMonitors(store), c.pip);
        // Their plain Boolean partners stay off until they are switched on.
        EXPECT_FALSE(VM::autoOpenVMMonitors(store));
        EXPECT_FALSE(VM::axAgentEnabled(store));
        EXPECT_FALSE(VM::linuxAxAgentEnabled(store));

        // The second half of the round goes on with the same store and the same service switches,
        // now with the dependent switches stored as well.
        store.set(VM::autoOpenVMMonitorsKey, true);
        store.set(VM::axAgentEnabledKey, true);
        store.set(VM::linuxAxAgentEnabledKey, true);
        store.set(VM::pictureInPictureVMMonitorsKey, false);
        // A stored true isn't enough: in the first row both services are off, and the getter still
        // answers false.
        EXPECT_EQ(VM::autoOpenVMMonitors(store), c.mac || c.linux);
        // No computer use key is stored in this test, so computer use equals the state of its
        // service, and the agent with its own switch on follows it.
        EXPECT_EQ(VM::axAgentEnabled(store), c.computerUse);
        EXPECT_EQ(VM::linuxAxAgentEnabled(store), c.linuxComputerUse);
        // A stored false beats what the services would give; in the last three rows the same
        // getter answered true before the key was set.
        EXPECT_FALSE(VM::pictureInPictureVMMonitors(store));
    }
}

TEST(MacVMSettings, TheAccessibilityAgentFollowsComputerUseNotJustTheService) {
    using Getter = bool (*)(const SettingsStore&);
    // Each row names the service key, the computer use key, the agent's own key and the getter
    // that depends on all three, so both guest systems are held to one rule.
    const std::vector<std::tuple<std::string_view, std::string_view, std::string_view, Getter>> settings = {
        {VM::serviceEnabledKey, VM::computerUseByDefaultKey, VM::axAgentEnabledKey, VM::axAgentEnabled},
        {VM::linuxServiceEnabledKey, VM::linuxComputerUseByDefaultKey, VM::linuxAxAgentEnabledKey,
         VM::linuxAxAgentEnabled},
    };
    for (const auto& [serviceKey, computerUseKey, axKey, get] : settings) {
        InMemorySettingsStore store;
        store.set(serviceKey, true);
        store.set(axKey, true);
        // The service and the agent's own switch stay on, which leaves computer use as the only
        // reason for the refusal.
        store.set(computerUseKey, false);
        EXPECT_FALSE(get(store)) << axKey;
        store.set(computerUseKey, textSetting("no")); // not a Boolean: computer use stays on
        EXPECT_TRUE(get(store)) << axKey;
        store.set(axKey, textSetting("yes")); // not a Boolean: the agent stays off
        EXPECT_FALSE(get(store)) << axKey;
    }
}

TEST(MacVMSettings, SizesBelowOneOrOfTheWrongKindGiveTheirDefaults) {
    using Getter = std::function<std::int64_t(const SettingsStore&)>;
    const std::vector<std::tuple<std::string_view, Getter, std::int64_t>> settings = {
        {VM::vmCPUsKey, VM::vmCPUs, 4},
        {VM::vmMemoryGiBKey, VM::vmMemoryGiB, 8},
        {VM::baseDiskGiBKey, VM::baseDiskGiB, 96},
        {VM::maxConcurrentVMsKey, VM::maxConcurrentVMs, 2},
        {VM::vmQueueTimeoutSecondsKey, VM::vmQueueTimeoutSeconds, 180},
    };
    // A size below one is not raised to one but replaced by the default: -3 processors read as 4.
    // Each setting has its own default, so the expected value comes from the table.
    for (const auto& [key, get, fallback] : settings) {
        // The number 12 differs from all five defaults, so a getter that ignored its key would
        // fail on it. Fractions are cut off, so 2.9 gives 2, while 0.5 would leave 0 and therefore
        // gives the default. Numbers written as text are not parsed.
        const std::vector<std::pair<SettingValue, std::int64_t>> cases = {
            {integerSetting(0), fallback},
            {integerSetting(-3), fallback},
            {integerSetting(12), 12},
            {SettingValue(2.9), 2},
            {SettingValue(0.5), fallback},
            {textSetting("12"), fallback},
            {SettingValue(JSONValue::array({12})), fallback},
        };
        for (const auto& [stored, expected] : cases) {
            InMemorySettingsStore store;
            store.set(key, stored);
            EXPECT_EQ(get(store), expected) << key;
        }
    }
}

TEST(MacVMSettings, TextsAreTrimmedAndBlankOnesFallBack) {
    using Getter = std::function<std::string(const SettingsStore&)>;
    const std::vector<std::tuple<std::string_view, Getter, std::string_view>> settings = {
        {VM::sshUserKey, VM::sshUser, VM::defaultSSHUser},
        {VM::linuxKernelURLKey, VM::linuxKernelURL, VM::defaultLinuxKernelURL},
        {VM::linuxInitrdURLKey, VM::linuxInitrdURL, VM::defaultLinuxInitrdURL},
        {VM::linuxRootfsURLKey, VM::linuxRootfsURL, ""},
        {VM::linuxRootfsImageKey, VM::linuxRootfsImage, VM::defaultLinuxRootfsImage},
        {VM::linuxModulesManifestURLKey, VM::linuxModulesManifestURL, VM::defaultLinuxModulesManifestURL},
    };
    for (const auto& [key, get, fallback] : settings) {
        // Newlines and tabs are trimmed as well as spaces. The same rows run over the user name,
        // the image and the URLs, so "admin" is accepted even as a kernel URL: these getters take
        // any text that isn't blank and check no format.
        const std::vector<std::pair<SettingValue, std::string>> cases = {
            {textSetting("   "), std::string(fallback)},
            {textSetting(" \n\t"), std::string(fallback)},
            {textSetting(" admin "), "admin"},
            {textSetting("https://mirror/k\n"), "https://mirror/k"},
            {integerSetting(5), std::string(fallback)},
            {SettingValue(true), std::string(fallback)},
        };
        for (const auto& [stored, expected] : cases) {
            InMemorySettingsStore store;
            store.set(key, stored);
            EXPECT_EQ(get(store), expected) << key;
        }
    }

    InMemorySettingsStore store;
    // These getters return an optional. Text is trimmed in the same way, but blank text or a value
    // of another kind gives no value, as there is no default to take its place.
    store.set(VM::restoreImagePathKey, textSetting("  /images/restore.ipsw "));
    store.set(VM::restoreImageURLKey, textSetting("\n"));
    store.set(VM::basePrebuiltPathKey, integerSetting(1));
    store.set(VM::linuxBasePrebuiltPathKey, textSetting("/bases/linux"));
    EXPECT_EQ(VM::restoreImagePath(store), "/images/restore.ipsw");
    EXPECT_EQ(VM::restoreImageURL(store), std::nullopt);
    EXPECT_EQ(VM::basePrebuiltPath(store), std::nullopt);
    EXPECT_EQ(VM::linuxBasePrebuiltPath(store), "/bases/linux");
}

TEST(MacVMSettings, ComputerUseGuestIsMacOSOnlyWhenSpeltExactly) {
    // Linux is both a choice and the fallback, so "linux" and "windows" give the same answer and
    // only the exact text "macOS" changes it.
    const std::vector<std::pair<std::optional<SettingValue>, ComputerUseVMType>> cases = {
        {std::nullopt, ComputerUseVMType::linux},         {textSetting("macOS"), ComputerUseVMType::macOS},
        {textSetting("macos"), ComputerUseVMType::linux}, {textSetting("MACOS"), ComputerUseVMType::linux},
        {textSetting("linux"), ComputerUseVMType::linux}, {textSetting("windows"), ComputerUseVMType::linux},
        {SettingValue(true), ComputerUseVMType::linux},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        if (stored) store.set(VM::defaultComputerUseVMTypeKey, *stored);
        EXPECT_EQ(VM::defaultComputerUseVMType(store), expected);
    }
    // The order is part of the check: std::array compares element by element, so Linux has to come
    // first.
    EXPECT_EQ(allCases<ComputerUseVMType>(),
              (std::array{ComputerUseVMType::linux, ComputerUseVMType::macOS}));
    // The raw value has to equal the one text accepted above; a choice written in any other
    // spelling would read back as Linux.
    EXPECT_EQ(rawValue(ComputerUseVMType::macOS), "macOS");
    EXPECT_EQ(label(ComputerUseVMType::linux), "Linux");
    EXPECT_EQ(label(ComputerUseVMType::macOS), "macOS");
}

TEST(MacVMSettings, TheAcceleratorIsAutomaticUnlessKVMOrTCGIsSpeltExactly) {
    // "hvf" is not among the accepted texts and reads as automatic, just like "auto" and an absent
    // key. A caller therefore can't tell a deliberate automatic from a misspelt value.
    const std::vector<std::pair<std::optional<SettingValue>, QemuAccelPreference>> cases = {
        {std::nullopt, QemuAccelPreference::automatic},
        {textSetting("auto"), QemuAccelPreference::automatic},
        {textSetting("kvm"), QemuAccelPreference::kvm},
        {textSetting("tcg"), QemuAccelPreference::tcg},
        {textSetting("KVM"), QemuAccelPreference::automatic},
        {textSetting("hvf"), QemuAccelPreference::automatic},
        {SettingValue(true), QemuAccelPreference::automatic},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        if (stored) store.set(VM::linuxAcceleratorKey, *stored);
        EXPECT_EQ(VM::linuxAccelerator(store), expected);
    }
}

TEST(MacVMSettings, TheKVMProbeIsKeptInTheFileAndAPartialOneReadsAsNone) {
    TempDir dir("morvane-macvm-probe");
    const fs::path file = dir.path / "settings.json";
    // The flag in this record is false, and it must still come back as a record: a probe that
    // failed is something other than no probe at all.
    const QemuKVMProbeRecord record{false,
                                    {"6.1.0-28-amd64", "AMD EPYC 7B13", "QEMU emulator version 7.2.0"}};
    {
        // This store goes out of scope before the file is opened again, so the second one has to
        // find the record on disk.
        JSONFileSettingsStore store(file);
        EXPECT_FALSE(VM::linuxKVMProbe(store));
        VM::setLinuxKVMProbe(store, record);
    }
    EXPECT_EQ(VM::linuxKVMProbe(JSONFileSettingsStore(file)), record);

    const JSONValue whole = JSONValue::object({{"kvmRuns", true},
                                               {"kernelRelease", "6.1.0"},
                                               {"cpuModel", "AMD EPYC"},
                                               {"emulatorVersion", "QEMU 7.2.0"}});
    // Starts with two values that are no objects at all. The loop adds two for each of the four
    // fields, one without the field and one with the number 1 in it, which makes 2 + 4 * 2 = 10
    // values with a single fault each.
    std::vector<SettingValue> partial = {SettingValue(std::string("kvm")),
                                         SettingValue(JSONValue::array({true}))};
    for (const char* field : {"kvmRuns", "kernelRelease", "cpuModel", "emulatorVersion"}) {
        JSONValue missing = whole;
        missing.mutableObject()->erase(field);
        partial.push_back(SettingValue(missing));
        JSONValue mistyped = whole;
        // The number 1 is the wrong kind even for kvmRuns: the record wants a real Boolean there,
        // whereas a switch such as holdBaseOnMDMFailure accepts a stored 0 as false.
        mistyped.mutableObject()->set(field, JSONValue(1));
        partial.push_back(SettingValue(mistyped));
    }
    for (const SettingValue& stored : partial) {
        InMemorySettingsStore store;
        store.set(VM::linuxKVMProbeKey, stored);
        EXPECT_FALSE(VM::linuxKVMProbe(store));
    }
}

TEST(MacVMSettings, HoldingTheBaseOnAnEnrollmentFailureNeedsABooleanFalseToStop) {
    // The number 0 counts as false, but 3 and the text "false" are no Booleans and leave the
    // default, which is to hold.
    const std::vector<std::pair<SettingValue, bool>> cases = {
        {SettingValue(false), false}, {integerSetting(0), false}, {SettingValue(true), true},
        {textSetting("false"), true}, {integerSetting(3), true},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        store.set(VM::holdBaseOnMDMFailureKey, stored);
        EXPECT_EQ(VM::holdBaseOnMDMFailure(store), expected);
    }
}

TEST(MacVMSettings, BundledApplicationsAreThoseThatStillExistWithTheAppSuffix) {
    TempDir dir("morvane-macvm-apps");
    const fs::path present = dir.path / "Present.app";
    const fs::path upper = dir.path / "Shouty.APP";
    const fs::path tool = dir.path / "tool";
    const fs::path second = dir.path / "Second.app";
    // An application bundle is a directory, so the samples are created as directories; the plain
    // file "tool" serves as the entry that exists without the suffix.
    for (const fs::path& app : {present, upper, second})
        fs::create_directories(app / "Contents");
    dir.write("tool", "#!/bin/sh\n");
    // The entries cover a deleted bundle, a suffix in capitals, a file without the suffix and
    // Present.app a second time with a trailing slash. Only Second.app and the plain form of
    // Present.app are to come back, in that order.
    const TextList stored = {second.string(),  (dir.path / "Deleted.app").string(),
                             upper.string(),   tool.string(),
                             present.string(), present.string() + "/"};

    InMemorySettingsStore store;
    VM::setBundledAppPaths(store, stored);
    // Written as given; filtered, in stored order, on reading.
    EXPECT_EQ(store.jsonValue(VM::bundledAppPathsKey), std::get<JSONValue>(list(stored)));
    EXPECT_EQ(VM::bundledAppPaths(store), (TextList{second.string(), present.string()}));

    // An application moved away drops out without being removed from the list.
    fs::rename(second, dir.path / "Moved.app");
    // Nothing was written since the last read, so the shorter result shows that existence is
    // checked on each read and not remembered.
    EXPECT_EQ(VM::bundledAppPaths(store), (TextList{present.string()}));
    // Reading must leave the stored list alone; the moved application's entry is still in it.
    EXPECT_EQ(store.jsonValue(VM::bundledAppPathsKey), std::get<JSONValue>(list(stored)));
}

TEST(MacVMSettings, SelectedPackagesAreOnlyInstallablePackagesOfTheCatalogue) {
    InMemorySettingsStore store;
    VM::setSelectedPackageIDs(store, {"xcode", "chrome", "Chrome", "nope", "chrome"});
    // "xcode", "nope" and the capitalised "Chrome" are gone, but "chrome" appears twice: the list
    // is filtered without removing duplicates, so a caller must not take the identifiers as
    // unique.
    EXPECT_EQ(VM::selectedPackageIDs(store), (TextList{"chrome", "chrome"}));
    VM::setSelectedPackageIDs(store, {"xcode"});
    EXPECT_TRUE(VM::selectedPackageIDs(store).empty());
}

TEST(MacVMSettings, ListsOfTheWrongKindReadEmpty) {
    // In the mixed array "chrome" would count by itself, but the number beside it makes the whole
    // list read as empty. Usable elements are not picked out of a damaged list.
    const std::vector<SettingValue> mistyped = {
        textSetting("[\"chrome\"]"), // the list's text is no list
        textSetting("chrome"),
        SettingValue(JSONValue::array({JSONValue("chrome"), JSONValue(1)})),
        SettingValue(JSONValue::object({{"chrome", true}})),
        SettingValue(true),
        integerSetting(1),
    };
    for (const SettingValue& stored : mistyped) {
        InMemorySettingsStore store;
        // All four list keys get the same mistyped value in one store, so one round covers each of
        // the list getters.
        for (std::string_view key : {VM::bundledAppPathsKey, VM::selectedPackagesKey,
                                     VM::pendingBaseCarryAppsKey, VM::pendingBaseCarryPackagesKey})
            store.set(key, stored);
        EXPECT_TRUE(VM::bundledAppPaths(store).empty());
        EXPECT_TRUE(VM::selectedPackageIDs(store).empty());
        EXPECT_TRUE(VM::pendingBaseCarryApps(store).empty());
        EXPECT_TRUE(VM::pendingBaseCarryPackages(store).empty());
    }
}

TEST(MacVMSettings, PendingCarryKeepsOnlyTheListsThatHoldSomething) {
    InMemorySettingsStore store;
    VM::setPendingBaseCarry(store, {"/Applications/A.app", "/Applications/B.app"}, {"chrome"});
    EXPECT_EQ(VM::pendingBaseCarryApps(store), (TextList{"/Applications/A.app", "/Applications/B.app"}));
    EXPECT_EQ(VM::pendingBaseCarryPackages(store), (TextList{"chrome"}));

    // This call replaces both lists at once. The empty one takes away the key written by the call
    // before, so applications from an earlier carry can't linger beside the new packages.
    VM::setPendingBaseCarry(store, {}, {"chrome", "xcode"});
    // The store is asked directly because the getter can't show the difference: it gives an empty
    // list for an absent key and for an empty array alike.
    EXPECT_FALSE(store.value(VM::pendingBaseCarryAppsKey).has_value());
    EXPECT_EQ(VM::pendingBaseCarryPackages(store), (TextList{"chrome", "xcode"})); // as stored, unfiltered

    // Only the applications list holds something now, so clearing meets one list to remove and one
    // that is already empty.
    VM::setPendingBaseCarry(store, {"/Applications/A.app"}, {});
    VM::clearPendingBaseCarry(store);
    EXPECT_FALSE(store.value(VM::pendingBaseCarryAppsKey).has_value());
    EXPECT_FALSE(store.value(VM::pendingBaseCarryPackagesKey).has_value());
}

// A settings file written by hand, or by an older version, with every value of the wrong kind:
// each setting reads its default and nothing fails.
TEST(MacVMSettings, AMistypedSettingsFileReadsAsTheDefaults) {
    TempDir dir("morvane-macvm-file");
    // Some entries have the right kind and fail on their value: a disk of -1 lies below one, 0.25
    // seconds has no whole second in it, and "MacOS" is not spelt "macOS". Both routes must end in
    // the default.
    const fs::path file = dir.write("settings.json", R"({
  "morvane.macvm.serviceEnabled": "yes",
  "morvane.linuxvm.serviceEnabled": [true],
  "morvane.macvm.cpus": "8",
  "morvane.macvm.memoryGiB": {"GiB": 16},
  "morvane.macvm.baseDiskGiB": -1,
  "morvane.macvm.maxConcurrent": null,
  "morvane.macvm.queueTimeoutSeconds": 0.25,
  "morvane.macvm.sshUser": 42,
  "morvane.macvm.holdBaseOnMDMFailure": "false",
  "morvane.macvm.bundledAppPaths": "/Applications/X.app",
  "morvane.macvm.selectedPackages": [1, 2],
  "morvane.linuxvm.kernelURL": false,
  "morvane.linuxvm.rootfsImage": ["image"],
  "morvane.vm.defaultComputerUseType": "MacOS"
}
)");
    JSONFileSettingsStore store(file);
    EXPECT_FALSE(VM::serviceEnabled(store));
    EXPECT_FALSE(VM::linuxServiceEnabled(store));
    // Neither "yes" nor [true] is a Boolean, so both services read as off, and the monitors, which
    // need one of them, stay off too.
    EXPECT_FALSE(VM::pictureInPictureVMMonitors(store));
    EXPECT_EQ(VM::vmCPUs(store), 4);
    EXPECT_EQ(VM::vmMemoryGiB(store), 8);
    EXPECT_EQ(VM::baseDiskGiB(store), 96);
    EXPECT_EQ(VM::maxConcurrentVMs(store), 2);
    EXPECT_EQ(VM::vmQueueTimeoutSeconds(store), 180);
    EXPECT_EQ(VM::sshUser(store), "agent");
    // The text "false" doesn't switch the hold off; only a value that reads as a Boolean does.
    EXPECT_TRUE(VM::holdBaseOnMDMFailure(store));
    EXPECT_TRUE(VM::bundledAppPaths(store).empty());
    EXPECT_TRUE(VM::selectedPackageIDs(store).empty());
    EXPECT_EQ(VM::linuxKernelURL(store), VM::defaultLinuxKernelURL);
    EXPECT_EQ(VM::linuxRootfsImage(store), VM::defaultLinuxRootfsImage);
    EXPECT_EQ(VM::defaultComputerUseVMType(store), ComputerUseVMType::linux);
}

} // namespace
} // namespace morvane
