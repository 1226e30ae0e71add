// The store's small records: their equality, and the change notification that relies on it.

#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"

namespace morvane {
namespace {

using testing::AppStoreHarness;
using ProvisionPhase = AppStore::RunnerProvisionPhase;

TEST(AppStoreRecords, EqualWhenEveryFieldIs) {
    const AppStore::TransferDestination peer{"mac-2", "Studio", false};
    EXPECT_EQ(peer, (AppStore::TransferDestination{"mac-2", "Studio", false}));
    EXPECT_NE(peer, (AppStore::TransferDestination{"mac-2", "Studio", true}));
    EXPECT_NE(peer, (AppStore::TransferDestination{"mac-2", "Laptop", false}));
    EXPECT_EQ(peer.id(), "mac-2");

    const ArrivedTransferPrompt prompt{"T-1", "Fix login", "mac-3"};
    EXPECT_EQ(prompt, (ArrivedTransferPrompt{"T-1", "Fix login", "mac-3"}));
    EXPECT_NE(prompt, (ArrivedTransferPrompt{"T-1", "Fix login", "mac-4"}));
    EXPECT_EQ(prompt.id(), "T-1");

    const MacPairRequest pair{"mac-5", "Office"};
    EXPECT_EQ(pair, (MacPairRequest{"mac-5", "Office"}));
    EXPECT_NE(pair, (MacPairRequest{"mac-5", "Home"}));
    EXPECT_EQ(pair.id(), "mac-5");

    const AppStore::RemoteLockSession lock{"mac-6", "6F1C"};
    EXPECT_EQ(lock, (AppStore::RemoteLockSession{"mac-6", "6F1C"}));
    EXPECT_NE(lock, (AppStore::RemoteLockSession{"mac-6", "7A2D"}));
}

TEST(AppStoreRecords, ProvisionPhasesCompareByCaseAndMessage) {
    EXPECT_EQ(ProvisionPhase::failed("No runner"), ProvisionPhase::failed("No runner"));
    EXPECT_NE(ProvisionPhase::failed("No runner"), ProvisionPhase::failed("Timed out"));
    const ProvisionPhase steps[] = {ProvisionPhase::idle(), ProvisionPhase::booting(),
                                    ProvisionPhase::pairing(), ProvisionPhase::joined()};
    for (const ProvisionPhase& a : steps) {
        EXPECT_NE(ProvisionPhase::failed(""), a) << a.tag();
        for (const ProvisionPhase& b : steps)
            EXPECT_EQ(a == b, a.tag() == b.tag()) << a.tag() << " " << b.tag();
    }
}

TEST(AppStoreRecords, ObservedRecordsNotifyOnlyOnARealChange) {
    AppStoreHarness h;
    h.onMain([&] {
        AppStore& s = *h.store;
        EXPECT_EQ(s.runners().runnerProvisionPhase(), ProvisionPhase::idle());
        EXPECT_TRUE(s.transfers().pendingArrivedTransfers().empty());

        int fired = 0;
        ObservationToken token = withObservationTracking(
            [&] { (void)s.remoteAccess().pendingMacPairRequest(); }, [&] { ++fired; });
        s.remoteAccess().stateForTesting().setPendingMacPairRequest(std::nullopt);
        EXPECT_EQ(fired, 0);
        s.remoteAccess().stateForTesting().setPendingMacPairRequest(MacPairRequest{"mac-1", "Office"});
        EXPECT_EQ(fired, 1);
        token = withObservationTracking([&] { (void)s.remoteAccess().pendingMacPairRequest(); },
                                        [&] { ++fired; });
        s.remoteAccess().stateForTesting().setPendingMacPairRequest(MacPairRequest{"mac-1", "Office"});
        EXPECT_EQ(fired, 1);
        s.remoteAccess().stateForTesting().setPendingMacPairRequest(MacPairRequest{"mac-1", "Home"});
        EXPECT_EQ(fired, 2);
    });
}

TEST(AppStoreRecords, CredentialManifestsHaveNoEqualityAndAlwaysNotify) {
    EXPECT_EQ(SignInsState::properties[SignInsState::key(SignInsState::Property::deviceCredentialManifests)]
                  .equality,
              StateTable::Equality::alwaysNotifies);
    AppStoreHarness h;
    h.onMain([&] {
        AppStore& s = *h.store;
        int fired = 0;
        ObservationToken token =
            withObservationTracking([&] { (void)s.signIns().deviceCredentialManifests(); }, [&] { ++fired; });
        s.signIns().stateForTesting().setDeviceCredentialManifests({});
        EXPECT_EQ(fired, 1);
    });
}

} // namespace
} // namespace morvane
