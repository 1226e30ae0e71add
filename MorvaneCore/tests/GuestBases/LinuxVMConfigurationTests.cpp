// The emulator machines of Linux guests and of the two build boots of the Linux base, read
// through the emulator's argument vector.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using morvane::MacVMBundle;
using morvane::QemuAccel;

std::string linuxConfigJoined(const morvane::QemuMachineConfig& config) {
    std::string joined;
    for (const std::string& arg : morvane::qemuCommandLine(config, QemuAccel::tcg))
        joined += arg + "\n";
    return joined;
}

class LinuxVMConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bundle.root);
        std::ofstream(bundle.root / "vmlinux") << "kernel";
        std::ofstream(bundle.root / "Disk.img") << "raw disk";
    }
    morvane::testing::TempDir dir{"linux-config"};
    MacVMBundle bundle{dir.path / "bundle"};
    fs::path run = dir.path / "run";
};

TEST_F(LinuxVMConfiguration, CommandLineComesFromTheBundleOrTheDefault) {
    EXPECT_EQ(morvane::linuxCommandLine(bundle), morvane::defaultLinuxCommandLine);
    std::ofstream(bundle.root / "cmdline") << "\n\n\n";
    EXPECT_EQ(morvane::linuxCommandLine(bundle), morvane::defaultLinuxCommandLine);
    std::ofstream(bundle.root / "cmdline") << "console=ttyS0 root=/dev/vda\n";
    EXPECT_EQ(morvane::linuxCommandLine(bundle), "console=ttyS0 root=/dev/vda");
    EXPECT_EQ(morvane::linuxProvisionCommandLine(false), morvane::defaultLinuxCommandLine);
    EXPECT_NE(morvane::linuxProvisionCommandLine(true).find("loglevel=7"), std::string::npos);
    EXPECT_EQ(morvane::linuxProvisionCommandLine(true).find("quiet"), std::string::npos);
}

TEST_F(LinuxVMConfiguration, GuestBootsTheBundleWithItsSharesAndPorts) {
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    const std::vector<morvane::MacVMSpec::Mount> mounts{
        {(dir.path / "a").string(), "work", false},
        {(dir.path / "a").string(), "other", true},
        {(dir.path / "b").string(), "work", true},
    };
    morvane::QemuMachineConfig config = morvane::makeLinuxConfiguration(bundle, 2, 0, "", mounts, run);
    EXPECT_FALSE(config.initrd) << "a bundle without initrd.img boots the kernel alone";
    EXPECT_EQ(config.memoryMiB, 512) << "0 GiB is raised to the smallest guest";
    EXPECT_EQ(config.diskFormat, "raw");
    ASSERT_EQ(config.shares.size(), 2u);
    EXPECT_EQ(config.shares[0].host, dir.path / "b") << "the later mount of a name wins";
    EXPECT_TRUE(config.shares[0].readOnly);
    EXPECT_EQ(config.shares[0].tag, "morvane-work");
    EXPECT_EQ(config.shares[1].tag, "morvane-other");

    std::ofstream(bundle.root / "initrd.img") << "initrd";
    std::ofstream(bundle.root / "Disk.img") << "QFI\xfb rest";
    config = morvane::makeLinuxConfiguration(bundle, 1, 1, "not a mac", {}, run);
    EXPECT_EQ(config.initrd, bundle.root / "initrd.img");
    EXPECT_EQ(config.diskFormat, "qcow2");
    EXPECT_TRUE(config.shares.empty());
    const std::string args = linuxConfigJoined(config);
    EXPECT_NE(args.find("-append\n" + std::string(morvane::defaultLinuxCommandLine) + "\n"),
              std::string::npos);
    EXPECT_NE(args.find("-10.0.2.15:2035"), std::string::npos);
    EXPECT_NE(args.find("\nVGA,vgamem_mb=32,xres=1920,yres=1200\n"), std::string::npos);
    EXPECT_NE(args.find("\nvirtio-net-pci,netdev=net0,mac="), std::string::npos)
        << "a fresh address of its own";
    EXPECT_EQ(args.find("virtio-9p-pci"), std::string::npos);
}

TEST_F(LinuxVMConfiguration, BuildBootsHaveOnlyWhatTheyNeed) {
    const std::string bootstrap = linuxConfigJoined(
        morvane::linuxBootstrapConfiguration(bundle, dir.path / "boot.img", dir.path / "payload.img", run));
    EXPECT_NE(
        bootstrap.find("-drive\nfile=" + (bundle.root / "Disk.img").string() + ",format=raw,if=virtio\n"),
        std::string::npos)
        << bootstrap;
    EXPECT_NE(bootstrap.find("-drive\nfile=" + (dir.path / "payload.img").string() +
                             ",format=raw,if=virtio,readonly=on\n"),
              std::string::npos)
        << "the payload is the second, read-only disk";
    EXPECT_NE(bootstrap.find("-initrd\n" + (dir.path / "boot.img").string() + "\n"), std::string::npos);
    EXPECT_NE(bootstrap.find("-append\nconsole=ttyS0"), std::string::npos);
    for (const char* absent : {"-netdev", "VGA", "virtio-9p"})
        EXPECT_EQ(bootstrap.find(absent), std::string::npos) << absent;

    const std::string provision = linuxConfigJoined(morvane::linuxProvisionConfiguration(bundle, true, run));
    EXPECT_NE(provision.find("-initrd\n" + (bundle.root / "initrd.img").string() + "\n"), std::string::npos);
    EXPECT_NE(provision.find("-append\n" + morvane::linuxProvisionCommandLine(true) + "\n"),
              std::string::npos);
    EXPECT_NE(provision.find("restrict=on,hostfwd=tcp:127.0.0.1:"), std::string::npos) << provision;
    EXPECT_EQ(provision.find("readonly=on"), std::string::npos);
    EXPECT_EQ(provision.find("VGA"), std::string::npos);
    EXPECT_NE(provision.find("file,id=console,path=" + (run / "console.log").string()), std::string::npos);
}

TEST_F(LinuxVMConfiguration, MissingKernelIsRefused) {
    fs::remove(bundle.root / "vmlinux");
    try {
        morvane::makeLinuxConfiguration(bundle, 1, 1, "", {}, run);
        ADD_FAILURE() << "no kernel, yet a machine";
    } catch (const morvane::MacVMError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "No Linux boot artifacts available: the Linux base bundle has no kernel at " +
                      (bundle.root / "vmlinux").string());
    }
    EXPECT_THROW(morvane::linuxProvisionConfiguration(bundle, false, run), morvane::MacVMError);
}

} // namespace
