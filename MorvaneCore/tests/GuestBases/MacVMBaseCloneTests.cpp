/*
 * Exercises cloning a base bundle into a guest bundle, building machine requests and disk images,
 * and choosing a restore image. The clone tests write a base through the rig, run the builder's
 * coroutine to its end and then inspect the files in the target folder, so they check results on
 * disk as well as return values. The configuration tests call plain functions and need no rig. The
 * restore image tests share one settings store and one counting source across several calls, so
 * their order matters: each expected count includes the calls before it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MacVMBaseBuilderRig.h"
#include "MorvaneCore/GuestBases/MacVMMacConfiguration.h"
#include "MorvaneCore/GuestBases/MacVMRestoreImages.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::BaseBuilderRig;

// Reads the bytes unchanged. A file that cannot be opened reads as an empty string, so an
// expectation against non-empty text also proves that the file exists.
std::string baseCloneRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- Clones -------------------------------------------------------------------------------

TEST(MacVMBaseClone, CopiesWhatTheGuestNeedsAndReplacesTheOldBundle) {
    BaseBuilderRig rig;
    rig.start();
    const MacVMBundle base =
        rig.writeBundle(rig.root / "base", GuestOS::macOS, BaseBuilderRig::readyStatus(), true);
    // These bytes carry no qcow2 header, so the clone must hold the same content; the qcow2 case
    // has its own test below.
    std::ofstream(base.root / "Disk.img") << "plain disk bytes";
    const MacVMBundle one{rig.root / "instances" / "one"};
    fs::create_directories(one.root);
    // The target already exists with a saved state, which belongs to the old guest and must not
    // survive into the new one.
    std::ofstream(one.savedStateURL()) << "stale state";

    // The returned address has to match the one written into the clone, since later boots can read
    // only the file.
    const std::string first = rig.run(rig.builder->cloneBase(base, one, GuestOS::macOS));
    EXPECT_TRUE(isMACAddress(first));
    EXPECT_EQ(baseCloneRead(one.macAddressURL()), first);
    EXPECT_FALSE(fs::exists(one.savedStateURL())) << "the old bundle is replaced entirely";
    // The base's own status and enrollment records describe the base, so they must not travel with
    // a clone.
    EXPECT_FALSE(fs::exists(one.root / "bundle.json"));
    EXPECT_FALSE(fs::exists(one.root / "mdm-state.json"));
    EXPECT_EQ(baseCloneRead(one.root / "Disk.img"), "plain disk bytes");
    // The machine identifier is carried over unchanged, while the MAC address is made anew for
    // each of the two clones here.
    EXPECT_EQ(baseCloneRead(one.root / "MachineIdentifier"), baseCloneRead(base.root / "MachineIdentifier"));

    const MacVMBundle two{rig.root / "instances" / "two"};
    EXPECT_NE(rig.run(rig.builder->cloneBase(base, two, GuestOS::macOS)), first);

    // Taking away one required file turns a base that cloned twice into one that must be refused,
    // with the clone-specific error kind.
    fs::remove(base.root / "AuxiliaryStorage");
    try {
        rig.run(rig.builder->cloneBase(base, one, GuestOS::macOS));
        ADD_FAILURE() << "a base without AuxiliaryStorage cloned";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::cloneFailed);
    }
}

TEST(MacVMBaseClone, ALinuxCloneTakesCmdlineOnlyWhenTheBaseHasOne) {
    BaseBuilderRig rig;
    rig.start();
    const MacVMBundle base = rig.writeBundle(rig.root / "linux-base", GuestOS::linux);
    const MacVMBundle guest{rig.root / "instances" / "lin"};
    rig.run(rig.builder->cloneBase(base, guest, GuestOS::linux));
    EXPECT_TRUE(guest.isComplete(GuestOS::linux));
    // This base was written without a cmdline, and its absence neither fails the clone nor makes
    // the bundle incomplete.
    EXPECT_FALSE(fs::exists(guest.root / "cmdline"));

    std::ofstream(base.root / "cmdline") << "console=hvc0 quiet";
    // Cloning again into the same guest folder picks up the file added to the base in between.
    rig.run(rig.builder->cloneBase(base, guest, GuestOS::linux));
    EXPECT_EQ(baseCloneRead(guest.root / "cmdline"), "console=hvc0 quiet");
}

TEST(MacVMBaseClone, AQcow2DiskBecomesAnOverlayOnTheBase) {
    BaseBuilderRig rig;
    rig.start();
    const MacVMBundle base = rig.writeBundle(rig.root / "linux-base", GuestOS::linux);
    // The plain disk makes way for a real qcow2 image under the same name, so the file name gives
    // no hint of the format.
    fs::remove(base.root / "Disk.img");
    const std::string create = "qemu-img create -q -f qcow2 '" + (base.root / "Disk.img").string() + "' 64M";
    ASSERT_EQ(std::system(create.c_str()), 0);
    const MacVMBundle guest{rig.root / "instances" / "overlay"};
    rig.run(rig.builder->cloneBase(base, guest, GuestOS::linux));

    const fs::path info = rig.dir.path / "info.json";
    const std::string query =
        "qemu-img info --output=json '" + (guest.root / "Disk.img").string() + "' > '" + info.string() + "'";
    // The query's output goes through a file because std::system hands back only the exit status.
    ASSERT_EQ(std::system(query.c_str()), 0);
    const std::string answer = baseCloneRead(info);
    EXPECT_NE(answer.find("\"backing-filename\""), std::string::npos) << answer;
    // The overlay refers to the base disk by its path and holds only differences, so the base must
    // stay where it is for this guest to work.
    EXPECT_NE(answer.find((base.root / "Disk.img").string()), std::string::npos) << answer;
}

// ---- Machine requests and disks -----------------------------------------------------------

TEST(MacVMMacConfiguration, BoundsTheCPUsBelowTheHost) {
    struct Case {
        int requested, host, expected;
    };
    // One CPU is left to the host, so 64 requested on 8 gives 7. The ceiling is 64 even on 128
    // CPUs, and the floor is 1: it catches 0 and -3, and also a host with a single CPU, where host
    // minus one would be 0.
    for (const Case& c :
         std::vector<Case>{{64, 8, 7}, {0, 8, 1}, {4, 8, 4}, {500, 128, 64}, {4, 1, 1}, {-3, 2, 1}})
        EXPECT_EQ(clampCPU(c.requested, c.host), c.expected) << c.requested << " on " << c.host;
}

TEST(MacVMMacConfiguration, AMACAddressThatDoesNotParseGetsARandomOne) {
    const MacVMBundle bundle{"/tmp/bundle"};
    // A valid address is kept letter for letter, mixed case included. The memory request of 0 is
    // raised to the minimum rather than refused.
    const auto kept = makeMacMachineRequest("guest", bundle, 2, 0, "02:AB:cd:00:11:22", {});
    EXPECT_EQ(kept.macAddress, "02:AB:cd:00:11:22");
    EXPECT_EQ(kept.memoryGiB, macVMMinimumMemoryGiB);
    EXPECT_EQ(kept.os, GuestOS::macOS);
    const auto replaced = makeMacMachineRequest("guest", bundle, 2, 8, "not-a-mac", {});
    EXPECT_TRUE(isMACAddress(replaced.macAddress)) << replaced.macAddress;

    const auto install = macInstallMachineRequest(bundle, 1);
    EXPECT_EQ(install.name, "base-install");
    EXPECT_EQ(install.memoryGiB, 8);
    EXPECT_EQ(install.cpus, clampCPU(4));
}

TEST(MacVMMacConfiguration, ADiskImageIsSparseAndAnExistingOneIsKept) {
    testing::TempDir dir;
    const fs::path disk = dir.path / "Disk.img";
    createDiskImage(disk, 8ull << 30);
    struct stat info {};
    ASSERT_EQ(::stat(disk.c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), 8ull << 30);
    // st_blocks counts units of 512 bytes. The file claims 8 GiB but may occupy less than 1 MiB,
    // which holds only if its content was never written out.
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 1ull << 20);
    // A second call with a much smaller size must neither shrink nor clear the disk, as that would
    // destroy an installed guest.
    createDiskImage(disk, 1024);
    EXPECT_EQ(fs::file_size(disk), 8ull << 30);
    try {
        // The parent folder is not created on the way; the error names the full path that failed.
        createDiskImage(dir.path / "missing" / "Disk.img", 1024);
        ADD_FAILURE() << "a disk in a missing folder was made";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.payload(),
                  "could not create disk image at " + (dir.path / "missing" / "Disk.img").string());
    }
}

// ---- Restore images -----------------------------------------------------------------------

TEST(MacVMRestoreImages, CacheNamesComeFromTheLastPathComponent) {
    struct Case {
        const char* url;
        const char* name;
    };
    // The query and fragment are dropped and the last non-empty component is used, so /a/b/?x=1#f
    // gives b. The suffix test is case-sensitive, hence IMAGE.IPSW.ipsw. Escapes are decoded after
    // splitting: a%2Fb%3Ac stays one component, and its slash and colon become underscores, which
    // keeps the name inside the cache folder.
    for (const Case& c : std::vector<Case>{
             {"https://h.example/a/image", "image.ipsw"},
             {"https://h.example/a/image.ipsw", "image.ipsw"},
             {"https://h.example/a/IMAGE.IPSW", "IMAGE.IPSW.ipsw"},
             {"https://h.example/", "restore.ipsw"},
             {"https://h.example", "restore.ipsw"},
             {"https://h.example/a/b/?x=1#f", "b.ipsw"},
             {"https://h.example/a%2Fb%3Ac", "a_b_c.ipsw"},
         })
        EXPECT_EQ(restoreCacheName(c.url), c.name) << c.url;
}

TEST(MacVMRestoreImages, APathWinsOverTheURLAndACachedImageIsNotFetchedAgain) {
    BaseBuilderRig rig;
    const auto setting = rig.dir.write("setting.ipsw", "a");
    const auto argument = rig.dir.write("argument.ipsw", "b");
    rig.settings().set(MacVMSettings::restoreImagePathKey, setting.string());
    rig.settings().set(MacVMSettings::restoreImageURLKey, std::string("https://restore.invalid/x/image"));
    // With both settings present the path is used, and an explicit argument beats that path in the
    // next call.
    EXPECT_EQ(rig.run(resolveRestoreImage(rig.environment, rig.source, std::nullopt)), setting);
    EXPECT_EQ(rig.run(resolveRestoreImage(rig.environment, rig.source, argument.string())), argument);
    EXPECT_EQ(rig.source->downloads.load(), 0);

    rig.settings().remove(MacVMSettings::restoreImagePathKey);
    const fs::path cached = rig.run(resolveRestoreImage(rig.environment, rig.source, std::nullopt));
    // The cache file lies under the rig's root and takes its name from the URL's last component.
    EXPECT_EQ(cached, rig.root / "restore" / "image.ipsw");
    EXPECT_EQ(baseCloneRead(cached), "image from https://restore.invalid/x/image");
    rig.run(resolveRestoreImage(rig.environment, rig.source, std::nullopt));
    // The repeated call finds the file from the first one, so the count stays at 1.
    EXPECT_EQ(rig.source->downloads.load(), 1);

    // Without a usable URL the latest image is looked up every time; only its download is cached.
    rig.settings().set(MacVMSettings::restoreImageURLKey, std::string("not a url"));
    rig.run(resolveRestoreImage(rig.environment, rig.source, std::nullopt));
    rig.run(resolveRestoreImage(rig.environment, rig.source, std::nullopt));
    EXPECT_EQ(rig.source->latestLookups.load(), 2);
    // The total is the one download from the URL above plus one for the latest image, whose second
    // lookup finds it cached.
    EXPECT_EQ(rig.source->downloads.load(), 2);
}

TEST(MacVMRestoreImages, ThisHostCannotInstallMacOS) {
    BaseBuilderRig rig;
    MacVMHostRestoreImageSource source(nullptr, rig.loop.executor());
    try {
        rig.run(source.loadRestoreImage("/x.ipsw"));
        ADD_FAILURE() << "a restore image loaded on this host";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::installFailed);
        // The payload is the text about needing a Mac host, so the refusal concerns the host and
        // not this path.
        EXPECT_EQ(error.payload(), MacVMHostRestoreImageSource::needsMacHost);
    }
}

} // namespace
} // namespace morvane
