#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "MorvaneCore/GuestBases/MacVMGuestArtifacts.h"
#include "Support/TempDir.h"

using namespace morvane;
namespace artifacts = morvane::MacVMGuestArtifacts;
namespace fs = std::filesystem;

namespace {

constexpr fs::perms guestArtifactExecutable = fs::perms::owner_all;

struct GuestArtifactTrees {
    morvane::testing::TempDir dir{"morvane-guest-artifacts"};
    fs::path resources = dir.path / "Resources";
    fs::path tree = dir.path / "checkout";

    GuestArtifactTrees() {
        fs::create_directories(resources / "macvm");
        fs::create_directories(tree / "guest" / "macvm");
        fs::create_directories(tree / "build" / "macvm");
        dir.write("checkout/guest/macvm/provision-macos-guest.sh", "#!/bin/bash\n");
    }
};

} // namespace

TEST(MacVMGuestArtifacts, TheShippedResourcesComeFirst) {
    GuestArtifactTrees trees;
    fs::create_directories(trees.resources / "macvm" / "MorvaneVMAgent.app");
    trees.dir.write("Resources/macvm/tolm", "x", guestArtifactExecutable);
    trees.dir.write("Resources/macvm/provision-macos-guest.sh", "#!/bin/bash\n");
    fs::create_directories(trees.tree / "build" / "macvm" / "MorvaneVMAgent.app");
    trees.dir.write("checkout/build/macvm/tolm", "x", guestArtifactExecutable);

    EXPECT_EQ(artifacts::resolveVMAgentApp(trees.resources, trees.tree),
              trees.resources / "macvm/MorvaneVMAgent.app");
    EXPECT_EQ(artifacts::resolveTolmBinary(trees.resources, trees.tree), trees.resources / "macvm/tolm");
    EXPECT_EQ(artifacts::resolveProvisionScript(trees.resources, trees.tree),
              trees.resources / "macvm/provision-macos-guest.sh");
    // The launch agent counts only beside the agent bundle.
    EXPECT_FALSE(artifacts::resolveVMAgentPlist(trees.resources / "macvm/MorvaneVMAgent.app"));
    trees.dir.write("Resources/macvm/xyz.ferrowind.morvane.vmagent.plist", "<plist/>");
    EXPECT_EQ(artifacts::resolveVMAgentPlist(trees.resources / "macvm/MorvaneVMAgent.app"),
              trees.resources / "macvm/xyz.ferrowind.morvane.vmagent.plist");
}

TEST(MacVMGuestArtifacts, AnAgentShellWithoutItsExecuteBitIsPassedOver) {
    GuestArtifactTrees trees;
    trees.dir.write("Resources/macvm/tolm", "x");
    EXPECT_FALSE(artifacts::resolveTolmBinary(trees.resources, std::nullopt));
    trees.dir.write("checkout/build/macvm/tolm", "x", guestArtifactExecutable);
    EXPECT_EQ(artifacts::resolveTolmBinary(trees.resources, trees.tree), trees.tree / "build/macvm/tolm");
    EXPECT_EQ(artifacts::resolveProvisionScript(trees.resources, trees.tree),
              trees.tree / "guest/macvm/provision-macos-guest.sh");
    EXPECT_FALSE(artifacts::resolveProvisionScript(trees.resources, std::nullopt));
}

TEST(MacVMGuestArtifacts, AnUnbuiltTreeBuildsTheAgentOnceAndAShippedBuildNever) {
    GuestArtifactTrees trees;
    trees.dir.write("checkout/guest/macvm/build-vmagent-app.sh",
                    "echo run >> runs.txt\nmkdir -p build/macvm/MorvaneVMAgent.app\n");
    EXPECT_FALSE(artifacts::resolveVMAgentApp(trees.resources, std::nullopt));
    EXPECT_FALSE(fs::exists(trees.tree / "runs.txt"));

    EXPECT_EQ(artifacts::resolveVMAgentApp(trees.resources, trees.tree),
              trees.tree / "build/macvm/MorvaneVMAgent.app");
    EXPECT_EQ(artifacts::resolveVMAgentApp(trees.resources, trees.tree),
              trees.tree / "build/macvm/MorvaneVMAgent.app");
    EXPECT_EQ(trees.dir.read("checkout/runs.txt"), "run\n");
}

TEST(MacVMGuestArtifacts, ABuildScriptThatProducesNothingLeavesNoAgent) {
    GuestArtifactTrees trees;
    trees.dir.write("checkout/guest/macvm/build-vmagent-app.sh", "exit 3\n");
    EXPECT_FALSE(artifacts::resolveVMAgentApp(trees.resources, trees.tree));
}
