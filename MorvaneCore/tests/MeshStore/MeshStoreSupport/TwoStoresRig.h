#pragma once

// Two computers of the mesh as the application runs them: each a whole store in a network
// namespace of its own with its own files and avahi-daemon, joined by one switched network. A
// suite of its own derives from `TwoStores`; its machines are made once for the suite and its
// stores anew for each test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/StoreMachine.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Session/SessionController.h"
#include "Session/ScriptedBackend.h"
#include "Support/LANAvahiHost.h"
#include "Support/NetnsRig.h"
#include "Support/TempDir.h"

namespace morvane::testing {

inline constexpr const char* twoStoresAddressA = "10.9.1.1";
inline constexpr const char* twoStoresAddressB = "10.9.1.2";

// The machines and their DNS-SD hosts, made once for the whole suite.
struct TwoStoresNetwork {
    NetnsRig rig;
    NetnsMachine& a = rig.addMachine("store-a");
    NetnsMachine& b = rig.addMachine("store-b");
    bool wired = [this] {
        rig.addBridge(a, "br0", std::string(twoStoresAddressA) + "/24");
        rig.linkToBridge(b, "eth0", std::string(twoStoresAddressB) + "/24", a, "br0");
        return true;
    }();
    LANAvahiHost avahiA{rig, a, "store-a", "br0"};
    LANAvahiHost avahiB{rig, b, "store-b", "eth0"};
};

// Every chat's agent on one machine, kept so a test can see what reached it.
struct TwoStoresAgents {
    std::mutex mutex;
    std::map<SessionID, std::shared_ptr<ScriptedBackend>> byChat;

    BackendFactory factory() {
        return [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<ScriptedBackend>();
            std::lock_guard guard(mutex);
            byChat[session.id] = backend;
            return backend;
        };
    }
    std::shared_ptr<ScriptedBackend> of(const SessionID& id) {
        std::lock_guard guard(mutex);
        auto found = byChat.find(id);
        return found == byChat.end() ? nullptr : found->second;
    }
};

class TwoStores : public ::testing::Test {
protected:
    using Seconds = std::chrono::seconds;
    static void SetUpTestSuite() {
        if (NetnsRig::unavailableReason()) return;
        network_ = new TwoStoresNetwork();
    }
    static void TearDownTestSuite() {
        delete network_;
        network_ = nullptr;
    }

    void SetUp() override {
        if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
        ASSERT_NE(network_, nullptr);
        static std::uint16_t nextPort = 47300;
        const std::uint16_t port = nextPort++;
        a = std::make_unique<StoreMachine>(network_->a, folder.path / "a",
                                           StoreMachine::Options{"Studio", port, agentsA.factory()});
        b = std::make_unique<StoreMachine>(network_->b, folder.path / "b",
                                           StoreMachine::Options{"Laptop", port, agentsB.factory()});
    }
    void TearDown() override {
        b.reset();
        a.reset();
    }

    // B pairs with the code of A's pairing window, and the user of A lets it join.
    void pairBWithA() { joinA(*b); }

    // `joiner` pairs with the code of A's pairing window, and the user of A lets it join.
    void joinA(StoreMachine& joiner) {
        a->run(a->store().remoteAccess().beginPairing());
        const std::optional<std::string> code =
            a->onMain([&] { return a->store().remoteAccess().pairingQR(); });
        ASSERT_TRUE(code) << "A opened no pairing window";
        auto paired =
            boost::asio::co_spawn(joiner.machine().context(),
                                  joiner.store().remoteAccess().pairPeerMac(*code), boost::asio::use_future);
        const bool asked =
            a->waitFor([&] { return a->store().remoteAccess().pendingMacPairRequest().has_value(); });
        if (!asked && paired.wait_for(Seconds(0)) == std::future_status::ready) {
            try {
                paired.get();
            } catch (const std::exception& error) {
                FAIL() << joiner.label() << "'s pairing failed before A was asked: " << error.what()
                       << " (code " << *code << ")";
            }
        }
        ASSERT_TRUE(asked) << "A was never asked to let " << joiner.label() << " join (code " << *code << ")";
        a->onMain([&] { a->store().remoteAccess().resolveMacPairing(true); });
        ASSERT_EQ(paired.wait_for(Seconds(30)), std::future_status::ready)
            << joiner.label() << "'s pairing never ended";
        paired.get();
    }

    // A computer that runs Copies as the application does, with a keychain of its own to escrow
    // project keys in (under this test's folder for `machine`): a project's key reaches another
    // computer only as the mesh carries it.
    StoreMachine::Options davevaOptions(const char* label, const char* machine, TwoStoresAgents& agents,
                                        std::uint16_t port) {
        StoreMachine::Options made{label, port, agents.factory()};
        made.davevaEscrow = std::make_shared<FileKeychain>(folder.path / machine / "escrow");
        made.davevaTickInterval = std::chrono::milliseconds(200);
        return made;
    }

    std::string hostIDOf(StoreMachine& machine) {
        return machine.onMain(
            [&] { return machine.store().remoteAccess().syncHostID().value_or(std::string()); });
    }

    // A's chat as B's peer client lists it, once A is linked.
    std::optional<wire::SessionSummary> chatOnAAsBSeesIt(const SessionID& id) {
        const std::string hostA = hostIDOf(*a);
        std::optional<wire::SessionSummary> found;
        b->waitFor([&] {
            for (const PeerPresence& peer : b->store().meshPeers()) {
                if (peer.deviceID != hostA || !peer.connected) continue;
                for (const auto& row : peer.sessions)
                    if (row.sessionID == id) found = row;
            }
            return found.has_value();
        });
        return found;
    }

    TempDir folder{"morvane-two-stores"};
    TwoStoresAgents agentsA;
    TwoStoresAgents agentsB;
    std::unique_ptr<StoreMachine> a;
    std::unique_ptr<StoreMachine> b;
    static inline TwoStoresNetwork* network_ = nullptr;
};

} // namespace morvane::testing
