/*
 * Checks plain value types of the guest-VM layer without starting a machine. Each test feeds a
 * library function edge values and compares the result with literals: sizes below the allowed
 * minimum, empty folder names, a quote in a path, a NaN load, a raw string in the wrong case. The
 * tests share no state and can run in any order; only the spec test uses the helper that builds a
 * spec.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "MorvaneCore/Guests/MacVMBaseService.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMResourceSample.h"
#include "MorvaneCore/Guests/MacVMSpec.h"

namespace {

using morvane::GuestOS;
using morvane::MacVMSpec;

// Goes through make, where 0 CPUs and -3 GiB become 1 and 1. The other arguments are fixed, so two
// specs from here can differ only in their sizes.
MacVMSpec vmModelSpec(int cpus, int memoryGiB) {
    return MacVMSpec::make("morvane-lin-abc-canary", GuestOS::linux, cpus, memoryGiB,
                           {{"/work/tree", "workspace", false, true, std::nullopt}},
                           std::string("/work/tree"), {{"A", "1"}}, 900, "admin", true);
}

TEST(MacVMRuntimeModel, SpecHoldsAtLeastOneCPUAndGiBAndRenamesOnlyTheName) {
    const MacVMSpec clamped = vmModelSpec(0, -3);
    EXPECT_EQ(clamped.cpus, 1);
    EXPECT_EQ(clamped.memoryGiB, 1);
    const MacVMSpec kept = vmModelSpec(2, 8);
    EXPECT_EQ(kept.cpus, 2);
    EXPECT_EQ(kept.memoryGiB, 8);

    const MacVMSpec other = kept.renamed("base-provision");
    EXPECT_EQ(other.name, "base-provision");
    EXPECT_NE(other, kept);
    // Restoring the old name and comparing whole specs shows that renaming changed nothing else
    // that equality looks at.
    MacVMSpec back = other;
    back.name = kept.name;
    EXPECT_EQ(back, kept);

    // Assigning the field bypasses make, so cpus stays -1 until renamed builds the new spec.
    MacVMSpec small = kept;
    small.cpus = -1;
    EXPECT_EQ(small.renamed("x").cpus, 1) << "renaming goes through the same bounds";
}

TEST(MacVMRuntimeModel, WorkdirPrefixTriesEachCandidateThenGoesOn) {
    struct Case {
        std::vector<std::string> candidates;
        std::string prefix;
    };
    // Empty candidates are skipped, and with none left the prefix is empty rather than a bare
    // "true". The closing "|| true" lets the command after it run when no folder can be entered. A
    // quote in a path closes the quoted string, adds an escaped quote and opens it again.
    const std::vector<Case> cases{
        {{}, ""},
        {{"", ""}, ""},
        {{"/a", "", "/b"}, "cd '/a' 2>/dev/null || cd '/b' 2>/dev/null || true; "},
        {{"/it's"}, "cd '/it'\\''s' 2>/dev/null || true; "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MacVMSpec::workdirPrefix(c.candidates), c.prefix);
}

TEST(MacVMRuntimeModel, ErrorSentences) {
    EXPECT_STREQ(
        morvane::MacVMError::concurrencyLimit(2).what(),
        "The maximum number of VMs (2) is already running. Stop one or wait for a running VM to free up "
        "before starting another.");
    EXPECT_STREQ(morvane::MacVMError(morvane::MacVMError::Kind::notRunning, "g1").what(),
                 "VM \"g1\" isn't running.");
    EXPECT_STREQ(morvane::MacVMError(morvane::MacVMError::Kind::kernelMissing, "no initrd").what(),
                 "No Linux boot artifacts available: no initrd");
}

TEST(MacVMRuntimeModel, ResourceSampleBoundsItsPercentages) {
    constexpr std::uint64_t gib = 1ull << 30;
    struct Case {
        double cpu;
        std::uint64_t used, total;
        double cpuPercent, memoryPercent;
    };
    // A total of 0 gives 0 percent instead of a division by zero, 6 of 4 GiB stops at 100, and a
    // NaN load counts as 0.
    const std::vector<Case> cases{
        {250, 0, 0, 100, 0},
        {-5, 6 * gib, 4 * gib, 0, 100},
        {std::numeric_limits<double>::quiet_NaN(), 1 * gib, 4 * gib, 0, 25},
        {42.5, 2 * gib, 8 * gib, 42.5, 25},
    };
    for (const Case& c : cases) {
        const auto sample = morvane::MacVMResourceSample::make(c.cpu, c.used, c.total);
        EXPECT_EQ(sample.cpuPercent, c.cpuPercent) << c.cpu;
        EXPECT_EQ(sample.memoryPercent(), c.memoryPercent) << c.used << "/" << c.total;
        // Only the percentage is bounded: with 6 GiB used of 4, the byte count still says 6 GiB.
        EXPECT_EQ(sample.memoryUsedBytes, c.used);
    }
}

TEST(MacVMRuntimeModel, RawValuesMatchExactly) {
    using Phase = morvane::MacVMBaseProgress::Phase;
    EXPECT_EQ(morvane::enumFromRaw<Phase>("installing"), Phase::installing);
    EXPECT_EQ(morvane::enumFromRaw<Phase>("Installing"), std::nullopt);
    EXPECT_EQ(morvane::rawValue(Phase::downloadingRestoreImage), "downloadingRestoreImage");
    for (const Phase phase : morvane::MacVMBaseProgress::phases)
        EXPECT_EQ(morvane::enumFromRaw<Phase>(morvane::rawValue(phase)), phase);
    EXPECT_EQ(morvane::enumFromRaw<GuestOS>("linux"), GuestOS::linux);
    EXPECT_EQ(morvane::enumFromRaw<GuestOS>("Linux"), std::nullopt);
    EXPECT_EQ(morvane::MacVMBaseProgress::label(Phase::firstBootSetup, GuestOS::macOS),
              morvane::MacVMBaseProgress::label(Phase::firstBootSetup, GuestOS::linux));
    EXPECT_NE(morvane::MacVMBaseProgress::label(Phase::ready, GuestOS::macOS),
              morvane::MacVMBaseProgress::label(Phase::ready, GuestOS::linux));
}

} // namespace
