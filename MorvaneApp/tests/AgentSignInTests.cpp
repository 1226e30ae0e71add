// The "Log in" buttons' sign-in over the application's own graph: the store gets the Claude
// broker, and a press starts the store's sign-in of that tool.

#include <gtest/gtest.h>

#include <string>

#include "MorvaneCore/AppStore/AppStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Shell/EngineGraph.h"
#include "SignIn/AgentSignIn.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

TEST(AgentSignIn, TheGraphsStoreSignsInThroughItsBrokerAndSaysWhereSecretsAreKept) {
    ShellTestRig rig;
    rig.build();
    EXPECT_NE(rig.store().claudeCredentialBroker(), nullptr);
    const std::string& secrets = rig.graph->secretsDescription();
    EXPECT_TRUE(secrets == "Secrets: Secret Service" ||
                (secrets.starts_with("Secrets: file at ") && secrets.ends_with(" (not encrypted)")))
        << secrets;

    // Codex has no broker in this build: its press ends at once in the store's error, which
    // shows that the press reached the store without opening a browser.
    auto signIn = AgentSignIn::overStore(rig.sharedStore());
    signIn->loginCodex();
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().lastError().has_value(); }));
    EXPECT_EQ(rig.store().lastError(), "Codex sign-in is unavailable in this build.");
    EXPECT_FALSE(rig.store().codexLoginInProgress());
    EXPECT_FALSE(rig.store().claudeLoginInProgress());
}

} // namespace
} // namespace morvane
