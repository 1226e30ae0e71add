// The Linux base built for real: the Debian root filesystem from the signed archive, the
// bootstrap boot that assembles the disk and the provisioning boot watched through the guest
// agent, both under the emulator's translator. The finished base is kept in the user's cache by
// the hash of its recipe, so only the first run on a machine builds it; every run then clones
// it as the engine does and runs a command in the clone through its agent.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "GuestBases/LinuxBaseTestContext.h"
#include "MorvaneCore/GuestBases/LinuxBaseBuild.h"
#include "MorvaneCore/GuestBases/LinuxProvisioningPayload.h"
#include "MorvaneCore/GuestBases/LinuxProvisioningRuns.h"
#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/BuiltVMAgent.h"
#include "Support/GuestAccelerator.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace fs = std::filesystem;
using morvane::MacVMBundle;

// A cold build (root filesystem, two translated boots) takes minutes on a loaded machine.
constexpr auto guestBaseBound = std::chrono::seconds(3000);

std::string guestBaseRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Where build-rootfs.sh keeps the root filesystem of this tree's agent.
std::string guestBaseRootfsFolder() {
    const std::string command =
        "/bin/bash '" + morvane::linuxAsset(fs::path(), morvane::LinuxAssets::buildRootfsScript).string() +
        "' --path '" + morvane::testing::builtVMAgentExecutable() + "' 2>/dev/null";
    std::string folder;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, out)) folder = line;
        ::pclose(out);
    }
    return folder.substr(0, folder.find('\n'));
}

class LinuxGuestBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The tests have no network: the root filesystem is built beforehand, from Debian's
        // archive, by `tools/dev image` (`tools/dev test` does so before the tests run).
        const std::string looked = guestBaseRootfsFolder();
        if (looked.empty() || !fs::exists(fs::path(looked) / "complete")) {
            failure() = "The Linux base's root filesystem is not built (looked for " + looked +
                        "). Build it with `tools/dev image` (`tools/dev test` does so before the tests run).";
            return;
        }
        scratch_ = std::make_unique<morvane::testing::TempDir>("guest-base");
        loop_ = std::make_unique<morvane::testing::ThreadLoop>(guestBaseBound);
        context_ = std::make_unique<morvane::testing::LinuxBaseTestContext>(loop_->executor(),
                                                                            scratch_->path / "storage");
        // A small disk: the base's size does not change what is tested, and the cache keys it.
        context_->settings().set("morvane.macvm.baseDiskGiB", std::int64_t{16});
        morvane::LinuxBaseBuildOptions options;
        options.sources.agentExecutable = morvane::testing::builtVMAgentExecutable();
        options.builtBaseCache = morvane::defaultLinuxBaseCache();
        // The selector's choice, as the application makes it: a host that offers hardware
        // virtualisation nested can hang a guest kernel early.
        options.accelerators =
            morvane::testing::guestAccelerators(loop_->executor(), scratch_->path / "kvm-probe");
        try {
            const auto started = std::chrono::steady_clock::now();
            loop_->run(morvane::buildLinuxBaseImage(*context_, options));
            std::printf("the Linux base was ready %.1f s after the build started\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        } catch (const std::exception& error) {
            failure() = std::string("the Linux base was not built: ") + error.what();
        }
    }

    static void TearDownTestSuite() {
        if (!loop_) return;
        context_.reset();
        loop_.reset();
        scratch_.reset();
    }

    void SetUp() override { ASSERT_TRUE(failure().empty()) << failure(); }

    static std::string& failure() {
        static std::string text;
        return text;
    }
    static MacVMBundle base() { return {scratch_->path / "storage" / "linux-base"}; }

    static inline std::unique_ptr<morvane::testing::TempDir> scratch_;
    static inline std::unique_ptr<morvane::testing::ThreadLoop> loop_;
    static inline std::unique_ptr<morvane::testing::LinuxBaseTestContext> context_;
};

TEST_F(LinuxGuestBase, BuildLeavesAProvisionedBundleAndNothingElse) {
    EXPECT_TRUE(base().isComplete(morvane::GuestOS::linux));
    EXPECT_TRUE(morvane::isQcow2Image(base().root / "Disk.img")) << "clones are overlays on the base's disk";
    EXPECT_EQ(guestBaseRead(base().root / "cmdline"), morvane::defaultLinuxCommandLine);
    const morvane::MacVMBaseStatus status = morvane::MacVMBaseStatus::read(base().root);
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.provisioned);
    EXPECT_EQ(status.provisioningRecipe, morvane::linuxProvisioningRecipe);
    EXPECT_EQ(status.os, morvane::GuestOS::linux);
    EXPECT_EQ(status.osVersion, "26.07");
    EXPECT_EQ(morvane::currentLinuxBaseStatus(*context_), status);
    EXPECT_NE(guestBaseRead(base().root / "bootstrap.log").find("[morvane-bootstrap] done"),
              std::string::npos);
    EXPECT_NE(guestBaseRead(base().root / "provision.log").find("[morvane-provision] provisioned"),
              std::string::npos);
    for (const char* leftover : {"linux-base.building", "linux-prov-payload", "linux-prov-payload.img"})
        EXPECT_FALSE(fs::exists(scratch_->path / "storage" / leftover)) << leftover;
    ASSERT_FALSE(context_->progressSeen.empty());
    EXPECT_EQ(context_->progressSeen.back().phase, morvane::MacVMBaseProgress::Phase::ready);

    // A provisioned base is not built again.
    context_->progressSeen.clear();
    loop_->run(morvane::buildLinuxBaseImage(*context_, {}));
    EXPECT_TRUE(context_->progressSeen.empty());
    EXPECT_FALSE(context_->baseProgress());
}

TEST_F(LinuxGuestBase, CloneBootsAndItsAgentRunsCommands) {
    const MacVMBundle clone{scratch_->path / "instances" / "linux-1"};
    const std::string mac =
        morvane::MacVMFolderBaseImages::cloneBlocking(base(), clone, morvane::GuestOS::linux);
    morvane::QemuMachineConfig config =
        morvane::makeLinuxConfiguration(clone, 2, 2, mac, {}, scratch_->path / "run-linux-1");
    config.accel = loop_->run(morvane::testing::guestAccelerator(
        loop_->executor(), scratch_->path / "kvm-probe", base().root / "vmlinux"));
    config.startTimeout = std::chrono::seconds(120);
    auto machine = std::make_shared<morvane::QemuMachine>(loop_->executor(), config, "linux-1");
    loop_->run(machine->start());
    std::string console;
    try {
        morvane::MacVMAgentHandshakeLimits limits;
        limits.readySeconds = 600;
        auto client =
            loop_->run(morvane::MacVMAgentClient::awaitReady(machine->guestChannel(), "linux-1", limits));
        loop_->run(client->close());
        const auto [code, output] = loop_->run(morvane::runOnInstance(
            machine->guestChannel(),
            "test -f /var/lib/morvane/provisioned && echo provisioned; id -un; uname -r"));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(output, "provisioned\nmorvane\n" +
                              morvane::kernelRelease(base().root / "vmlinux").value_or("?") + "\n");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    console = guestBaseRead(scratch_->path / "run-linux-1" / "console.log");
    loop_->run(machine->stop());
    EXPECT_EQ(console.find("[morvane-provision]"), std::string::npos)
        << "a provisioned base provisions no more";
}

// A second build into a storage root that already holds a base, whose bootstrap guest powers
// off without assembling anything: the failure names it, the staging folder and the payload are
// gone, the progress is cleared and the earlier base is untouched.
TEST_F(LinuxGuestBase, FailedBootstrapLeavesTheEarlierBaseAlone) {
    morvane::testing::TempDir dir("guest-base-failing");
    const fs::path assets = dir.path / "assets";
    fs::create_directories(assets / "guest/linux-base-vm/bootstrap");
    fs::copy_file(morvane::linuxAsset(fs::path(), morvane::LinuxAssets::buildBootstrapScript),
                  assets / morvane::LinuxAssets::buildBootstrapScript);
    std::ofstream(assets / morvane::LinuxAssets::bootstrapInit)
        << "#!/bin/busybox sh\n/bin/busybox mount -t devtmpfs devtmpfs /dev\n"
           "echo '[morvane-bootstrap] giving up' >/dev/console\n/bin/busybox poweroff -f\n";
    fs::permissions(assets / morvane::LinuxAssets::bootstrapInit, fs::perms::owner_all);
    ::setenv("MORVANE_LINUX_ASSETS", assets.c_str(), 1);

    morvane::testing::LinuxBaseTestContext context(loop_->executor(), dir.path / "storage");
    context.settings().set("morvane.macvm.baseDiskGiB", std::int64_t{4});
    fs::create_directories(dir.path / "storage/linux-base");
    std::ofstream(dir.path / "storage/linux-base/earlier") << "kept";
    morvane::LinuxBaseBuildOptions options;
    options.sources.agentExecutable = morvane::testing::builtVMAgentExecutable();
    options.accelerators = morvane::testing::guestAccelerators(loop_->executor(), dir.path / "kvm-probe");
    std::string thrown;
    try {
        loop_->run(morvane::buildLinuxBaseImage(context, options));
    } catch (const morvane::MacVMError& error) {
        thrown = error.what();
    }
    ::unsetenv("MORVANE_LINUX_ASSETS");
    EXPECT_EQ(
        thrown.rfind("Failed to build the base VM: the bootstrap guest stopped before it had assembled the "
                     "root filesystem\nGuest console (last lines):\n",
                     0),
        0u)
        << thrown;
    EXPECT_NE(thrown.find("[morvane-bootstrap] giving up"), std::string::npos) << thrown;
    EXPECT_EQ(guestBaseRead(dir.path / "storage/linux-base/earlier"), "kept");
    for (const char* leftover : {"linux-base.building", "linux-prov-payload", "linux-prov-payload.img"})
        EXPECT_FALSE(fs::exists(dir.path / "storage" / leftover)) << leftover;
    EXPECT_FALSE(context.baseProgress());
    ASSERT_FALSE(context.progressSeen.empty());
    EXPECT_EQ(context.progressSeen.back().detail, "Assembling the root filesystem (bootstrap boot)");
}

// A force-cancel releases the base work: the build then touches neither the base nor the
// staging folder a newer build may be using.
TEST_F(LinuxGuestBase, CancelledBuildDoesNotReplaceTheBase) {
    morvane::testing::TempDir dir("guest-base-cancelled");
    morvane::testing::LinuxBaseTestContext context(loop_->executor(), dir.path / "storage");
    context.settings().set("morvane.macvm.baseDiskGiB", std::int64_t{16});
    fs::create_directories(dir.path / "storage/linux-base");
    std::ofstream(dir.path / "storage/linux-base/earlier") << "kept";
    context.cancelled = true;
    morvane::LinuxBaseBuildOptions options;
    options.sources.agentExecutable = morvane::testing::builtVMAgentExecutable();
    options.builtBaseCache = morvane::defaultLinuxBaseCache();
    options.accelerators = morvane::testing::guestAccelerators(loop_->executor(), dir.path / "kvm-probe");
    EXPECT_THROW(loop_->run(morvane::buildLinuxBaseImage(context, options)), morvane::MacVMError);
    EXPECT_EQ(guestBaseRead(dir.path / "storage/linux-base/earlier"), "kept");
    EXPECT_FALSE(fs::exists(dir.path / "storage/linux-base/bundle.json"));
}

} // namespace
