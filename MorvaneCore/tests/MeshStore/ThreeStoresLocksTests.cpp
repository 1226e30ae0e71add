// File locks between three whole stores: B and C each paired with A only, so that B and C know
// each other through the roster A hands out, and hold each other at view scope. Whichever of them
// wrote a Control project's lock ledger decides the locks of all three computers' chats.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MeshStoreSupport/ThreeStoresRig.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "Support/ScopedHome.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* threeStoresLocksAddressC = "10.9.1.3";

class ThreeStoresLocks : public ThreeStores {
protected:
    static void SetUpTestSuite() { setUpSuite("locks-c", threeStoresLocksAddressC); }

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
        startAllAndJoinA();
        if (HasFatalFailure()) return;
        // B and C know each other only from A's roster, at the lowest scope.
        ASSERT_TRUE(eventually([&] {
            return c->onMain([&] {
                const std::optional<PairedDevice> device =
                    c->store().remoteAccess().syncPairedStore()->device(hostB);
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

    // Every frame in or out of B's one link is dropped from here on; the link itself stays up,
    // so nothing tells either side that the other went. `reconnectB` lets them through again.
    void cutOffB() { cutOff(network_->b, "eth0"); }
    void reconnectB() { reconnect(network_->b); }
    // A's own traffic on the bridge the others hang from; what passes between B and C through
    // it is forwarded, not A's, and goes on.
    void cutOffA() { cutOff(network_->a, "br0"); }
    void reconnectA() { reconnect(network_->a); }
    void cutOff(NetnsMachine& machine, const char* interface) {
        machine.run({"nft", "add", "table", "inet", "morvanecut"});
        cut_.push_back(&machine);
        for (const char* hook : {"input", "output"})
            machine.run({"nft", "add", "chain", "inet", "morvanecut", hook,
                         std::string("{ type filter hook ") + hook + " priority 0 ; policy accept ; }"});
        machine.run({"nft", "add", "rule", "inet", "morvanecut", "input", "iifname", interface, "drop"});
        machine.run({"nft", "add", "rule", "inet", "morvanecut", "output", "oifname", interface, "drop"});
    }
    void reconnect(NetnsMachine& machine) {
        machine.run({"nft", "delete", "table", "inet", "morvanecut"});
        cut_.erase(std::remove(cut_.begin(), cut_.end(), &machine), cut_.end());
    }
    // A case that fails midway leaves the network whole for the next.
    void TearDown() override {
        for (NetnsMachine* machine : std::vector<NetnsMachine*>(cut_))
            try {
                reconnect(*machine);
            } catch (...) {
                logDroppedError(LogCategory::platform, "Could not lift a cut of the network");
            }
        ThreeStores::TearDown();
    }

    // The chats that hold p1.txt in any computer's lock manager: never more than one.
    std::set<std::string> holdersOfThePath() {
        std::set<std::string> holders;
        for (StoreMachine* machine : {a.get(), b.get(), c.get()})
            if (const std::optional<std::string> holder = tableOf(*machine).first) holders.insert(*holder);
        return holders;
    }
    bool noted(StoreMachine& machine, const std::string& start) {
        const std::vector<std::string> notes = notesOf(machine);
        return std::any_of(notes.begin(), notes.end(),
                           [&](const std::string& note) { return note.starts_with(start); });
    }
    std::vector<RemovedBy> removedFromMeshOn(StoreMachine& machine) {
        return machine.onMain([&] { return machine.store().remoteAccess().removedFromMeshBy(); });
    }

    // The user of A removes B, as from the devices pane.
    void removeBOnA() { a->run(a->store().runners().revokeDevice(hostB)); }
    bool removedOn(StoreMachine& machine, const std::string& deviceID) {
        return machine.onMain([&] {
            const std::shared_ptr<PairedDeviceStore> paired =
                machine.store().remoteAccess().syncPairedStore();
            return paired && paired->isTombstoned(deviceID) && !paired->device(deviceID);
        });
    }
    std::optional<std::string> authorityOn(StoreMachine& machine) {
        return machine.run(machine.store().fileLocks().remoteLockAuthority(projectUUID));
    }

    // The notes of `machine`'s chat that are not lock lines.
    std::vector<std::string> notesOf(StoreMachine& machine) { return notesOf(machine, chatOf(machine)); }
    bool toldLost(StoreMachine& machine, const std::string& path) {
        const std::vector<std::string> notes = notesOf(machine);
        return std::any_of(notes.begin(), notes.end(), [&](const std::string& note) {
            return note.starts_with("Lost the lock on " + path + " \u2014");
        });
    }

    static long long millisecondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }

    // A Control project of B alone with one commit, and a chat of B in a worktree of it; while
    // B's store is stopped.
    Project projectOfBAlone(const std::string& name, const std::string& chat) {
        const fs::path root = home.control() / (name + "-b");
        b->start();
        fs::create_directories(root);
        b->shell(
            "cd '" + root.string() + "' && git init -q -b main && printf 'x\\n' > " + name +
            ".txt && git add -A && git -c user.name=t -c user.email=t@example.invalid commit -q -m start");
        const std::optional<Project> added =
            b->run(b->store().projectRegistry().addProject(name, root.string(), GitRef("main")));
        b->stop();
        if (!added) throw std::runtime_error("B's project " + name + " was not added");
        b->saveWorktreeChat(*added, chat, worktreeOf(*b, chat), "morvane/" + name);
        return *added;
    }
    fs::path worktreeOf(const StoreMachine& machine, const std::string& chat) const {
        return machine.folder() / "worktrees" / chat;
    }
    std::future<ArbitrationOutcome> arbitrateOn(StoreMachine& machine, const std::string& chat,
                                                const std::string& path) {
        return boost::asio::co_spawn(machine.machine().context(),
                                     machine.store().arbitrate(SessionID(chat), "",
                                                               {(worktreeOf(machine, chat) / path).string()},
                                                               std::nullopt),
                                     boost::asio::use_future);
    }
    // The chat that holds `path` in `machine`'s lock manager, if any.
    static std::optional<std::string> holderOf(StoreMachine& machine, const std::string& path) {
        std::shared_ptr<DavevaLockManager> locks =
            machine.onMain([&] { return machine.store().lockManager(); });
        const DomainLockState state = machine.run(locks->state(LockDomain{"main"}), 20s);
        for (const DomainLockState::Holder& holder : state.holders)
            if (std::find(holder.paths.begin(), holder.paths.end(), path) != holder.paths.end())
                return holder.session.rawValue();
        return std::nullopt;
    }
    // The notes of a chat of `machine` that are not lock lines.
    std::vector<std::string> notesOf(StoreMachine& machine, const std::string& chat) {
        std::shared_ptr<SessionController> controller = machine.onMain([&] {
            const auto found = machine.store().controllers().find(SessionID(chat));
            return found == machine.store().controllers().end() ? nullptr : found->second;
        });
        std::vector<std::string> texts;
        if (!controller) return texts;
        for (const auto& event : machine.run(controller->transcriptSoFar()))
            if (const auto* note = event.kind.payloadIf<kind::Note>(); note && !note->lockEvent)
                texts.push_back(note->text);
        return texts;
    }

    std::string chatOf(const StoreMachine& machine) const {
        if (&machine == a.get()) return "7C1D2E3F-0000-4000-8000-0000000000A1";
        return &machine == b.get() ? "7C1D2E3F-0000-4000-8000-0000000000B1"
                                   : "7C1D2E3F-0000-4000-8000-0000000000C1";
    }
    fs::path worktreeOf(const StoreMachine& machine) const { return machine.folder() / "worktrees" / "chat"; }

    std::vector<NetnsMachine*> cut_;
    ScopedHome home; // before the stores: the Control folder lies under it
    std::string projectUUID;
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

// B decides and its chat holds p1.txt when B is cut off. A's chat asks B and hears nothing; A's
// user removes B. B may still be granting where it is, so A takes nothing over while B is out of
// reach: A's chat waits and says why, and B's chat keeps the path. Once B is back it is told it
// was removed; it lets go of its chat's path (the chat is told) and stops deciding, and only
// then does A take over and grant its chat the path. Paired again, B's chat queues at A.
TEST_F(ThreeStoresLocks, AnAuthorityRemovedWhileCutOffKeepsItsPathUntilItIsToldOnItsReturn) {
    startWithAChatOnEach();
    if (HasFatalFailure()) return;
    takeTheLedgerOnB();
    if (HasFatalFailure()) return;
    ASSERT_EQ(tableOf(*b), Table(chatOf(*b), {}));

    cutOffB();
    auto aWaits = arbitrateOn(*a, "p1.txt");
    ASSERT_TRUE(eventually([&] { return noted(*a, "Waiting for the lock authority"); }))
        << "A's chat never waited for B";
    removeBOnA();
    ASSERT_TRUE(eventually([&] {
        return noted(*a, "Waiting for the lock authority (Laptop) \u2014 it was removed");
    })) << "A's chat was never told why it waits on";
    // B's chat goes on editing what it holds, and nobody else is granted it.
    auto bAgain = arbitrateOn(*b, "p1.txt");
    ASSERT_EQ(bAgain.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(bAgain.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(aWaits.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*b)});

    const auto backAt = std::chrono::steady_clock::now();
    reconnectB();
    ASSERT_EQ(aWaits.wait_for(60s), std::future_status::ready) << "A's chat never got the path";
    EXPECT_EQ(aWaits.get().resolution, ConflictResolution::proceed);
    std::printf("A's chat got the path %lld ms after B was back\n", millisecondsSince(backAt));
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*a)});
    EXPECT_EQ(tableOf(*b), Table());
    // B's chat is told in its transcript, which may take it in after B has answered A.
    EXPECT_TRUE(eventually([&] {
        return noted(*b, "Lost the lock on p1.txt \u2014 Studio removed this computer");
    })) << "B's chat was never told that it lost the path";
    // C, which heard of the removal from A, told B as well.
    EXPECT_TRUE(eventually([&] {
        const std::vector<RemovedBy> removal = removedFromMeshOn(*b);
        return std::any_of(removal.begin(), removal.end(),
                           [&](const RemovedBy& by) { return by.deviceID == hostA && by.label == "Studio"; });
    })) << "B does not hold that A removed it";
    EXPECT_EQ(authorityOn(*a), std::nullopt);
    EXPECT_TRUE(eventually([&] { return authorityOn(*c) == std::optional<std::string>(hostA); }))
        << "C never learned that A decides";

    // Paired again, B's chat's next edit is answered by A: it queues.
    joinA(*b);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(removedFromMeshOn(*b).empty()) << "B still counts itself removed once paired again";
    ASSERT_TRUE(eventually([&] { return authorityOn(*b) == std::optional<std::string>(hostA); }))
        << "B never learned that A decides";
    auto bWaits = arbitrateOn(*b, "p1.txt");
    EXPECT_EQ(tableWhen(*a, {chatOf(*a), {chatOf(*b)}}), Table(chatOf(*a), {chatOf(*b)}))
        << "A never queued B's chat";
    a->run(a->store().fileLocks().publishLockRelease(SessionID(chatOf(*a)),
                                                     std::vector<std::string>{"p1.txt"}, {}));
    ASSERT_EQ(bWaits.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(bWaits.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(tableOf(*a), Table(chatOf(*b), {}));
    EXPECT_EQ(tableOf(*b), Table()) << "B decided for itself";
}

// A, which paired the others and decides, is cut off while its chat holds p1.txt; B, which knows
// C only second-hand, removes A. B's take-over waits for A to be told, and for C (which still
// follows A, and opens B's entries only with the project's new key, carried to it under the old
// one) to hold the take: until then B's chat waits, saying why. A, back, is refused by B as
// removed, says so, lets its chat's path go and stops dialling B; then B's chat gets the path. At
// no moment do two chats hold it.
TEST_F(ThreeStoresLocks,
       AnAuthorityCutOffAndRemovedByAComputerKnownSecondHandIsToldBeforeAnythingIsTakenOver) {
    startWithAChatOnEach();
    if (HasFatalFailure()) return;
    auto first = arbitrateOn(*a, "p1.txt");
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(first.get().resolution, ConflictResolution::proceed);
    for (StoreMachine* other : {b.get(), c.get()})
        ASSERT_TRUE(eventually([&] { return authorityOn(*other) == std::optional<std::string>(hostA); }))
            << other->label() << " never learned that A decides";

    cutOffA();
    b->run(b->store().runners().revokeDevice(hostA));
    auto bWaits = arbitrateOn(*b, "p1.txt");
    ASSERT_TRUE(eventually([&] {
        return noted(*b, "Waiting for the lock authority (Studio) \u2014 it was removed");
    })) << "B's chat was never told why it waits";
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*a)});
    // A, cut off, still decides for its own chat.
    auto aAgain = arbitrateOn(*a, "p1.txt");
    ASSERT_EQ(aAgain.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(aAgain.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(bWaits.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*a)});

    reconnectA();
    bool neverTwo = true;
    ASSERT_TRUE(eventually([&] {
        neverTwo = neverTwo && holdersOfThePath().size() <= 1;
        return bWaits.wait_for(0s) == std::future_status::ready;
    })) << "B's chat never got the path";
    EXPECT_TRUE(neverTwo) << "two chats held the path at once";
    EXPECT_EQ(bWaits.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*b)});
    const std::vector<RemovedBy> removal = removedFromMeshOn(*a);
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal.front().deviceID, hostB);
    EXPECT_TRUE(noted(*a, "Lost the lock on p1.txt \u2014 Laptop removed this computer"));
    EXPECT_EQ(authorityOn(*b), std::nullopt);
    EXPECT_TRUE(eventually([&] { return authorityOn(*c) == std::optional<std::string>(hostB); }))
        << "C never learned that B decides";

    // A decides nothing any more: its chat's next edit waits and says why, and A no longer
    // dials B.
    auto aWaits = arbitrateOn(*a, "p1.txt");
    ASSERT_TRUE(
        eventually([&] { return noted(*a, "Waiting for file locks \u2014 Laptop removed this computer"); }));
    EXPECT_EQ(aWaits.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*b)});
    EXPECT_TRUE(eventually([&] {
        const std::vector<PeerPresence> peers = a->onMain([&] { return a->store().meshPeers(); });
        return std::none_of(peers.begin(), peers.end(), [&](const PeerPresence& peer) {
            return peer.deviceID == hostB && peer.connected;
        });
    }));
    // Nothing is left waiting in A for the next case.
    a->run(a->store().fileLocks().publishLockRelease(SessionID(chatOf(*a)), std::nullopt, {}));
}

// B, the authority, is cut off and removed; once it is back and told so by both, A and C both find
// it gone and take the authority over at once. Only one take is confirmed: both end naming the same computer.
// Its table decides: one chat holds the path there and the other queues there, whichever asked first once the
// take was confirmed; the loser's chat is never granted where it is.
TEST_F(ThreeStoresLocks, TwoComputersThatTakeOverAtOnceEndWithOneAuthority) {
    startWithAChatOnEach();
    if (HasFatalFailure()) return;
    takeTheLedgerOnB();
    if (HasFatalFailure()) return;
    cutOffB();
    removeBOnA();
    ASSERT_TRUE(eventually([&] { return removedOn(*c, hostB); })) << "C never heard that B was removed";

    auto aWants = arbitrateOn(*a, "p1.txt");
    auto cWants = arbitrateOn(*c, "p1.txt");
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*b)});
    reconnectB();
    std::optional<std::string> winner;
    ASSERT_TRUE(eventually([&] {
        const std::optional<std::string> seenByA = authorityOn(*a), seenByC = authorityOn(*c);
        if (!seenByA && seenByC == std::optional<std::string>(hostA)) winner = hostA;
        if (!seenByC && seenByA == std::optional<std::string>(hostC)) winner = hostC;
        return winner.has_value();
    })) << "A and C never agreed on who decides";
    StoreMachine& won = *winner == hostA ? *a : *c;
    StoreMachine& lost = *winner == hostA ? *c : *a;

    // The winner's table names one holder and the other chat waiting behind it.
    Table decided;
    ASSERT_TRUE(eventually([&] {
        decided = tableOf(won);
        return decided == Table(chatOf(won), {chatOf(lost)}) || decided == Table(chatOf(lost), {chatOf(won)});
    })) << "the table of "
        << won.label() << " never held one chat and queued the other: holder "
        << decided.first.value_or("none") << ", " << decided.second.size() << " waiting";
    StoreMachine& holder = *decided.first == chatOf(won) ? won : lost;
    StoreMachine& waiter = &holder == &won ? lost : won;
    auto& holderWants = &holder == a.get() ? aWants : cWants;
    auto& waiterWants = &holder == a.get() ? cWants : aWants;
    ASSERT_EQ(holderWants.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(holderWants.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(waiterWants.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(tableOf(lost), Table()) << "the loser decided for itself";
    EXPECT_FALSE(toldLost(lost, "p1.txt"));
    std::printf("two take-overs at once: %s won, %s's chat holds the path there\n", won.label().c_str(),
                holder.label().c_str());
    EXPECT_EQ(authorityOn(won), std::nullopt);
    EXPECT_EQ(authorityOn(lost), winner);

    // The holder gives the path back, and the waiting chat gets it at the winner.
    holder.run(holder.store().fileLocks().publishLockRelease(SessionID(chatOf(holder)),
                                                             std::vector<std::string>{"p1.txt"}, {}));
    ASSERT_EQ(waiterWants.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiterWants.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(tableWhen(won, Table(chatOf(waiter), {})), Table(chatOf(waiter), {}));
}

// B decides three projects when A's user removes it: the project all three hold, whose ledger
// B wrote and A and C took in; a project of B alone whose ledger B wrote while its chat held a
// path; and a project of B alone with no ledger yet. Told of its removal, B stops deciding only
// the first: its chat there loses its path and its next edit waits, saying why, while A takes the
// project over and grants its own chat the path. In the other two B's chats keep what they hold
// and are granted at once, as before.
TEST_F(ThreeStoresLocks, ARemovedComputerStopsDecidingOnlyTheProjectsWhoseLedgerTheOthersHold) {
    const std::string ownChat = "7C1D2E3F-0000-4000-8000-0000000000B2";
    const std::string freshChat = "7C1D2E3F-0000-4000-8000-0000000000B3";
    const Project own = projectOfBAlone("own", ownChat);
    const Project fresh = projectOfBAlone("fresh", freshChat);
    startWithAChatOnEach();
    if (HasFatalFailure()) return;
    takeTheLedgerOnB();
    if (HasFatalFailure()) return;
    const std::string ownUUID = DavevaService::projectUUID(own.id.rawValue());
    const std::string freshUUID = DavevaService::projectUUID(fresh.id.rawValue());
    auto ownFirst = arbitrateOn(*b, ownChat, "own.txt");
    ASSERT_EQ(ownFirst.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(ownFirst.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(b->run(b->store().fileLocks().remoteLockAuthority(freshUUID)), std::nullopt);

    // B keeps a project only once each of the others has said which projects it holds.
    ASSERT_TRUE(eventually([&] {
        return b->onMain([&] {
            const auto& cards = b->store().runnerPresenceByHost();
            return cards.contains(hostA) && cards.contains(hostC);
        });
    })) << "B never heard which projects A and C hold";
    removeBOnA();
    ASSERT_TRUE(eventually([&] { return !removedFromMeshOn(*b).empty(); }))
        << "B was never told of its removal";
    ASSERT_TRUE(eventually([&] { return toldLost(*b, "p1.txt"); }))
        << "B's chat of the shared project never lost its path";

    // B's own projects: what its chat held stays held, and edits go ahead at once.
    EXPECT_EQ(holderOf(*b, "own.txt"), std::optional<std::string>(ownChat));
    auto ownAgain = arbitrateOn(*b, ownChat, "own2.txt");
    ASSERT_EQ(ownAgain.wait_for(30s), std::future_status::ready) << "B's own project waits";
    EXPECT_EQ(ownAgain.get().resolution, ConflictResolution::proceed);
    auto freshFirst = arbitrateOn(*b, freshChat, "fresh.txt");
    ASSERT_EQ(freshFirst.wait_for(30s), std::future_status::ready) << "B's project without a ledger waits";
    EXPECT_EQ(freshFirst.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(holderOf(*b, "fresh.txt"), std::optional<std::string>(freshChat));

    // The shared project: B's chat waits and says why (naming A or C, whichever told B first); A
    // takes it over and its chat gets the path.
    auto bShared = arbitrateOn(*b, "p1.txt");
    ASSERT_TRUE(eventually([&] { return noted(*b, "Waiting for file locks \u2014 "); }))
        << "B's chat of the shared project never said why it waits";
    auto aShared = arbitrateOn(*a, "p1.txt");
    ASSERT_EQ(aShared.wait_for(60s), std::future_status::ready) << "A never took the shared project over";
    EXPECT_EQ(aShared.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(bShared.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(holdersOfThePath(), std::set<std::string>{chatOf(*a)});
    EXPECT_EQ(authorityOn(*a), std::nullopt);
    EXPECT_EQ(holderOf(*b, "own.txt"), std::optional<std::string>(ownChat));
    // Nothing is left waiting in B for the next case.
    b->run(b->store().fileLocks().publishLockRelease(SessionID(chatOf(*b)), std::nullopt, {}));
}

} // namespace
} // namespace morvane::testing
