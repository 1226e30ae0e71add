// The "Log in" buttons' sign-in over the application's own graph: the store gets the Claude
// broker, and a press starts the store's sign-in of that tool.

#include <gtest/gtest.h>

#include <string>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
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

    // Codex signs in through a broker of its own that keeps the tool's login where the tool
    // reads it. (Not pressed here: a press opens the browser and listens on the tool's port.)
    ASSERT_NE(rig.store().codexCredentialBroker(), nullptr);
    EXPECT_EQ(rig.store().codexCredentialBroker()->authFileURL(), CodexCredentialBroker::defaultAuthFile());
    EXPECT_FALSE(rig.store().signIns().codexLoginInProgress());
    EXPECT_FALSE(rig.store().signIns().claudeLoginInProgress());
}

} // namespace
} // namespace morvane
