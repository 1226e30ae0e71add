// A computer removed from a mesh of three: B and C each joined A, so B learns of C's removal only
// from A's roster. Every computer that learns of it cuts the removed one off at once and refuses
// its new connections, and every project seals with a new key from then on, which the removed
// computer is never given: what it already held stays its own, nothing made afterwards opens for
// it, from A or from B.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MeshStoreSupport/ThreeStoresRig.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MeshStoreSupport/WelcomeProbe.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/Identifier.h"
#include "Support/ScopedHome.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* threeStoresRemovalAddressC = "10.9.1.4";

void threeStoresRemovalWrite(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class ThreeStoresRemoval : public ThreeStores {
protected:
    static void SetUpTestSuite() { setUpSuite("removal-c", threeStoresRemovalAddressC); }

    // Polled from the test's thread, since what it asks runs on the stores' main threads; the
    // bound is one only a hang reaches.
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds pause = 20ms) {
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(pause);
        }
        return true;
    }

    // A project of A with one commit, cloned for B and C and stored there under A's identifier,
    // with a chat of A in a worktree that holds uncommitted work; then all three start and B and
    // C join A.
    void startWithAChatOfA() {
        a->start();
        const Project project = a->addProject("app");
        a->stop();
        projectUUID = DavevaService::projectUUID(project.id.rawValue());
        for (StoreMachine* machine : {b.get(), c.get()}) {
            Project there = project;
            there.rootPath = (machine->folder() / "projects" / "app").string();
            machine->shell("mkdir -p projects && git clone -q '" + project.rootPath + "' '" + there.rootPath +
                           "'");
            machine->database()->saveProject(there);
        }
        a->saveWorktreeChat(project, chat, worktree(), "morvane/chat-a");
        threeStoresRemovalWrite(worktree() / "notes.txt", "before the removal\n");
        startAllAndJoinA();
        if (HasFatalFailure()) return;
    }

    static std::vector<DavevaHead> headsOf(StoreMachine& machine, const std::string& projectUUID) {
        std::shared_ptr<DavevaService> service =
            machine.onMain([&] { return machine.store().davevaService(); });
        return machine.run(service->headsSnapshot(projectUUID), 20s);
    }
    std::optional<std::string> chatHeadOn(StoreMachine& machine) {
        for (const DavevaHead& head : headsOf(machine, projectUUID))
            if (head.key.stream == DavevaStreamKind::worktreeSnapshot && head.key.sessionID == chat)
                return head.manifestID;
        return std::nullopt;
    }
    // Until `machine` holds A's newest Copy of the chat; that Copy's manifest.
    std::optional<std::string> heldFromA(StoreMachine& machine) {
        std::optional<std::string> held;
        eventually(
            [&] {
                const std::optional<std::string> own = chatHeadOn(*a);
                held = chatHeadOn(machine);
                return own && held == own;
            },
            50ms);
        return held;
    }

    static DavevaCrypto::KeyRing ringOf(StoreMachine& machine, const std::string& projectUUID) {
        std::shared_ptr<DavevaService> service =
            machine.onMain([&] { return machine.store().davevaService(); });
        return service->custody()->keyRing(projectUUID).value_or(DavevaCrypto::ProjectKey::random());
    }
    static bool opensWith(const DavevaCrypto::KeyRing& ring, const DavevaCrypto::ProjectKey& key) {
        return ring.sealing == key ||
               std::find(ring.alsoOpens.begin(), ring.alsoOpens.end(), key) != ring.alsoOpens.end();
    }
    static bool opens(const DavevaCrypto::KeyRing& ring, const std::vector<std::uint8_t>& blob) {
        try {
            DavevaCrypto(ring).open(blob);
            return true;
        } catch (const DavevaCryptoError&) {
            return false;
        }
    }

    DeviceIdentity identityOfC() {
        const DeviceIdentity identity =
            HostIdentityStore(c->onMain([&] { return c->store().secrets(); })).loadOrCreate();
        EXPECT_EQ(identity.hostID(), hostC);
        return identity;
    }
    // The key of `host` as C holds it.
    std::vector<std::uint8_t> keyOf(StoreMachine& host) {
        const std::optional<PairedDevice> record =
            c->onMain([&] { return c->store().remoteAccess().syncPairedStore()->device(hostIDOf(host)); });
        EXPECT_TRUE(record) << "C holds no record of " << host.label();
        return record ? record->staticPublicKey : std::vector<std::uint8_t>{};
    }
    // A new connection of C, under its own identity, to `host`'s sync host: welcomed or not.
    bool cIsWelcomedBy(StoreMachine& host, const std::string& address) {
        return c->run(welcomedBy(address, port, identityOfC(), keyOf(host), c->label()), 30s);
    }

    static std::shared_ptr<MeshPeerClient> peerClientOf(StoreMachine& machine) {
        return std::dynamic_pointer_cast<MeshPeerClient>(
            machine.onMain([&] { return machine.store().peerClient(); }));
    }

    fs::path worktree() const { return a->folder() / "worktrees" / "chat-a"; }

    ScopedHome home;
    std::string projectUUID;
    const std::string chat = "4E5F6A7B-0000-4000-8000-0000000000A1";
};

TEST_F(ThreeStoresRemoval, ARemovedComputerIsCutOffByEveryComputerAndOpensNothingMadeAfterwards) {
    startWithAChatOfA();
    if (HasFatalFailure()) return;

    // Before: C holds A's Copy of the chat and opens it, and reads B's heads over its link there.
    ASSERT_TRUE(heldFromA(*b)) << "B never held A's Copy of the chat";
    ASSERT_TRUE(heldFromA(*c)) << "C never held A's Copy of the chat";
    const DavevaCrypto::ProjectKey sealedByABefore = ringOf(*a, projectUUID).sealing;
    const DavevaCrypto::ProjectKey sealedByBBefore = ringOf(*b, projectUUID).sealing;
    ASSERT_TRUE(eventually([&] { return opensWith(ringOf(*c, projectUUID), sealedByABefore); }))
        << "C never took A's key";
    const std::shared_ptr<MeshPeerClient> peerOfC = peerClientOf(*c);
    ASSERT_TRUE(peerOfC);
    ASSERT_TRUE(eventually([&] {
        return c->run(peerOfC->fetchDavevaHeads(projectUUID, hostB), 30s).has_value();
    })) << "C never read B's heads";
    const std::shared_ptr<SyncHost> hostOfB = b->onMain([&] { return b->store().remoteAccess().syncHost(); });
    ASSERT_TRUE(hostOfB);
    // A link of C's that B welcomed before the removal and that stays open across it, as the
    // links of a removed computer do: B answers its requests until then.
    const std::shared_ptr<HeldLink> link =
        c->run(HeldLink::open(twoStoresAddressB, port, identityOfC(), keyOf(*b), c->label()), 30s);
    ASSERT_TRUE(link) << "B did not welcome C before its removal";
    const auto askHeads = [&] {
        c->run(link->send(ClientMsg::fetchDavevaHeads(DavevaHeadsFetch{makeUUIDString(), projectUUID})));
    };
    askHeads();
    ASSERT_TRUE(eventually([&] { return link->count<HostMsg::DavevaHeads>() == 1; })) << "B never answered C";

    // A's user removes C. From then until B holds C as removed, serves no link of C's and has
    // closed its own link to C. The link held open asks again as soon as B holds C as removed,
    // and is neither answered nor kept.
    const auto removedAt = std::chrono::steady_clock::now();
    auto removal = boost::asio::co_spawn(a->machine().context(), a->store().runners().revokeDevice(hostC),
                                         boost::asio::use_future);
    const auto forgotten = [&] {
        return b->onMain([&] {
            const std::shared_ptr<PairedDeviceStore> paired = b->store().remoteAccess().syncPairedStore();
            return !paired->device(hostC) && paired->isTombstoned(hostC);
        });
    };
    ASSERT_TRUE(eventually(forgotten, 1ms)) << "B never held C as removed";
    if (!link->ended()) askHeads();
    const bool cutOff = eventually(
        [&] {
            const bool unlisted = b->onMain([&] {
                const auto& peers = b->store().meshPeers();
                return std::none_of(peers.begin(), peers.end(),
                                    [&](const PeerPresence& peer) { return peer.deviceID == hostC; });
            });
            return unlisted && link->ended() && !b->run(hostOfB->connectedDeviceIDs()).contains(hostC);
        },
        1ms);
    const auto revokeTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removedAt);
    ASSERT_TRUE(cutOff) << "B still serves C";
    EXPECT_EQ(link->count<HostMsg::DavevaHeads>(), 1) << "B answered C after its removal";
    std::cout << "time to revoke on B: " << revokeTime.count() << " ms\n";
    RecordProperty("revokeMilliseconds", std::to_string(revokeTime.count()));
    ASSERT_EQ(removal.wait_for(60s), std::future_status::ready);
    removal.get();

    // Neither A nor B lets C in again.
    for (const auto& [host, address] :
         {std::pair{b.get(), twoStoresAddressB}, std::pair{a.get(), twoStoresAddressA}})
        EXPECT_FALSE(cIsWelcomedBy(*host, address)) << host->label() << " welcomed C after its removal";

    // A and B each seal with a new key, which the other opens and C never holds.
    DavevaCrypto::KeyRing ringOfA = ringOf(*a, projectUUID);
    DavevaCrypto::KeyRing ringOfB = ringOf(*b, projectUUID);
    EXPECT_TRUE(eventually([&] {
        ringOfA = ringOf(*a, projectUUID);
        ringOfB = ringOf(*b, projectUUID);
        return ringOfA.sealing != sealedByABefore && ringOfB.sealing != sealedByBBefore &&
               opensWith(ringOfA, ringOfB.sealing) && opensWith(ringOfB, ringOfA.sealing);
    })) << "A and B never sealed with new keys each opens";
    EXPECT_TRUE(opensWith(ringOfA, sealedByABefore)) << "A no longer opens its earlier Copies";
    const DavevaCrypto::KeyRing ringOfC = ringOf(*c, projectUUID);
    EXPECT_FALSE(opensWith(ringOfC, ringOfA.sealing));
    EXPECT_FALSE(opensWith(ringOfC, ringOfB.sealing));
    EXPECT_TRUE(opensWith(ringOfC, sealedByABefore)) << "what C held before is its own still";

    // A Copy A makes afterwards reaches B, and C can neither fetch it nor open it.
    const std::optional<std::string> before = chatHeadOn(*a);
    threeStoresRemovalWrite(worktree() / "notes.txt", "after the removal\n");
    // As an agent's edit makes A snapshot the chat at once, whatever its idle cadence has become.
    const std::vector<DavevaService::SessionInput> inputs =
        a->run(a->store().davevaHub().davevaSessionInputs());
    const auto input =
        std::find_if(inputs.begin(), inputs.end(),
                     [&](const DavevaService::SessionInput& one) { return one.sessionID == chat; });
    ASSERT_NE(input, inputs.end()) << "A's chat takes no Copies";
    a->run(a->onMain([&] { return a->store().davevaService(); })->tickSession(*input));
    ASSERT_TRUE(eventually([&] { return chatHeadOn(*a) != before; }, 50ms)) << "A made no new Copy";
    const std::optional<std::string> after = heldFromA(*b);
    ASSERT_TRUE(after && after != before) << "B never held A's new Copy";
    for (const std::string& from : {hostA, hostB}) {
        EXPECT_FALSE(c->run(peerOfC->fetchDavevaHeads(projectUUID, from), 30s).has_value())
            << "heads of " << from;
        EXPECT_TRUE(c->run(peerOfC->fetchDavevaManifests({*after}, projectUUID, from), 30s).empty())
            << "manifest of " << from;
    }
    EXPECT_NE(chatHeadOn(*c), after) << "C holds the new Copy";

    // Even with the bytes in hand: B's manifest and every shard it names open with B's keys and
    // with none of C's.
    const std::optional<std::vector<std::uint8_t>> manifest =
        b->run(b->store().davevaHub().davevaManifestBlob(*after, projectUUID, hostA));
    ASSERT_TRUE(manifest);
    ringOfB = ringOf(*b, projectUUID);
    ASSERT_TRUE(opens(ringOfB, *manifest));
    EXPECT_FALSE(opens(ringOfC, *manifest));
    const DavevaManifest opened = DavevaManifest::decode(DavevaCrypto(ringOfB).open(*manifest));
    ASSERT_FALSE(opened.shards.empty());
    for (const DavevaShardRef& shard : opened.shards) {
        const std::optional<std::vector<std::uint8_t>> bytes =
            b->run(b->store().davevaHub().davevaShardBlob(shard.id, projectUUID, hostA));
        ASSERT_TRUE(bytes) << shard.id;
        EXPECT_TRUE(opens(ringOfB, *bytes)) << shard.id;
        EXPECT_FALSE(opens(ringOfC, *bytes)) << shard.id;
    }
}

} // namespace
} // namespace morvane::testing
