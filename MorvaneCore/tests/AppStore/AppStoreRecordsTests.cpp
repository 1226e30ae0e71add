// The sign-ins' record of the devices' credential manifests, which has no equality: every write
// notifies.

#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {
namespace {

using testing::AppStoreHarness;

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
