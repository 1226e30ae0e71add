/*
 * Checks the numbers behind a pulsing glow: its dim and bright ends, the condition for being
 * bright, the blend between the ends and the matching sparkle.
 */
#include <gtest/gtest.h>

#include "MorvaneAppRules/OrchestraGlowLook.h"

namespace morvane {
namespace {

using OrchestraGlowLook::Glow;

// Compares with a small tolerance because the values come from floating-point arithmetic; what
// names the row in a failure.
void expectLook(const Glow& got, const Glow& want, const char* what) {
    EXPECT_NEAR(got.level, want.level, 1e-9) << what;
    EXPECT_NEAR(got.startOpacity, want.startOpacity, 1e-9) << what;
    EXPECT_NEAR(got.endOpacity, want.endOpacity, 1e-9) << what;
    EXPECT_NEAR(got.lineWidth, want.lineWidth, 1e-9) << what;
    EXPECT_NEAR(got.innerShadowOpacity, want.innerShadowOpacity, 1e-9) << what;
    EXPECT_NEAR(got.innerShadowRadius, want.innerShadowRadius, 1e-9) << what;
    EXPECT_NEAR(got.outerShadowOpacity, want.outerShadowOpacity, 1e-9) << what;
    EXPECT_NEAR(got.outerShadowRadius, want.outerShadowRadius, 1e-9) << what;
}

TEST(OrchestraGlowLook, PhasesForEachPeakBrightness) {
    struct Case {
        const char* what;
        bool bright;
        double peak;
        Glow look;
    };
    // The dim end does not depend on the peak, so one value serves the three dim rows.
    const Glow dim{0.5, 0.825, 0.54, 1.4, 0.28, 5, 0.08, 6};
    // The peak scales level and opacities from the dim value towards the full one, while width and
    // radii go straight to their bright values. At peak 0.6 the level is 0.5 + 0.6 * 0.5 = 0.8 and
    // the inner shadow opacity 0.28 + 0.6 * 0.52 = 0.592, yet the width is 2.4 as at full peak.
    const Case cases[] = {
        {"full peak, bright", true, 1.0, {1.0, 1.0, 0.70, 2.4, 0.80, 14, 0.50, 26}},
        {"the detail view's peak, bright", true, 0.6, {0.8, 0.93, 0.636, 2.4, 0.592, 14, 0.332, 26}},
        {"no peak: only width and radii pulse", true, 0.0, {0.5, 0.825, 0.54, 2.4, 0.28, 14, 0.08, 26}},
        {"dim is the same at full peak", false, 1.0, dim},
        {"dim is the same at 0.6", false, 0.6, dim},
        {"dim is the same at 0", false, 0.0, dim},
    };
    for (const Case& c : cases)
        expectLook(OrchestraGlowLook::glow(c.bright, c.peak), c.look, c.what);
}

TEST(OrchestraGlowLook, BrightNeedsActivePulsingAndMotion) {
    EXPECT_TRUE(OrchestraGlowLook::isBright(true, true, false));
    EXPECT_FALSE(OrchestraGlowLook::isBright(true, true, true)) << "reduced motion stays dim";
    EXPECT_FALSE(OrchestraGlowLook::isBright(false, true, false));
    EXPECT_FALSE(OrchestraGlowLook::isBright(true, false, false));
}

TEST(OrchestraGlowLook, PulseInterpolatesBetweenItsEnds) {
    expectLook(OrchestraGlowLook::interpolated(0, 1.0), OrchestraGlowLook::glow(false, 1.0), "start is dim");
    expectLook(OrchestraGlowLook::interpolated(1, 1.0), OrchestraGlowLook::glow(true, 1.0), "end is bright");
    // Halfway between the widths 1.4 and 2.4.
    EXPECT_NEAR(OrchestraGlowLook::interpolated(0.5, 1.0).lineWidth, 1.9, 1e-9);
}

TEST(OrchestraGlowLook, SparkleBreathesBetweenSmallDimAndLargeBright) {
    EXPECT_EQ(OrchestraGlowLook::sparkle(false), (OrchestraGlowLook::Sparkle{0.6, 0.85}));
    EXPECT_EQ(OrchestraGlowLook::sparkle(true), (OrchestraGlowLook::Sparkle{1.0, 1.08}));
}

} // namespace
} // namespace morvane
