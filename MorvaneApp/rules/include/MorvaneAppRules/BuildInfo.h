#pragma once

// Which build of the application runs, and what the strip over the detail column says about
// it, decided without Qt. Every build but a release names its channel and revision there, so
// that nobody takes a development, canary, beta or release-candidate build for a release.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

enum class BuildChannel { local, canary, beta, releaseCandidate, release };

// The channel a build configured as `name` belongs to. The names are the ones the install
// heartbeat reports; one this list does not know is not a release, and shows as a local build.
BuildChannel buildChannelNamed(std::string_view name);

struct BuildInfo {
    BuildChannel channel = BuildChannel::release;
    std::string buildLabel;
    std::optional<std::string> version;
    std::optional<std::string> buildNumber;

    bool operator==(const BuildInfo&) const = default;

    // The running build, made once from the constants the build recorded.
    static const BuildInfo& current();
    // From a channel, the revision stamp ("unknown" when none was recorded) and the build's
    // version and number when it has them.
    static BuildInfo make(BuildChannel channel, std::string_view revisionStamp,
                          std::optional<std::string> version, std::optional<std::string> buildNumber);
};

namespace BuildBannerRules {

inline constexpr std::string_view experimentalTag = "EXPERIMENTAL";

// sRGB, opaque.
struct Colour {
    double red = 0, green = 0, blue = 0;
    bool operator==(const Colour&) const = default;
};

struct Style {
    Colour colour;
    std::string_view title;
    std::string_view symbol;
    int symbolSize = 17;

    // "<title> — [<version> ]commit <build>. Not a release build."
    std::string tooltip(const std::optional<std::string>& version, std::string_view build) const;
};

// Nothing for a release: it shows no banner.
std::optional<Style> style(BuildChannel channel);

} // namespace BuildBannerRules

} // namespace morvane
