#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MacVMBaseBuilderRig.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"
#include "MorvaneCore/GuestBases/MacVMEngineBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMHostManager.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using testing::BaseBuilderRig;

// The builder wired as the application wires it: the engine takes it as its base images, the
// engine's context shows its state on the engine, and the manager hands the base work to it.
TEST(MacVMEngineBaseWorkContext, TheEngineFollowsTheBuildersWorkThroughTheManager) {
    BaseBuilderRig rig;
    MacVMBaseBuilder::Options builderOptions;
    builderOptions.passes = rig.passes;
    builderOptions.restoreImages = rig.source;
    const auto builder = MacVMBaseBuilder::make(rig.loop.executor(), builderOptions);

    MacVMHostEngine::Options engineOptions;
    engineOptions.storageRoot = rig.root;
    engineOptions.baseImages = builder;
    const auto engine = MacVMHostEngine::make(rig.loop.executor(), engineOptions);

    InMemorySettingsStore settings;
    MacVMEngineBaseWorkContext::Options contextOptions;
    contextOptions.engine = engine;
    contextOptions.executor = builder->strand();
    contextOptions.io = rig.loop.executor();
    contextOptions.storageRoot = rig.root;
    contextOptions.settings = &settings;
    contextOptions.keychain = std::make_shared<FileKeychain>(rig.dir.path / "keys");
    contextOptions.resourcesRoot = rig.dir.path / "resources";
    const auto context = MacVMEngineBaseWorkContext::make(contextOptions);
    builder->attach(context, context);

    const auto manager = MacVMHostManager::make(rig.loop.executor(), engine);
    manager->setBaseWork(builder);

    rig.linuxBuild.holdNext(1);
    auto build = rig.spawn(manager->buildLinuxBaseImage());
    ASSERT_TRUE(rig.linuxBuild.reached(1));
    EXPECT_TRUE(testing::eventually([&] { return rig.run(engine->holdsBackgroundActivity()); },
                                    std::chrono::seconds(30)))
        << "the engine holds its activity while a base is built";
    EXPECT_EQ(rig.run(manager->baseBuildGuest()), GuestOS::linux);

    EXPECT_EQ(rig.run(manager->forceCancelBaseWork()),
              "Force-released an in-flight base build/provision pass.");
    EXPECT_TRUE(testing::eventually([&] { return !rig.run(engine->holdsBackgroundActivity()); },
                                    std::chrono::seconds(30)));
    // The engine's recipe check is the builder's: no base here, where folders would say prebuilt.
    EXPECT_EQ(rig.run(engine->reprovisionStaleBaseIfNeeded(MacVMBase::linuxGuest)).outcome,
              BaseRecipeCheck::Outcome::noBase);
    rig.linuxBuild.release(0);
    build.get();
    EXPECT_FALSE(rig.run(manager->baseBuildGuest()));

    // A manager without a builder keeps its neutral answers.
    const auto bare = MacVMHostManager::make(rig.loop.executor(), engine);
    EXPECT_EQ(rig.run(bare->forceCancelBaseWork()), "No base image work is running.");
}

} // namespace
} // namespace morvane
