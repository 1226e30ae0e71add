/*
 * Pins down ContainerSpec as a value: what its constructor stores or adjusts, how the copies made
 * by renaming and merging variables differ from their source, and what equality takes into
 * account. The tests build their specs through one helper whose defaults describe a complete
 * container, and override just the arguments they care about. Several expectations repeat those
 * defaults literally, so the helper and the tests have to change together.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Backends/ContainerSpec.h"

namespace morvane {
namespace {

// Parameters are ordered by how often tests vary them, not as in the constructor. An explicit `{}`
// for mounts or env means an empty collection and does not bring back the default shown here.
ContainerSpec makeContainerSpec(int cpus = 2, int memoryGiB = 8,
                                std::vector<ContainerSpec::Mount> mounts = {{"/home/u/repo", "/work", false},
                                                                            {"/home/u/.claude",
                                                                             "/morvane/host-claude", true}},
                                ContainerSpec::Environment env = {{"HOME", "/home/u/agent-home"},
                                                                  {"PATH", "/usr/bin:/bin"},
                                                                  {"LANG", "C.UTF-8"}},
                                std::optional<std::string> controlSocket = "/run/user/1000/morvane/c.sock") {
    return ContainerSpec("morvane-abcd1234", "morvane/linux-base:1", std::move(mounts), "/home/u/repo",
                         std::move(env), 300, "/morvane/host-claude", "/home/u/agent-home", true, cpus,
                         memoryGiB, 1000, 1000, std::move(controlSocket), std::nullopt);
}

// Values below one become one and the rest pass through: (0, -4) gives (1, 1), while (16, 64)
// stays as it is.
TEST(ContainerSpecTest, ConstructorRaisesCpusAndMemoryToAtLeastOne) {
    struct Row {
        int cpus, memoryGiB, expectedCpus, expectedMemory;
    };
    for (const Row& row :
         {Row{0, -4, 1, 1}, Row{2, 8, 2, 8}, Row{1, 1, 1, 1}, Row{-1, 0, 1, 1}, Row{16, 64, 16, 64}}) {
        ContainerSpec spec = makeContainerSpec(row.cpus, row.memoryGiB);
        EXPECT_EQ(spec.cpus(), row.expectedCpus) << row.cpus;
        EXPECT_EQ(spec.memoryGiB(), row.expectedMemory) << row.memoryGiB;
    }
}

TEST(ContainerSpecTest, ConstructorKeepsEveryField) {
    ContainerSpec spec = makeContainerSpec();
    EXPECT_EQ(spec.name(), "morvane-abcd1234");
    EXPECT_EQ(spec.image(), "morvane/linux-base:1");
    // Fatal on mismatch, because the next line indexes element 1 and must not run on a shorter
    // list.
    ASSERT_EQ(spec.mounts().size(), 2u);
    EXPECT_EQ(spec.mounts()[1], (ContainerSpec::Mount{"/home/u/.claude", "/morvane/host-claude", true}));
    EXPECT_EQ(spec.workdir(), "/home/u/repo");
    EXPECT_EQ(spec.env().at("HOME"), "/home/u/agent-home");
    EXPECT_EQ(spec.idleTimeout(), 300);
    EXPECT_EQ(spec.claudeHomeStaging(), "/morvane/host-claude");
    EXPECT_EQ(spec.claudeHomeWritable(), "/home/u/agent-home");
    EXPECT_TRUE(spec.installGitInterceptor());
    EXPECT_EQ(spec.runAsUID(), 1000);
    EXPECT_EQ(spec.runAsGID(), 1000);
    EXPECT_EQ(spec.controlSocketHostPath(), "/run/user/1000/morvane/c.sock");
    EXPECT_EQ(spec.proxySocketHostPath(), std::nullopt);
}

// These are static members, the same for every spec, unlike the host socket paths, which are given
// per spec.
TEST(ContainerSpecTest, GuestEndsAndBridgePorts) {
    EXPECT_EQ(ContainerSpec::controlSocketGuestPath, "/run/morvane/control.sock");
    EXPECT_EQ(ContainerSpec::proxySocketGuestPath, "/run/morvane/proxy.sock");
    EXPECT_EQ(ContainerSpec::controlBridgePort, 9099);
    EXPECT_EQ(ContainerSpec::proxyBridgePort, 9098);
}

TEST(ContainerSpecTest, MergingAnEmptyEnvironmentChangesNothing) {
    ContainerSpec spec = makeContainerSpec();
    EXPECT_EQ(spec.mergingEnvironment({}), spec);
}

TEST(ContainerSpecTest, MergedVariablesWinAndOthersStay) {
    ContainerSpec spec = makeContainerSpec();
    ContainerSpec merged = spec.mergingEnvironment({{"PATH", "/opt/bin"}, {"EXTRA", "1"}});
    // PATH exists on both sides and takes the merged value, EXTRA is added, and HOME and LANG are
    // carried over.
    EXPECT_EQ(
        merged.env(),
        (ContainerSpec::Environment{
            {"HOME", "/home/u/agent-home"}, {"PATH", "/opt/bin"}, {"LANG", "C.UTF-8"}, {"EXTRA", "1"}}));
    // Merging returns a new spec and leaves the source alone, so the old PATH is still there.
    EXPECT_EQ(spec.env().at("PATH"), "/usr/bin:/bin");
    // Putting the old PATH back leaves EXTRA as the one difference from the source, so both routes
    // must end in equal specs.
    EXPECT_EQ(merged.mergingEnvironment({{"PATH", "/usr/bin:/bin"}}),
              spec.mergingEnvironment({{"EXTRA", "1"}}));
}

TEST(ContainerSpecTest, RenamedChangesTheNameOnly) {
    ContainerSpec spec = makeContainerSpec();
    ContainerSpec other = spec.renamed("morvane-other");
    EXPECT_EQ(other.name(), "morvane-other");
    EXPECT_NE(other, spec);
    // Renaming back must restore equality, which shows that no other compared field was altered on
    // the way.
    EXPECT_EQ(other.renamed(spec.name()), spec);
}

TEST(ContainerSpecTest, MountOrderMattersButEnvironmentInsertionOrderDoesNot) {
    ContainerSpec::Mount a{"/a", "/in/a", false}, b{"/b", "/in/b", true};
    // The same two mounts in swapped order make unequal specs, so code that builds the list has to
    // keep a stable order if it compares specs.
    EXPECT_NE(makeContainerSpec(2, 8, {a, b}), makeContainerSpec(2, 8, {b, a}));

    ContainerSpec::Environment forward, backward;
    forward.emplace("A", "1");
    forward.emplace("B", "2");
    backward.emplace("B", "2");
    backward.emplace("A", "1");
    EXPECT_EQ(makeContainerSpec(2, 8, {a}, forward), makeContainerSpec(2, 8, {a}, backward));
}

TEST(ContainerSpecTest, MountsDifferInAnyField) {
    ContainerSpec::Mount base{"/a", "/in/a", false};
    // Each variant changes exactly one field of the base: first the host path, then the guest
    // path, then the flag.
    for (const ContainerSpec::Mount& other :
         {ContainerSpec::Mount{"/b", "/in/a", false}, ContainerSpec::Mount{"/a", "/in/b", false},
          ContainerSpec::Mount{"/a", "/in/a", true}})
        EXPECT_NE(base, other);
    // Guards the loop above, which would also pass if every two mounts compared as different.
    EXPECT_EQ(base, (ContainerSpec::Mount{"/a", "/in/a", false}));
}

TEST(ContainerSpecTest, WithoutControlSocketIsAValue) {
    ContainerSpec spec = makeContainerSpec(2, 8, {}, {}, std::nullopt);
    EXPECT_FALSE(spec.controlSocketHostPath().has_value());
    // Both specs have empty mounts and environment, so the control socket alone makes them
    // unequal: absent here, the helper's default path there.
    EXPECT_NE(spec, makeContainerSpec(2, 8, {}, {}));
    // The copy must keep the socket absent too.
    EXPECT_EQ(spec.renamed("x").controlSocketHostPath(), std::nullopt);
}

} // namespace
} // namespace morvane
