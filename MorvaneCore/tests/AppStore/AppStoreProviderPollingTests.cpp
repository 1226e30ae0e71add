// The store's event fold handing an agent's error to the dashboards' status polling, against
// loopback stand-ins of the vendors' feeds. The polling itself is tested in `Dashboards/`.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "AppStoreIngestionTestSupport.h"
#include "AppStoreTestSupport.h"
#include "Dashboards/VendorStandIn.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"

namespace morvane {
namespace {

using testing::activeOpenAI;
using testing::claudeFeed;
using testing::openaiFeed;
using testing::VendorStandIn;

// The event fold hands its refreshes to the store's own polling when no service is injected,
// as in the application.
TEST(ProviderPollingFold, AnAgentErrorRefreshesTheStoresOwnFeed) {
    VendorStandIn vendors;
    vendors.answer(openaiFeed, {200, activeOpenAI});
    testing::IngestionRig rig({.services = false});
    for (StatusProvider provider : allCases<StatusProvider>())
        rig.harness.settings.set(status_provider::settingsKey(provider),
                                 vendors.origin("/" + std::string(rawValue(provider))));
    const auto waitFor = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            rig.harness.context.restart();
            rig.harness.context.run_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    Session chat = testing::chatRecord("chat-1");
    chat.backend = BackendID::codex;
    rig.addChat(chat);
    rig.onMain([&] { rig.store().dashboards().startStatusPolling(); });
    // Every provider asked once before the error, so that what the error asks again is all that changes.
    ASSERT_TRUE(waitFor([&] { return vendors.count(openaiFeed) == 1 && vendors.count(claudeFeed) == 1; }));
    rig.ingest(chat.id,
               {testing::eventOf(chat.id, 1,
                                 kind::Error{AgentError{.recoverable = true, .message = "overloaded"}})});
    EXPECT_TRUE(waitFor([&] { return vendors.count(openaiFeed) == 2; }));
    EXPECT_EQ(vendors.count(claudeFeed), 1) << "only the failed agent's provider is asked again";
    rig.onMain([&] { rig.store().dashboards().statusPollTask()->cancel(); });
}

} // namespace
} // namespace morvane
