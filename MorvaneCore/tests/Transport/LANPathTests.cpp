// The primary address and the path monitor, each inside a machine of its own whose interfaces
// the test makes, named as the case needs. They are veth pairs, as this kernel may lack the
// dummy interface; the far end of each stays without an address, so it never counts.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Transport/LANAddress.h"
#include "MorvaneCore/Transport/MeshPathMonitor.h"
#include "Support/NetnsRig.h"

namespace morvane::testing {
namespace {

#define LAN_PATH_REQUIRE_NAMESPACES()                                                                        \
    do {                                                                                                     \
        if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;                            \
    } while (0)

struct LANPathInterface {
    std::string name;
    std::string address; // with its prefix length
    bool up = true;
};

// An interface of that name with its carrier whenever it is up.
void lanPathAdd(NetnsMachine& machine, const LANPathInterface& interface) {
    const std::string peer = "p-" + interface.name;
    machine.run({"ip", "link", "add", interface.name, "type", "veth", "peer", "name", peer});
    machine.run({"ip", "link", "set", peer, "up"});
    machine.run({"ip", "addr", "add", interface.address, "dev", interface.name});
    if (interface.up) machine.run({"ip", "link", "set", interface.name, "up"});
}

TEST(LANAddress, PrefersAnEnInterfaceThenTheFirstUsableOne) {
    LAN_PATH_REQUIRE_NAMESPACES();
    struct Case {
        const char* name;
        std::vector<LANPathInterface> interfaces; // made in this order, so listed in it
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"an en interface listed after another wins",
         {{"wlp2s0", "10.0.0.5/24"}, {"enp3s0", "10.0.0.6/24"}},
         "10.0.0.6"},
        {"without one, the first usable interface",
         {{"wlp2s0", "10.0.0.5/24"}, {"eth1", "10.0.0.7/24"}},
         "10.0.0.5"},
        {"an interface that is down is passed over",
         {{"enp3s0", "10.0.0.8/24", false}, {"wlp2s0", "10.0.0.9/24"}},
         "10.0.0.9"},
        {"a link-local address is never chosen", {{"enp3s0", "169.254.3.4/16"}}, std::nullopt},
        {"loopback alone gives nothing", {}, std::nullopt},
        {"a link-local en address gives way to another interface",
         {{"enp3s0", "169.254.3.4/16"}, {"wlp2s0", "192.168.1.20/24"}},
         "192.168.1.20"},
    };
    NetnsRig rig;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& machine = rig.addMachine("address" + std::to_string(index++));
        for (const auto& interface : c.interfaces)
            lanPathAdd(machine, interface);
        EXPECT_EQ(machine.call([] { return LANAddress::primaryIPv4(); }), c.expected);
    }
}

// Counts the monitor's calls and lets the test wait for a count.
struct LANPathCalls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    void add() {
        std::lock_guard guard(mutex);
        ++count;
        changed.notify_all();
    }
    // The count once it reached `expected` (or after 10 s), and then after a quiet while, so
    // that a call too many shows.
    int settle(int expected) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= expected; });
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return count > expected; });
        return count;
    }
};

TEST(MeshPathMonitor, CallsOncePerChangeOfThePath) {
    LAN_PATH_REQUIRE_NAMESPACES();
    NetnsRig rig;
    auto& machine = rig.addMachine("path");
    LANPathCalls calls;
    MeshPathMonitor monitor(machine.executor(), [&] { calls.add(); });
    const auto signature = [&] { return machine.call([] { return MeshPathMonitor::currentSignature(); }); };
    EXPECT_EQ(signature(), "unsatisfied|loopback|false");

    machine.call([&] { monitor.start(); });
    EXPECT_EQ(calls.settle(1), 1) << "the first path is always reported";
    machine.call([&] { monitor.start(); });
    EXPECT_EQ(calls.settle(1), 1) << "a second start reports nothing";

    struct Step {
        const char* name;
        std::string script;
        int calls; // the count after the step
    };
    const Step steps[] = {
        {"an interface comes up with an address",
         "ip link add d0 type veth peer name d0p && ip link set d0p up && ip addr add 10.9.0.1/24 dev d0 && "
         "ip link set d0 up",
         2},
        {"its MTU changes: same path", "ip link set d0 mtu 1400", 2},
        {"a second address on it: same path", "ip addr add 10.9.1.1/24 dev d0", 2},
        {"a second interface of the same kind: same path",
         "ip link add d1 type veth peer name d1p && ip link set d1p up && ip addr add 10.9.2.1/24 dev d1 && "
         "ip link set d1 up",
         2},
        {"both go away", "ip link del d0 && ip link del d1", 3},
        {"an interface without an address: same path",
         "ip link add d2 type veth peer name d2p && ip link set d2p up && ip link set d2 up", 3},
        {"an address on it", "ip addr add 10.9.3.1/24 dev d2", 4},
        {"it goes down", "ip link set d2 down", 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        machine.shell(step.script);
        EXPECT_EQ(calls.settle(step.calls), step.calls);
        if (step.calls == 2) {
            EXPECT_EQ(signature(), "satisfied|wiredEthernet,loopback|false");
        }
    }

    // A restart forgets the last path, so the same one is reported again.
    machine.call([&] { monitor.stop(); });
    machine.call([&] { monitor.start(); });
    EXPECT_EQ(calls.settle(6), 6);
    // Stopped, it reports nothing.
    machine.call([&] { monitor.stop(); });
    machine.shell("ip link set d2 up");
    EXPECT_EQ(calls.settle(6), 6);
}

} // namespace
} // namespace morvane::testing
