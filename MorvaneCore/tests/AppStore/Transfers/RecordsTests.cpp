// The store's small records of remote access, the runners and the transfers: their equality,
// and the change notification that relies on it, on those domains built alone.

#include <gtest/gtest.h>

#include <optional>

#include "../DomainRig.h"
#include "../HookedDomains.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"

namespace morvane {
namespace {

using testing::DomainRig;
using ProvisionPhase = AppStoreState::RunnerProvisionPhase;

// Each inequality below changes a single field of the record, so an equality that left that field
// out would fail on that line. The id() checks pin the identity of three records to their first
// field: "mac-2", "T-1" and "mac-5".
TEST(AppStoreRecords, EqualWhenEveryFieldIs) {
    const AppStoreState::TransferDestination peer{"mac-2", "Studio", false};
    EXPECT_EQ(peer, (AppStoreState::TransferDestination{"mac-2", "Studio", false}));
    EXPECT_NE(peer, (AppStoreState::TransferDestination{"mac-2", "Studio", true}));
    EXPECT_NE(peer, (AppStoreState::TransferDestination{"mac-2", "Laptop", false}));
    EXPECT_EQ(peer.id(), "mac-2");

    const ArrivedTransferPrompt prompt{"T-1", "Fix login", "mac-3"};
    EXPECT_EQ(prompt, (ArrivedTransferPrompt{"T-1", "Fix login", "mac-3"}));
    EXPECT_NE(prompt, (ArrivedTransferPrompt{"T-1", "Fix login", "mac-4"}));
    EXPECT_EQ(prompt.id(), "T-1");

    const MacPairRequest pair{"mac-5", "Office"};
    EXPECT_EQ(pair, (MacPairRequest{"mac-5", "Office"}));
    EXPECT_NE(pair, (MacPairRequest{"mac-5", "Home"}));
    EXPECT_EQ(pair.id(), "mac-5");

    const AppStoreState::RemoteLockSession lock{"mac-6", "6F1C"};
    EXPECT_EQ(lock, (AppStoreState::RemoteLockSession{"mac-6", "6F1C"}));
    EXPECT_NE(lock, (AppStoreState::RemoteLockSession{"mac-6", "7A2D"}));
}

TEST(AppStoreRecords, ProvisionPhasesCompareByCaseAndMessage) {
    EXPECT_EQ(ProvisionPhase::failed("No runner"), ProvisionPhase::failed("No runner"));
    EXPECT_NE(ProvisionPhase::failed("No runner"), ProvisionPhase::failed("Timed out"));
    // The failed phase is kept out of this list because its tag does not settle equality by
    // itself: two failures with different messages share a tag and still differ. The four steps
    // here carry no message, so for them equality must agree with the tag across all sixteen
    // pairs, of which four compare a step with itself.
    const ProvisionPhase steps[] = {ProvisionPhase::idle(), ProvisionPhase::booting(),
                                    ProvisionPhase::pairing(), ProvisionPhase::joined()};
    for (const ProvisionPhase& a : steps) {
        EXPECT_NE(ProvisionPhase::failed(""), a) << a.tag();
        for (const ProvisionPhase& b : steps)
            EXPECT_EQ(a == b, a.tag() == b.tag()) << a.tag() << " " << b.tag();
    }
}

TEST(AppStoreRecords, ObservedRecordsNotifyOnlyOnARealChange) {
    DomainRig rig;
    rig.addRemoteAccess();
    rig.addFileLocks();
    rig.addChats(DomainRig::plainChatHooks(rig.state()));
    rig.addRunners();
    addTransfers(rig, {});
    rig.build();
    RemoteAccess& remoteAccess = rig.get<RemoteAccess>();
    // The reads, the writes and the tracking all happen in one step on the main loop. The token is
    // local to this step, so it is gone before the rig is destroyed below.
    rig.loop.onMainValue([&] {
        EXPECT_EQ(rig.get<Runners>().runnerProvisionPhase(), ProvisionPhase::idle());
        EXPECT_TRUE(rig.get<Transfers>().pendingArrivedTransfers().empty());

        int fired = 0;
        ObservationToken token =
            withObservationTracking([&] { (void)remoteAccess.pendingMacPairRequest(); }, [&] { ++fired; });
        // No request is pending yet, so this writes a value equal to the current one and the count
        // must stay at 0.
        remoteAccess.stateForTesting().setPendingMacPairRequest(std::nullopt);
        EXPECT_EQ(fired, 0);
        remoteAccess.stateForTesting().setPendingMacPairRequest(MacPairRequest{"mac-1", "Office"});
        EXPECT_EQ(fired, 1);
        // The tracking is set up anew after the first notification, so the next two writes are
        // measured by a fresh registration: an equal request leaves the count at 1, and a changed
        // name alone raises it to 2.
        token =
            withObservationTracking([&] { (void)remoteAccess.pendingMacPairRequest(); }, [&] { ++fired; });
        remoteAccess.stateForTesting().setPendingMacPairRequest(MacPairRequest{"mac-1", "Office"});
        EXPECT_EQ(fired, 1);
        remoteAccess.stateForTesting().setPendingMacPairRequest(MacPairRequest{"mac-1", "Home"});
        EXPECT_EQ(fired, 2);
        return true;
    });
    rig.destroy();
}

} // namespace
} // namespace morvane
