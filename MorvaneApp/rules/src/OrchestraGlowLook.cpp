/*
 * Computes the opacities, line width and shadow sizes of a glow in a dim and a bright state, and
 * blends linearly between the two.
 */
#include "MorvaneAppRules/OrchestraGlowLook.h"

namespace morvane::OrchestraGlowLook {

namespace {

double between(double from, double to, double progress) {
    return from + (to - from) * progress;
}

} // namespace

Glow glow(bool bright, double peakBrightness) {
    // The level drives both gradient opacities. Bright with a peak of 0.6 gives 0.5 + 0.3 = 0.8,
    // hence a start opacity of 0.93 and an end opacity of 0.636; dim stays at 0.5 whatever the
    // peak.
    const double x = bright ? 0.5 + 0.5 * peakBrightness : 0.5;
    return Glow{.level = x,
                .startOpacity = 0.65 + 0.35 * x,
                .endOpacity = 0.38 + 0.32 * x,
                .lineWidth = bright ? 2.4 : 1.4,
                .innerShadowOpacity = bright ? 0.28 + 0.52 * peakBrightness : 0.28,
                .innerShadowRadius = bright ? 14.0 : 5.0,
                .outerShadowOpacity = bright ? 0.08 + 0.42 * peakBrightness : 0.08,
                .outerShadowRadius = bright ? 26.0 : 6.0};
}

Glow interpolated(double progress, double peakBrightness) {
    // Progress 0 gives the dim look and 1 the lit one, so 0.5 gives a line width of 1.9. Progress
    // is not clamped: values outside 0 to 1 extrapolate.
    const Glow dim = glow(false, peakBrightness);
    const Glow lit = glow(true, peakBrightness);
    return Glow{.level = between(dim.level, lit.level, progress),
                .startOpacity = between(dim.startOpacity, lit.startOpacity, progress),
                .endOpacity = between(dim.endOpacity, lit.endOpacity, progress),
                .lineWidth = between(dim.lineWidth, lit.lineWidth, progress),
                .innerShadowOpacity = between(dim.innerShadowOpacity, lit.innerShadowOpacity, progress),
                .innerShadowRadius = between(dim.innerShadowRadius, lit.innerShadowRadius, progress),
                .outerShadowOpacity = between(dim.outerShadowOpacity, lit.outerShadowOpacity, progress),
                .outerShadowRadius = between(dim.outerShadowRadius, lit.outerShadowRadius, progress)};
}

} // namespace morvane::OrchestraGlowLook
