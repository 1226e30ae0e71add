// File locks between three whole stores: B and C each paired with A only, so that B and C know
// each other through the roster A hands out, and hold each other at view scope. Whichever of them
// wrote a Control project's lock ledger decides the locks of all three computers' chats.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "Support/ScopedHome.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* threeStoresLocksAddressC = "10.9.1.3";

class ThreeStoresLocks : public TwoStores {
protected:
    static void SetUpTestSuite() {
        TwoStores::SetUpTestSuite();
        if (!network_) return;
        NetnsMachine& machine = network_->rig.addMachine("locks-c");
        network_->rig.linkToBridge(machine, "eth0", std::string(threeStoresLocksAddressC) + "/24",
                                   network_->a, "br0");
        avahiC_ = new LANAvahiHost(network_->rig, machine, "locks-c", "eth0");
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
        const auto port = a->settings().integerValue(LANListener::lanPortKey);
        ASSERT_TRUE(port);
        // Links that went away are dialled again soon.
        auto options = [&](const char* label, const char* machine, TwoStoresAgents& agents) {
            StoreMachine::Options made =
                davevaOptions(label, machine, agents, static_cast<std::uint16_t>(*port));
            made.prepare = [](AppStore& store) {
                AppStorePeerWiringTestAccess::timing(store).maxReconnectDelay = 2s;
            };
            return made;
        };
        b.reset();
        a.reset();
        a = std::make_unique<StoreMachine>(network_->a, folder.path / "a", options("Studio", "a", agentsA));
        b = std::make_unique<StoreMachine>(network_->b, folder.path / "b", options("Laptop", "b", agentsB));
        c = std::make_unique<StoreMachine>(avahiC_->machine(), folder.path / "c",
                                           options("Workshop", "c", agentsC));
    }
    void TearDown() override {
        c.reset();
        TwoStores::TearDown();
    }

    // Polled from the test's thread, since what it asks runs on the stores' main threads; the
    // bound is one only a hang reaches.
    static bool eventually(const std::function<bool()>& done) {
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // A Control project of A with one commit, cloned into the Control folder for B and C and
    // stored there under A's identifier; a chat of each computer in a worktree of its own clone.
    // Then all three start and B and C join A.
    void startWithAChatOnEach() {
        a->start();
        const fs::path root = home.control() / "app-a";
        fs::create_directories(root);
        a->shell("cd '" + root.string() +
                 "' && git init -q -b main && printf 'a\\n' > p1.txt && git add -A && "
                 "git -c user.name=t -c user.email=t@example.invalid commit -q -m start");
        const std::optional<Project> added =
            a->run(a->store().projectRegistry().addProject("app", root.string(), GitRef("main")));
        ASSERT_TRUE(added);
        a->stop();
        projectUUID = DavevaService::projectUUID(added->id.rawValue());
        for (StoreMachine* machine : {a.get(), b.get(), c.get()}) {
            Project there = *added;
            if (machine != a.get()) {
                there.rootPath = (home.control() / ("app-" + machine->label())).string();
                machine->shell("git clone -q '" + root.string() + "' '" + there.rootPath + "'");
                machine->database()->saveProject(there);
            }
            machine->saveWorktreeChat(there, chatOf(*machine), worktreeOf(*machine),
                                      "morvane/chat-" + machine->label());
        }
        for (StoreMachine* machine : {a.get(), b.get(), c.get()})
            machine->start();
        joinA(*b);
        if (HasFatalFailure()) return;
        joinA(*c);
        if (HasFatalFailure()) return;
        hostA = hostIDOf(*a);
        hostB = hostIDOf(*b);
        hostC = hostIDOf(*c);
        // B and C know each other only from A's roster, at the lowest scope.
        ASSERT_TRUE(eventually([&] {
            return c->onMain([&] {
                const std::optional<PairedDevice> device = c->store().syncPairedStore()->device(hostB);
                return device && device->scope == DeviceScope::view;
            });
        })) << "C never learned of B from A";
    }

    // B's chat takes p1.txt: B writes the ledger, and once it reached A and C, B decides.
    void takeTheLedgerOnB() {
        auto first = arbitrateOn(*b, "p1.txt");
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(first.get().resolution, ConflictResolution::proceed);
        for (StoreMachine* other : {a.get(), c.get()})
            ASSERT_TRUE(eventually([&] {
                return other->run(other->store().fileLocks().remoteLockAuthority(projectUUID)) ==
                       std::optional<std::string>(hostB);
            })) << other->label()
                << " never learned that B decides";
    }

    std::future<ArbitrationOutcome> arbitrateOn(StoreMachine& machine, const std::string& path) {
        return boost::asio::co_spawn(machine.machine().context(),
                                     machine.store().arbitrate(SessionID(chatOf(machine)), "",
                                                               {(worktreeOf(machine) / path).string()},
                                                               std::nullopt),
                                     boost::asio::use_future);
    }

    // The holder of p1.txt on `machine`'s lock manager and its queue, once they are `wanted`.
    using Table = std::pair<std::optional<std::string>, std::vector<std::string>>;
    static Table tableOf(StoreMachine& machine) {
        std::shared_ptr<DavevaLockManager> locks =
            machine.onMain([&] { return machine.store().lockManager(); });
        const DomainLockState state = machine.run(locks->state(LockDomain{"main"}), 20s);
        Table table;
        for (const DomainLockState::Holder& holder : state.holders)
            if (std::find(holder.paths.begin(), holder.paths.end(), "p1.txt") != holder.paths.end())
                table.first = holder.session.rawValue();
        for (const DomainLockState::Waiter& waiter : state.waiters)
            table.second.push_back(waiter.session.rawValue());
        return table;
    }
    static Table tableWhen(StoreMachine& machine, const Table& wanted) {
        Table seen;
        eventually([&] { return (seen = tableOf(machine)) == wanted; });
        return seen;
    }

    std::string chatOf(const StoreMachine& machine) const {
        if (&machine == a.get()) return "7C1D2E3F-0000-4000-8000-0000000000A1";
        return &machine == b.get() ? "7C1D2E3F-0000-4000-8000-0000000000B1"
                                   : "7C1D2E3F-0000-4000-8000-0000000000C1";
    }
    fs::path worktreeOf(const StoreMachine& machine) const { return machine.folder() / "worktrees" / "chat"; }

    ScopedHome home; // before the stores: the Control folder lies under it
    TwoStoresAgents agentsC;
    std::unique_ptr<StoreMachine> c;
    std::string projectUUID;
    std::string hostA;
    std::string hostB;
    std::string hostC;
    static inline LANAvahiHost* avahiC_ = nullptr;
};

// C holds B only at view scope, yet C's chat queues at B behind B's own and is granted there
// when B's chat gives the path back.
TEST_F(ThreeStoresLocks, AChatOfAComputerKnownOnlyThroughTheRosterQueuesAtTheAuthority) {
    startWithAChatOnEach();
    if (HasFatalFailure()) return;
    takeTheLedgerOnB();
    if (HasFatalFailure()) return;

    auto cWaits = arbitrateOn(*c, "p1.txt");
    EXPECT_EQ(tableWhen(*b, {chatOf(*b), {chatOf(*c)}}), Table(chatOf(*b), {chatOf(*c)}))
        << "B never queued C's chat";
    EXPECT_EQ(cWaits.wait_for(0s), std::future_status::timeout);
    b->run(b->store().fileLocks().publishLockRelease(SessionID(chatOf(*b)),
                                                     std::vector<std::string>{"p1.txt"}, {}));
    ASSERT_EQ(cWaits.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(cWaits.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(tableOf(*b), Table(chatOf(*c), {}));
    EXPECT_EQ(tableOf(*c), Table()) << "C decided for itself";
}

} // namespace
} // namespace morvane::testing
