// The bootstrap initramfs cache (the shipped build script for real, and stand-ins that show
// when it runs), the provisioning payload's layout as the archiver writes it, and the asset
// search.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "GuestBases/LinuxBaseTestContext.h"
#include "MorvaneCore/GuestBases/LinuxProvisioningPayload.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace fs = std::filesystem;

std::string linuxPayloadTestOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// MORVANE_LINUX_ASSETS for the test's life.
class LinuxPayloadAssets {
public:
    explicit LinuxPayloadAssets(const fs::path& folder) {
        ::setenv("MORVANE_LINUX_ASSETS", folder.c_str(), 1);
    }
    ~LinuxPayloadAssets() { ::unsetenv("MORVANE_LINUX_ASSETS"); }
};

TEST(LinuxPayload, CacheNamesAndRootfsNames) {
    EXPECT_EQ(morvane::bootstrapCacheName(std::string("abc")), "morvane-bootstrap-ba7816bf8f01.cpio.gz");
    EXPECT_EQ(morvane::bootstrapCacheName(std::nullopt), "morvane-bootstrap-unhashed.cpio.gz");
    EXPECT_EQ(morvane::payloadRootfsName("/c/rootfs.tar.gz"), "rootfs.tar.gz");
    for (const char* other : {"/c/rootfs.tar.zst", "/c/rootfs.tar", "/c/rootfs", "/c/rootfs.GZ"})
        EXPECT_EQ(morvane::payloadRootfsName(other), "rootfs.tar.xz") << other;
}

TEST(LinuxPayload, AssetsComeFromTheOverrideThenTheResourcesThenTheCheckout) {
    morvane::testing::TempDir dir("linux-assets");
    fs::create_directories(dir.path / "override/guest");
    fs::create_directories(dir.path / "resources/LinuxAssets/guest");
    std::ofstream(dir.path / "override/guest/a") << "o";
    std::ofstream(dir.path / "resources/LinuxAssets/guest/a") << "r";
    std::ofstream(dir.path / "resources/LinuxAssets/guest/b") << "r";
    LinuxPayloadAssets assets(dir.path / "override");
    EXPECT_EQ(morvane::linuxAsset(dir.path / "resources", "guest/a"), dir.path / "override/guest/a");
    EXPECT_EQ(morvane::linuxAsset(dir.path / "resources", "guest/b"),
              dir.path / "resources/LinuxAssets/guest/b");
    EXPECT_EQ(morvane::linuxAsset(dir.path / "resources", morvane::LinuxAssets::bootstrapInit),
              morvane::testing::sourceTree() / morvane::LinuxAssets::bootstrapInit);
    EXPECT_TRUE(fs::exists(morvane::linuxAsset(fs::path(), morvane::LinuxAssets::provisionScript)));
}

TEST(LinuxPayload, InitramfsIsBuiltOncePerInitProgram) {
    morvane::testing::ThreadLoop loop(std::chrono::seconds(60));
    morvane::testing::TempDir dir("linux-initramfs");
    const fs::path assets = dir.path / "assets";
    fs::create_directories(assets / "guest/linux-base-vm/bootstrap");
    // A stand-in build script that counts its runs.
    std::ofstream(assets / morvane::LinuxAssets::buildBootstrapScript)
        << "echo run >>'" << (dir.path / "runs").string() << "'\necho archive >\"$OUT\"\n";
    std::ofstream(assets / morvane::LinuxAssets::bootstrapInit) << "init v1";
    LinuxPayloadAssets override(assets);
    morvane::testing::LinuxBaseTestContext context(loop.executor(), dir.path / "storage");
    const fs::path cache = dir.path / "storage/linux-artifacts";

    const fs::path first = loop.run(morvane::ensureBootstrapInitramfs(context));
    EXPECT_EQ(first, cache / morvane::bootstrapCacheName(std::string("init v1")));
    loop.run(morvane::ensureBootstrapInitramfs(context));
    EXPECT_EQ(linuxPayloadTestOutput("cat '" + (dir.path / "runs").string() + "'"), "run\n")
        << "the second call built again";

    std::ofstream(assets / morvane::LinuxAssets::bootstrapInit) << "init v2";
    const fs::path second = loop.run(morvane::ensureBootstrapInitramfs(context));
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(first)) << "the initramfs of the old init program stays";
    EXPECT_TRUE(fs::exists(second));

    // A script that exits 0 without writing the archive.
    std::ofstream(assets / morvane::LinuxAssets::buildBootstrapScript) << "exit 0\n";
    std::ofstream(assets / morvane::LinuxAssets::bootstrapInit) << "init v3";
    try {
        loop.run(morvane::ensureBootstrapInitramfs(context));
        ADD_FAILURE() << "no archive, yet an initramfs";
    } catch (const morvane::MacVMError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to build the base VM: could not build the Linux bootstrap initramfs "
                     "(build-bootstrap.sh exited 0)");
    }

    // An override without the init program: the one shipped with the checkout names the file,
    // while the override's build script still builds it.
    fs::remove(assets / morvane::LinuxAssets::bootstrapInit);
    std::ofstream(assets / morvane::LinuxAssets::buildBootstrapScript) << "echo archive >\"$OUT\"\n";
    std::ifstream shipped(morvane::testing::sourceTree() / morvane::LinuxAssets::bootstrapInit,
                          std::ios::binary);
    std::ostringstream shippedBytes;
    shippedBytes << shipped.rdbuf();
    EXPECT_EQ(loop.run(morvane::ensureBootstrapInitramfs(context)),
              cache / morvane::bootstrapCacheName(shippedBytes.str()));
}

TEST(LinuxPayload, ShippedScriptBuildsABusyboxInitramfs) {
    if (!fs::exists("/bin/busybox"))
        GTEST_SKIP() << "busybox-static is not installed (tools/install-deps.sh)";
    morvane::testing::ThreadLoop loop(std::chrono::seconds(120));
    morvane::testing::TempDir dir("linux-initramfs-real");
    morvane::testing::LinuxBaseTestContext context(loop.executor(), dir.path / "storage");
    const fs::path initramfs = loop.run(morvane::ensureBootstrapInitramfs(context));
    const std::string listing =
        linuxPayloadTestOutput("zcat '" + initramfs.string() + "' | cpio -t 2>/dev/null");
    for (const char* member : {"init\n", "bin/busybox\n", "lib/modules\n"})
        EXPECT_NE(listing.find(member), std::string::npos) << member << " in\n" << listing;

    // The boot's initrd is the initramfs with the kernel's modules appended after it.
    std::ofstream(dir.path / "modules.cpio.gz") << "MODULES";
    morvane::writeBootstrapBootInitrd(initramfs, dir.path / "modules.cpio.gz", dir.path / "boot.img");
    EXPECT_EQ(fs::file_size(dir.path / "boot.img"), fs::file_size(initramfs) + 7);
}

TEST(LinuxPayload, PayloadImageIsAUstarArchiveOfTheStagedFiles) {
    morvane::testing::ThreadLoop loop(std::chrono::seconds(60));
    morvane::testing::TempDir dir("linux-payload");
    morvane::testing::LinuxBaseTestContext context(loop.executor(), dir.path / "storage");
    std::ofstream(dir.path / "tavix.tar.gz") << "tarball bytes";
    fs::create_directories(dir.path / "storage/linux-prov-payload/stale");

    fs::path staging = morvane::stageProvisioningPayload(context, dir.path / "tavix.tar.gz");
    EXPECT_EQ(staging, dir.path / "storage/linux-prov-payload");
    EXPECT_FALSE(fs::exists(staging / "stale")) << "the staging folder is made afresh";
    EXPECT_FALSE(fs::exists(staging / "morvane-debug"));
    const fs::path image = loop.run(morvane::makePayloadDiskImage(context, staging));
    EXPECT_EQ(image, dir.path / "storage/linux-prov-payload.img");
    EXPECT_EQ(linuxPayloadTestOutput("tar -tf '" + image.string() + "' | LC_ALL=C sort"),
              "./\n./morvane-firstboot\n./provision-linux-guest.sh\n./rootfs.tar.gz\n");
    EXPECT_EQ(linuxPayloadTestOutput("tar -xOf '" + image.string() + "' ./rootfs.tar.gz"), "tarball bytes");
    std::ifstream header(image, std::ios::binary);
    std::string block(512, '\0');
    header.read(block.data(), 512);
    EXPECT_EQ(block.substr(257, 6), std::string("ustar\0", 6)) << "a POSIX ustar archive";
    EXPECT_EQ(fs::file_size(image) % 512, 0u) << "whole blocks, as a disk needs";
    EXPECT_TRUE(fs::status(staging / "provision-linux-guest.sh").permissions() != fs::perms::none &&
                (fs::status(staging / "provision-linux-guest.sh").permissions() & fs::perms::owner_exec) !=
                    fs::perms::none)
        << "the script keeps its mode";

    context.settings().set(morvane::MacVMSettings::linuxBaseBuildDebugKey, true);
    staging = morvane::stageProvisioningPayload(context, dir.path / "tavix.tar.gz");
    EXPECT_TRUE(fs::exists(staging / "morvane-debug"));

    std::ofstream(dir.path / "tavix.tar.zst") << "z";
    staging = morvane::stageProvisioningPayload(context, dir.path / "tavix.tar.zst");
    EXPECT_TRUE(fs::exists(staging / "rootfs.tar.xz"));
    EXPECT_THROW(morvane::stageProvisioningPayload(context, dir.path / "missing.tar.gz"), std::exception);
}

} // namespace
