// The agents' mesh messaging handlers of a chat, from the messenger built alone over the state,
// remote access and the runners.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"

namespace morvane {
namespace {

using testing::DomainRig;
using testing::runBounded;

TEST(AppStoreMeshMessaging, HandlersExistOnlyWhileTheUserAllowsThemAndAnswerOnceTheStoreIsGone) {
    DomainRig rig;
    rig.addRemoteAccess();
    rig.addRunners();
    rig.addMeshMessenger();
    rig.build();
    MeshMessenger& messenger = rig.get<MeshMessenger>();
    EXPECT_FALSE(rig.loop.onMainValue([&] { return messenger.meshMessagingHandlers(SessionID("chat-1")); }));
    // A value of another type reads as off too.
    rig.loop.settings.set("morvane.mesh.agentMessaging", SettingsStore::Value(std::string("yes")));
    EXPECT_FALSE(rig.loop.onMainValue([&] { return messenger.meshMessagingHandlers(SessionID("chat-1")); }));

    rig.loop.settings.set("morvane.mesh.agentMessaging", SettingsStore::Value(true));
    const std::optional<MeshMessagingHandlers> handlers =
        rig.loop.onMainValue([&] { return messenger.meshMessagingHandlers(SessionID("chat-1")); });
    ASSERT_TRUE(handlers);
    EXPECT_EQ(runBounded(rig.loop.context, handlers->send(MeshSendRequest{})),
              "Nothing to send: `body` is empty.");

    // The store gone: its domains, then the state they were built over.
    rig.destroy();
    rig.loop.state.reset();
    EXPECT_EQ(runBounded(rig.loop.context, handlers->send(MeshSendRequest{})),
              "Morvane is no longer available.");
    EXPECT_EQ(runBounded(rig.loop.context, handlers->subscribe("builds")), "Morvane is no longer available.");
    EXPECT_EQ(runBounded(rig.loop.context, handlers->waitForMessage(std::nullopt, 5)),
              "{\"error\": \"Morvane is no longer available.\"}");
}

} // namespace
} // namespace morvane
