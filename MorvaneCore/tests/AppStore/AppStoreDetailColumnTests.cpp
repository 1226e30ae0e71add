// What the detail column asks of the store: the composer's typing presence, which has nobody to
// tell without a mesh.

#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"

namespace morvane {
namespace {

using testing::AppStoreHarness;

TEST(AppStoreDetailColumn, TypingPresenceChangesNothingWithoutAMesh) {
    AppStoreHarness h;
    const SessionID chat("chat-1");
    h.onMain([&] {
        h.store->composerTyping().composerDraftChanged(chat, "half a thought");
        h.store->composerTyping().composerDraftChanged(chat, "");
        h.store->composerTyping().composerDraftEnded(chat);
        EXPECT_TRUE(h.store->composerTypingBySession().empty())
            << "this computer's own draft is not another's";
    });
}

} // namespace
} // namespace morvane
