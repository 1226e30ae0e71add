// The host description built alone over the state and the one domain it declares, remote access:
// the setting it shares with paired devices is stored and told to them through the state's event.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../DomainTestState.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/SyncedSettings.h"

namespace morvane {
namespace {

TEST(HostDescriptionAlone, StoresTheSharedSettingAndRaisesItsBroadcast) {
    boost::asio::io_context context;
    InMemorySettingsStore settings;
    std::shared_ptr<testing::DomainTestState> state = testing::DomainTestState::create(context, settings);
    // The description takes both the state and remote access by reference, so they are declared
    // before it and outlive it.
    RemoteAccess remoteAccess(*state, RemoteAccess::Hooks{});
    HostDescription description(*state, remoteAccess, HostDescription::StoreServes{});
    std::vector<HostBroadcast> told;
    state->events().broadcast.subscribe([&](HostBroadcast value) { told.push_back(std::move(value)); });

    // Takes both values in turn, so a default that happens to match one of them cannot pass for a
    // stored setting.
    for (bool viaCloud : {true, false}) {
        SCOPED_TRACE(viaCloud);
        // Emptied each round, so the comparison below demands exactly one broadcast per update.
        told.clear();
        bool done = false;
        boost::asio::co_spawn(context, description.updateSyncedSettings(SyncedSettings{viaCloud}),
                              [&](std::exception_ptr error) {
                                  EXPECT_FALSE(error);
                                  done = true;
                              });
        // A context whose `run` has returned for lack of work stays stopped, and the second
        // round's coroutine would not run without this.
        context.restart();
        context.run();
        // Shows that the update ran to its end and is not still suspended when its effects are
        // checked.
        ASSERT_TRUE(done);
        EXPECT_EQ(told, std::vector<HostBroadcast>{HostBroadcast::settings(SyncedSettings{viaCloud})});
        EXPECT_EQ(settings.boolValue(SyncedSettings::resolveApprovalsViaCloudKey), viaCloud);
        EXPECT_EQ(description.syncedSettings().resolveApprovalsViaCloud, viaCloud);
    }
}

} // namespace
} // namespace morvane
