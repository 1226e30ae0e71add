/*
 * Describes the running build and the banner that marks it. BuildInfo::current reads the build
 * stamp once and passes it through buildChannelNamed and make; the banner rules turn the resulting
 * channel into a style and a tooltip.
 */
#include "MorvaneAppRules/BuildInfo.h"

#include "MorvaneCore/Credentials/BuildStamp.h"

namespace morvane {

BuildChannel buildChannelNamed(std::string_view name) {
    if (name == "release") return BuildChannel::release;
    if (name == "canary") return BuildChannel::canary;
    if (name == "beta") return BuildChannel::beta;
    if (name == "rc" || name == "releaseCandidate") return BuildChannel::releaseCandidate;
    // Any other name, including an empty one or one in different letter case, counts as local and
    // so gets the local banner.
    return BuildChannel::local;
}

BuildInfo BuildInfo::make(BuildChannel channel, std::string_view revisionStamp,
                          std::optional<std::string> version, std::optional<std::string> buildNumber) {
    BuildInfo info;
    info.channel = channel;
    // A real revision wins as the label. With the stamp "unknown", build number "412" gives "412",
    // and no build number gives "local".
    if (revisionStamp != "unknown")
        info.buildLabel = std::string(revisionStamp);
    else
        info.buildLabel = buildNumber ? *buildNumber : std::string("local");
    info.version = std::move(version);
    // Moved only now, since the label above may still copy from it.
    info.buildNumber = std::move(buildNumber);
    return info;
}

const BuildInfo& BuildInfo::current() {
    // Initialised on the first call and shared afterwards, so the returned reference stays valid
    // and later calls do no work.
    static const BuildInfo info = [] {
        const auto present = [](std::string_view value) {
            return value.empty() ? std::nullopt : std::optional<std::string>(value);
        };
        return make(buildChannelNamed(BuildStamp::channel()), BuildStamp::sourceRevision(),
                    present(BuildStamp::appVersion()), present(BuildStamp::buildNumber()));
    }();
    return info;
}

namespace BuildBannerRules {

// With version 1.4 and build abc1 a canary reads "Canary Build — 1.4 commit abc1. Not a release
// build."; without a version the text goes straight to "commit".
std::string Style::tooltip(const std::optional<std::string>& version, std::string_view build) const {
    std::string text(title);
    text += " \u2014 ";
    if (version) text += *version + " ";
    text += "commit ";
    text += build;
    text += ". Not a release build.";
    return text;
}

std::optional<Style> style(BuildChannel channel) {
    switch (channel) {
    case BuildChannel::local:
        return Style{{0.78, 0.18, 0.18}, "Local Development Build", "hammer.fill", 17};
    case BuildChannel::canary:
        return Style{{1.00, 0.87, 0.00}, "Canary Build", "bell.and.waves.left.and.right.fill", 13};
    case BuildChannel::beta:
        return Style{{0.13, 0.40, 0.86}, "Public Beta", "person.3.fill", 17};
    case BuildChannel::releaseCandidate:
        return Style{{0.83, 0.65, 0.12}, "Release Candidate", "checkmark.seal.fill", 17};
    case BuildChannel::release:
        // A release build has no banner style, which is why the tooltip can end as it does.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace BuildBannerRules

} // namespace morvane
