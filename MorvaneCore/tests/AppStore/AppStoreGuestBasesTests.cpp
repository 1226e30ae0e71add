// The guest base images as the settings window's service reaches them: through the store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppStoreTestSupport.h"
#include "Guests/BaseWorkGuests.h"
#include "MorvaneCore/AppStore/AppStoreMacVMBaseService.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

// The settings window's service answers what the store answers.
TEST(AppStoreGuestBases, TheSettingsServiceIsTheStore) {
    // Declared before the harness so that the folder is destroyed after it, once the store no
    // longer uses the sessions path inside.
    testing::TempDir dir{"morvane-guest-bases"};
    testing::AppStoreHarness harness;
    const auto guests = std::make_shared<testing::BaseWorkGuests>(harness.context);
    harness.rebuild(testing::rigArguments(nullptr, nullptr, dir.path / "sessions", nullptr, guests,
                                          [] { return Date::fromReferenceSeconds(1000); }));
    // Made after the rebuild, because it is handed the store the harness holds at this moment.
    AppStoreMacVMBaseService service(harness.store);
    guests->guests = {{"morvane-lin-aaaa-canary", testing::BaseGuestAnswer::installs}};
    const std::vector<MacVMEntry> running = harness.result(service.runningMacVMs());
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].name, "morvane-lin-aaaa-canary");
    // An empty directory is enough to serve as the bundled app here; only its path goes into the
    // settings.
    const std::filesystem::path app = dir.path / "Tool0.app";
    std::filesystem::create_directories(app);
    MacVMSettings::setBundledAppPaths(harness.settings, {app.string()});
    // The counts in the text come from the setup: one bundled path and one guest that answers
    // `installs` give 1 app and 1 running VM.
    EXPECT_EQ(harness.result(service.pushIncludedAppsToRunningMacVMs()), "Copied 1 app into 1 running VM.");
}

} // namespace
} // namespace morvane
