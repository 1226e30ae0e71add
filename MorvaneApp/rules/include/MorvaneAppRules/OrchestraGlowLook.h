#pragma once

// The look of the orchestration effort's glow border and of its sparkles label, in each of the
// two phases between which they pulse. Free of Qt; the views interpolate between the phases.

namespace morvane::OrchestraGlowLook {

struct Glow {
    double level = 0.5;
    double startOpacity = 0; // the gradient's top-leading stop
    double endOpacity = 0;   // its bottom-trailing stop
    double lineWidth = 0;
    double innerShadowOpacity = 0;
    double innerShadowRadius = 0;
    double outerShadowOpacity = 0;
    double outerShadowRadius = 0;
    friend bool operator==(const Glow&, const Glow&) = default;
};

// Bright only while active, in the pulse's bright phase and with motion allowed.
constexpr bool isBright(bool active, bool pulsing, bool reduceMotion) {
    return active && pulsing && !reduceMotion;
}

Glow glow(bool bright, double peakBrightness);
// The look `progress` (0 dim, 1 bright) of the way through a pulse.
Glow interpolated(double progress, double peakBrightness);

inline constexpr double pulseSeconds = 2.6;
inline constexpr double fadeSeconds = 0.3;

struct Sparkle {
    double opacity = 0.6;
    double scale = 0.85;
    friend bool operator==(const Sparkle&, const Sparkle&) = default;
};
constexpr Sparkle sparkle(bool lit) {
    return lit ? Sparkle{.opacity = 1.0, .scale = 1.08} : Sparkle{.opacity = 0.6, .scale = 0.85};
}

} // namespace morvane::OrchestraGlowLook
