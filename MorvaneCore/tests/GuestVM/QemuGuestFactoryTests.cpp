// The machine a Linux guest boots on, read from the emulator's argument vector of the machine the
// engine's factory makes for a boot request: what a cold boot of that guest runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using morvane::QemuAccel;

// The value after each occurrence of `option`.
std::vector<std::string> guestFactoryValues(const std::vector<std::string>& argv, std::string_view option) {
    std::vector<std::string> values;
    // Stopping one short of the end means an option that comes last with no value is skipped, and
    // an empty vector runs no iteration, since the addition avoids an unsigned wrap at zero.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option) values.push_back(argv[i + 1]);
    return values;
}

// The values of "-device" that start with `kind`.
std::vector<std::string> guestFactoryDevices(const std::vector<std::string>& argv, std::string_view kind) {
    std::vector<std::string> devices;
    // Builds on the search above, so values keep their command-line order. Callers end `kind` with
    // a comma, as in "virtio-net-pci,", so that a longer device name sharing the prefix does not
    // match.
    for (const std::string& device : guestFactoryValues(argv, "-device"))
        if (device.starts_with(kind)) devices.push_back(device);
    return devices;
}

// GoogleTest builds a new fixture for each test, so a test may edit `request` or delete bundle
// files without affecting another. Settings must be changed before `make` or `launched`, which
// hand over `request` as it stands at that moment.
class QemuGuestFactory : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory has to come first: an ofstream opened in a missing one fails without
        // throwing, and the bundle would then lack its files.
        fs::create_directories(request.bundle.root);
        // Each temporary stream is closed at the end of its statement, so the contents are on disk
        // before a machine is made.
        std::ofstream(request.bundle.root / "vmlinux") << "kernel";
        std::ofstream(request.bundle.root / "initrd.img") << "initrd";
        // These first four bytes are the qcow2 magic, matching the format=qcow2 the drive is
        // expected to have.
        std::ofstream(request.bundle.root / "Disk.img") << "QFI\xfb rest";
        request.name = "guest";
        request.os = morvane::GuestOS::linux;
        request.macAddress = "52:54:00:12:34:56";
    }

    // The network choice is passed as a callback holding its own copy of `isolated`, so it stays
    // valid if the machine keeps it after this call returns.
    morvane::MacVMMachine make(bool isolated = true) {
        return morvane::qemuMachineFactory(dir.path / "run", QemuAccel::tcg,
                                           [isolated] { return isolated; })(request, context.get_executor());
    }

    // The emulator's argument vector the machine for `request` boots with.
    std::vector<std::string> launched(bool isolated = true) {
        // If the factory made another kind of machine the cast gives null and the result is empty,
        // so comparisons with expected values fail instead of dereferencing null.
        const auto qemu = std::dynamic_pointer_cast<morvane::QemuMachine>(make(isolated).instance);
        if (!qemu) return {};
        return qemu->bootCommandLine();
    }

    // Declared before `request`, whose initializer reads `dir.path`; members are initialized in
    // declaration order.
    morvane::testing::TempDir dir{"guest-factory"};
    boost::asio::io_context context;
    morvane::MacVMMachineRequest request{.bundle = morvane::MacVMBundle{dir.path / "bundle"}};
};

TEST_F(QemuGuestFactory, BootsWithinTheHostsProcessorsAndMemory) {
    // hardware_concurrency may return 0 when the count is unknown, so at least one processor is
    // assumed.
    const int host = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Widened before multiplying so that the byte count is computed in 64 bits. For example,
    // 4194304 pages of 4096 bytes give 16384 MiB.
    const std::int64_t hostMiB = static_cast<std::int64_t>(pages) * pageSize / (1024 * 1024);
    struct Case {
        int cpus, memoryGiB;
        int expectedCPUs;
        std::int64_t expectedMiB;
    };
    // Zero and negative requests are raised to one processor and 512 MiB, while 1 GiB becomes 1024
    // MiB. On a host with 8 processors the request for 4096 gets 7, and on a single-processor host
    // it still gets 1. The minimum with `hostMiB` keeps the expectations right on a very small
    // host.
    const Case cases[] = {
        {0, 0, 1, std::min<std::int64_t>(512, hostMiB)},
        {-3, -1, 1, std::min<std::int64_t>(512, hostMiB)},
        {1, 1, 1, std::min<std::int64_t>(1024, hostMiB)},
        // Never all of the host's processors, nor more memory than it has.
        {4096, 1 << 20, std::max(1, host - 1), hostMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + std::to_string(c.memoryGiB) + " GiB");
        request.cpus = c.cpus;
        request.memoryGiB = c.memoryGiB;
        const std::vector<std::string> argv = launched();
        // Comparing the whole list also fails if the option is given twice.
        EXPECT_EQ(guestFactoryValues(argv, "-smp"), std::vector<std::string>{std::to_string(c.expectedCPUs)});
        EXPECT_EQ(guestFactoryValues(argv, "-m"),
                  std::vector<std::string>{std::to_string(c.expectedMiB) + "M"});
    }
}

TEST_F(QemuGuestFactory, BootsTheBundlesKernelWithItsRAMDiskOnlyWhenThere) {
    std::vector<std::string> argv = launched();
    EXPECT_EQ(guestFactoryValues(argv, "-kernel"),
              std::vector<std::string>{(request.bundle.root / "vmlinux").string()});
    EXPECT_EQ(guestFactoryValues(argv, "-initrd"),
              std::vector<std::string>{(request.bundle.root / "initrd.img").string()});
    EXPECT_EQ(guestFactoryValues(argv, "-append"),
              std::vector<std::string>{std::string(morvane::defaultLinuxCommandLine)});
    EXPECT_EQ(guestFactoryValues(argv, "-drive"),
              std::vector<std::string>{"file=" + (request.bundle.root / "Disk.img").string() +
                                       ",format=qcow2,if=virtio"});

    fs::remove(request.bundle.root / "initrd.img");
    // The file ends in a newline but the expected argument does not, so the line ending must be
    // stripped. This text replaces the default command line rather than adding to it.
    std::ofstream(request.bundle.root / "cmdline") << "console=ttyS0 root=/dev/vda\n";
    argv = launched();
    EXPECT_TRUE(guestFactoryValues(argv, "-initrd").empty()) << "the kernel boots alone";
    EXPECT_EQ(guestFactoryValues(argv, "-append"), std::vector<std::string>{"console=ttyS0 root=/dev/vda"});
}

TEST_F(QemuGuestFactory, GivesEachShareNameOneDevice) {
    for (const char* folder : {"a", "b", "c"})
        fs::create_directories(dir.path / folder);
    // The name "ws" appears twice, first writable on folder a, then read-only on folder c.
    request.mounts = {
        {(dir.path / "a").string(), "ws", false},
        {(dir.path / "b").string(), "docs", true},
        {(dir.path / "c").string(), "ws", true},
    };
    const std::vector<std::string> argv = launched();
    const std::vector<std::string> devices = guestFactoryDevices(argv, "virtio-9p-pci,");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(
        std::count_if(devices.begin(), devices.end(),
                      [](const std::string& device) { return device.ends_with("mount_tag=morvane-ws"); }),
        1);
    // The later mount of a name is the one shared, with its own rights.
    const std::vector<std::string> folders = guestFactoryValues(argv, "-fsdev");
    ASSERT_EQ(folders.size(), 2u);
    // The repeated name keeps its first position, share0, but takes its path and rights from the
    // later entry. Folder a is therefore absent, and "docs" follows as share1.
    EXPECT_EQ(folders[0],
              "local,id=share0,path=" + (dir.path / "c").string() + ",security_model=none,readonly=on");
    EXPECT_EQ(folders[1],
              "local,id=share1,path=" + (dir.path / "b").string() + ",security_model=none,readonly=on");

    request.mounts.clear();
    EXPECT_TRUE(guestFactoryDevices(launched(), "virtio-9p-pci,").empty());
}

TEST_F(QemuGuestFactory, PutsTheCardOnTheGuestsAddressAndTheChosenNetwork) {
    struct Case {
        const char* what;
        std::string mac;
        bool isolated;
        std::optional<std::string> card; // none: any fresh locally administered address
        const char* netdevStart;
    };
    // Accepted addresses come out in lower case, while unusable ones are replaced instead of
    // refused. In 03:00:00:00:00:01 the lowest bit of the first octet is set, which marks a group.
    const std::vector<Case> cases{
        {"its own address, let out", "52:54:00:12:34:56", false, "52:54:00:12:34:56",
         "user,id=net0,hostfwd="},
        {"its own address, isolated", "52:54:00:AB:cd:ef", true, "52:54:00:ab:cd:ef",
         "user,id=net0,restrict=on,hostfwd="},
        {"a damaged MACAddress file", "garbage,id=x", false, std::nullopt, "user,id=net0,hostfwd="},
        {"an empty MACAddress file", "", true, std::nullopt, "user,id=net0,restrict=on,hostfwd="},
        {"a group address", "03:00:00:00:00:01", false, std::nullopt, "user,id=net0,hostfwd="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        request.macAddress = c.mac;
        const std::vector<std::string> argv = launched(c.isolated);
        const std::vector<std::string> cards = guestFactoryDevices(argv, "virtio-net-pci,");
        ASSERT_EQ(cards.size(), 1u);
        const std::string prefix = "virtio-net-pci,netdev=net0,mac=";
        ASSERT_TRUE(cards[0].starts_with(prefix)) << cards[0];
        const std::string used = cards[0].substr(prefix.size());
        // An address that comes back unchanged is valid, unicast and already in normalized form,
        // which also covers the generated ones.
        EXPECT_EQ(morvane::qemuUnicastMAC(used), used);
        // In the first octet bit 0 marks a group address and bit 1 a locally administered one, so
        // masking with 0x03 must leave 0x02. For instance 0x52 passes, while 0x03 leaves 3 and
        // 0x00 leaves 0.
        if (c.card)
            EXPECT_EQ(used, *c.card);
        else
            EXPECT_EQ(std::stoul(used.substr(0, 2), nullptr, 16) & 0x03, 0x02u) << used;
        const std::vector<std::string> netdevs = guestFactoryValues(argv, "-netdev");
        ASSERT_EQ(netdevs.size(), 1u);
        // Only the start is compared. When the guest is let out, "hostfwd=" must follow the id
        // directly, which rules out restrict=on there.
        EXPECT_TRUE(netdevs[0].starts_with(c.netdevStart)) << netdevs[0];
        // Let out, the emulator runs in a user and network namespace of its own.
        EXPECT_EQ(argv.front() == "/usr/bin/unshare", !c.isolated);
    }
}

TEST_F(QemuGuestFactory, ShowsOneLargeScreenAndPassesTheAgentsKeyByFirmwareFile) {
    const std::vector<std::string> argv = launched();
    // At four bytes a pixel, 1920 by 1200 needs about 8.8 MiB, which fits in the 32 MiB of video
    // memory.
    EXPECT_EQ(guestFactoryDevices(argv, "VGA"),
              std::vector<std::string>{"VGA,vgamem_mb=32,xres=1920,yres=1200"});
    const std::vector<std::string> files = guestFactoryValues(argv, "-fw_cfg");
    ASSERT_EQ(files.size(), 2u);
    // The argument names a file, so the key itself does not appear in the argument vector.
    EXPECT_TRUE(files[0].starts_with("name=opt/morvane/agent-key,file=")) << files[0];
    EXPECT_TRUE(files[0].ends_with("/agent-key")) << files[0];
    EXPECT_EQ(guestFactoryValues(argv, "-accel"), std::vector<std::string>{"tcg"});
}

TEST_F(QemuGuestFactory, RefusesABundleWithoutAKernelAndAMacOSGuest) {
    fs::remove(request.bundle.root / "vmlinux");
    try {
        // The refusal has to come from making the machine, before any boot. An exception of
        // another type is not caught below and fails the test.
        make();
        ADD_FAILURE() << "no kernel, yet a machine";
    } catch (const morvane::MacVMError& error) {
        EXPECT_EQ(error.kind(), morvane::MacVMError::Kind::kernelMissing);
        EXPECT_EQ(std::string(error.what()),
                  "No Linux boot artifacts available: the Linux base bundle has no kernel at " +
                      (request.bundle.root / "vmlinux").string());
    }
    // The kernel is put back so that its absence cannot be what causes the second refusal.
    std::ofstream(request.bundle.root / "vmlinux") << "kernel";
    request.os = morvane::GuestOS::macOS;
    EXPECT_THROW(make(), std::runtime_error);
}

} // namespace
