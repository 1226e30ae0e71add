// The network an emulated guest is given: the card's MAC address, and whether the user network
// lets the guest out or keeps it to the host's forwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/Guests/QemuMachine.h"

namespace {

using morvane::QemuAccel;
using morvane::QemuMachineConfig;

bool qemuNetworkContains(const std::vector<std::string>& argv, const std::vector<std::string>& run) {
    return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

// The one value after "-device" that configures the network card.
std::string qemuNetworkCard(const std::vector<std::string>& argv) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-device" && argv[i + 1].starts_with("virtio-net-pci,")) return argv[i + 1];
    return {};
}

std::string qemuNetworkNetdev(const std::vector<std::string>& argv) {
    const auto at = std::find(argv.begin(), argv.end(), "-netdev");
    return at != argv.end() && at + 1 != argv.end() ? *(at + 1) : std::string();
}

TEST(QemuMachineNetwork, AcceptsOnlyOneStationsSixOctetAddress) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"02:00:00:00:00:01", "02:00:00:00:00:01"},
        {"52:54:00:AB:cd:EF", "52:54:00:ab:cd:ef"},
        // The framework's own text form drops leading zeros.
        {"2:a:b:c:d:e", "02:0a:0b:0c:0d:0e"},
        // A universally administered address a user copied from elsewhere is still one station's.
        {"00:1b:21:3a:4f:5e", "00:1b:21:3a:4f:5e"},
        {"", std::nullopt},
        {"01:00:5e:00:00:01", std::nullopt}, // multicast group
        {"ff:ff:ff:ff:ff:ff", std::nullopt}, // broadcast
        {"00:00:00:00:00:00", std::nullopt},
        {"02:00:00:00:00", std::nullopt},
        {"02:00:00:00:00:01:02", std::nullopt},
        {"02:00:00:00:00:", std::nullopt},
        {"02::00:00:00:00", std::nullopt},
        {"002:00:00:00:00:01", std::nullopt},
        {"02-00-00-00-00-01", std::nullopt},
        {"0x:00:00:00:00:01", std::nullopt},
        {"02:00:00:00:00:01,id=x", std::nullopt},
        {" 02:00:00:00:00:01", std::nullopt},
        {"02:00:00:00:00:01\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(morvane::qemuUnicastMAC(c.text), c.expected) << '"' << c.text << '"';
}

TEST(QemuMachineNetwork, PutsTheAddressOnTheCardAndRefusesAMalformedOne) {
    QemuMachineConfig config;
    config.runtimeDirectory = "/run/vm";
    config.forwards = {{40035, 2035}};
    config.macAddress = "52:54:00:AB:CD:EF";
    EXPECT_EQ(qemuNetworkCard(morvane::qemuCommandLine(config, QemuAccel::tcg)),
              "virtio-net-pci,netdev=net0,mac=52:54:00:ab:cd:ef");

    config.macAddress.reset();
    EXPECT_EQ(qemuNetworkCard(morvane::qemuCommandLine(config, QemuAccel::tcg)),
              "virtio-net-pci,netdev=net0");

    // A comma would add options of its own to the card; nothing of such a value reaches it.
    for (const char* bad : {"02:00:00:00:00:01,romfile=/etc/shadow", "01:00:5e:00:00:01", "not a mac", ""}) {
        config.macAddress = bad;
        EXPECT_THROW(morvane::qemuCommandLine(config, QemuAccel::tcg), std::invalid_argument) << bad;
    }

    // Without a network there is no card to put it on.
    QemuMachineConfig offline;
    offline.runtimeDirectory = "/run/vm";
    offline.macAddress = "not a mac";
    const std::vector<std::string> argv = morvane::qemuCommandLine(offline, QemuAccel::tcg);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-netdev"), 0);
}

// Isolated, the emulator is kept to its forwards on the host's loopback. Let out, it runs in a
// user and network namespace of its own, so that its gateway is that namespace's loopback and not
// the host's; its forwards listen there, and slirp4netns carries the host's ports to them.
TEST(QemuMachineNetwork, IsolatesTheUserNetworkOnlyWhenAskedAndLetsItOutOnlyFromANamespace) {
    QemuMachineConfig config;
    config.runtimeDirectory = "/run/vm";
    config.forwards = {{40035, 2035}};
    config.isolatedNetwork = true;
    std::vector<std::string> argv = morvane::qemuCommandLine(config, QemuAccel::tcg);
    EXPECT_FALSE(morvane::qemuNetworkOfItsOwn(config));
    EXPECT_EQ(argv.front(), "/usr/bin/qemu-system-x86_64");
    EXPECT_EQ(qemuNetworkNetdev(argv), "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:40035-10.0.2.15:2035");
    // Only a guest let out is given a name server, the one slirp4netns serves in the namespace.
    const std::vector<std::string> nameServer{"-fw_cfg", "name=opt/morvane/nameserver,string=192.0.2.3"};
    EXPECT_FALSE(qemuNetworkContains(argv, {nameServer.back()}));

    config.isolatedNetwork = false;
    argv = morvane::qemuCommandLine(config, QemuAccel::tcg);
    EXPECT_TRUE(morvane::qemuNetworkOfItsOwn(config));
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
              (std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-current-user", "--net", "--",
                                        "/usr/bin/qemu-system-x86_64"}));
    EXPECT_EQ(qemuNetworkNetdev(argv), "user,id=net0,hostfwd=tcp::40035-10.0.2.15:2035");
    EXPECT_TRUE(qemuNetworkContains(argv, nameServer));

    // Without a network there is nothing to give a namespace.
    QemuMachineConfig offline;
    offline.runtimeDirectory = "/run/vm";
    offline.isolatedNetwork = false;
    EXPECT_FALSE(morvane::qemuNetworkOfItsOwn(offline));
    argv = morvane::qemuCommandLine(offline, QemuAccel::tcg);
    EXPECT_EQ(argv.front(), "/usr/bin/qemu-system-x86_64");
    EXPECT_FALSE(qemuNetworkContains(argv, {nameServer.back()}));
}

} // namespace
