// The start-up step of remote access while this computer cannot serve peers yet.

#include <gtest/gtest.h>

#include "AppStoreChatTestSupport.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class OpeningChatsOverTheStore : public ChatStoreTest {};

// This fixture's store has no keychain, so it has no identity to serve peers with.
TEST_F(OpeningChatsOverTheStore, ResumingRemoteAccessWithoutAnIdentityLeavesItOffAndSaysWhy) {
    run(store().resumeRemoteAccess());
    onMain([&] {
        EXPECT_FALSE(store().remoteAccess().syncHost());
        EXPECT_FALSE(store().peerClient());
        EXPECT_FALSE(store().davevaTicker());
        EXPECT_TRUE(store().lastError());
    });
}

} // namespace
} // namespace morvane
