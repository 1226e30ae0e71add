#pragma once

// Three computers of the mesh: the two of `TwoStores` and a third, C, on A's network like B, with
// its own avahi-daemon. A suite of its own derives from `ThreeStores` and names C's machine and
// address in its `SetUpTestSuite`, each its own, since suites of one program may share the rig.
// All three stores are made anew for each test on the LAN port A was given, and a computer that
// went away is dialled again within two seconds rather than thirty, so that a return is seen soon.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MeshStoreSupport/StoreMachine.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "Support/LANAvahiHost.h"
#include "Support/NetnsRig.h"

namespace morvane::testing {

class ThreeStores : public TwoStores {
protected:
    // Only from a suite's own `SetUpTestSuite`.
    static void setUpSuite(const char* machineName, const char* address) {
        TwoStores::SetUpTestSuite();
        if (!network_) return;
        NetnsMachine& machine = network_->rig.addMachine(machineName);
        network_->rig.linkToBridge(machine, "eth0", std::string(address) + "/24", network_->a, "br0");
        avahiC_ = new LANAvahiHost(network_->rig, machine, machineName, "eth0");
    }
    static void TearDownTestSuite() {
        delete avahiC_;
        avahiC_ = nullptr;
        TwoStores::TearDownTestSuite();
    }

    void SetUp() override {
        TwoStores::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NE(avahiC_, nullptr);
        const auto configured = a->settings().integerValue(LANListener::lanPortKey);
        ASSERT_TRUE(configured);
        port = static_cast<std::uint16_t>(*configured);
        b.reset();
        a.reset();
        a = std::make_unique<StoreMachine>(network_->a, folder.path / "a", optionsOf("Studio", "a", agentsA));
        b = std::make_unique<StoreMachine>(network_->b, folder.path / "b", optionsOf("Laptop", "b", agentsB));
        c = std::make_unique<StoreMachine>(avahiC_->machine(), folder.path / "c",
                                           optionsOf("Workshop", "c", agentsC));
    }
    void TearDown() override {
        c.reset();
        TwoStores::TearDown();
    }

    // How each of the three stores runs, on `port`: as the application runs Copies, unless a
    // suite says otherwise.
    virtual StoreMachine::Options optionsOf(const char* label, const char* machine, TwoStoresAgents& agents) {
        StoreMachine::Options made = davevaOptions(label, machine, agents, port);
        made.prepare = reconnectSoon;
        return made;
    }

    // All three stores started and B and C joined to A, whose roster then holds all three; the
    // computers' identities kept for the test.
    void startAllAndJoinA() {
        for (StoreMachine* machine : {a.get(), b.get(), c.get()})
            machine->start();
        joinA(*b);
        if (HasFatalFailure()) return;
        joinA(*c);
        if (HasFatalFailure()) return;
        hostA = hostIDOf(*a);
        hostB = hostIDOf(*b);
        hostC = hostIDOf(*c);
    }

    static void reconnectSoon(AppStore& store) {
        AppStorePeerWiringTestAccess::timing(store).maxReconnectDelay = std::chrono::seconds(2);
    }

    TwoStoresAgents agentsC;
    std::unique_ptr<StoreMachine> c;
    std::uint16_t port = 0;
    std::string hostA;
    std::string hostB;
    std::string hostC;
    static inline LANAvahiHost* avahiC_ = nullptr;
};

} // namespace morvane::testing
