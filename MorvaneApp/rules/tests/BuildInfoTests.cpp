/*
 * Checks how a build describes itself and what banner it carries. BuildInfo::make picks a label
 * from the stamps, buildChannelNamed turns a configured name into a channel, and
 * BuildInfo::current does this for the running program. The channel then selects a banner style,
 * whose tooltip combines title, version and commit label.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildInfo.h"
#include "MorvaneCore/Credentials/BuildStamp.h"

namespace morvane::build_info_tests {
namespace {

using BuildBannerRules::style;

TEST(BuildInfo, TheLabelIsTheRevisionElseTheBuildNumberElseLocal) {
    struct Case {
        // The text "unknown" is what marks a missing revision; only then is the build number
        // considered, and "local" after that. A trailing "+" is part of the revision and stays in
        // the label.
        const char* stamp;
        std::optional<std::string> buildNumber;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"0a1b2c3d", std::string("57"), "0a1b2c3d"},
        {"0a1b2c3d+", std::nullopt, "0a1b2c3d+"},
        {"unknown", std::string("57"), "57"},
        {"unknown", std::nullopt, "local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        const BuildInfo info = BuildInfo::make(BuildChannel::canary, c.stamp, std::nullopt, c.buildNumber);
        EXPECT_EQ(info.buildLabel, c.label);
        // The build number is kept as given even when the revision has won the label.
        EXPECT_EQ(info.buildNumber, c.buildNumber);
    }
}

TEST(BuildInfo, ChannelsByTheNamesTheBuildIsConfiguredWith) {
    // Names are matched exactly, so "Release" with a capital does not count as a release further
    // down.
    EXPECT_EQ(buildChannelNamed("release"), BuildChannel::release);
    EXPECT_EQ(buildChannelNamed("canary"), BuildChannel::canary);
    EXPECT_EQ(buildChannelNamed("beta"), BuildChannel::beta);
    EXPECT_EQ(buildChannelNamed("rc"), BuildChannel::releaseCandidate);
    EXPECT_EQ(buildChannelNamed("dev"), BuildChannel::local);
    // Not known is not a release: it keeps its banner.
    EXPECT_EQ(buildChannelNamed("Release"), BuildChannel::local);
    EXPECT_EQ(buildChannelNamed(""), BuildChannel::local);
}

TEST(BuildInfo, TheRunningBuildIsTheOneTheStampsDescribe) {
    const BuildInfo& info = BuildInfo::current();
    // Comparing addresses shows that both calls return the same object, not just equal ones.
    EXPECT_EQ(&info, &BuildInfo::current()) << "made once";
    EXPECT_EQ(info.channel, buildChannelNamed(BuildStamp::channel()));
    // With an unknown revision the label depends on the build number, so there is nothing fixed to
    // compare it with here.
    if (BuildStamp::sourceRevision() != "unknown") EXPECT_EQ(info.buildLabel, BuildStamp::sourceRevision());
    // An empty version stamp becomes no version, which keeps a stray gap out of the tooltip.
    EXPECT_EQ(info.version.has_value(), !BuildStamp::appVersion().empty());
}

TEST(BuildBannerRules, EveryChannelButReleaseHasItsStyle) {
    EXPECT_FALSE(style(BuildChannel::release));
    // A fatal check, because the following lines dereference the optional style.
    ASSERT_TRUE(style(BuildChannel::canary));
    EXPECT_EQ(style(BuildChannel::canary)->title, "Canary Build");
    EXPECT_EQ(style(BuildChannel::canary)->symbolSize, 13);
    EXPECT_EQ(style(BuildChannel::local)->title, "Local Development Build");
    EXPECT_EQ(style(BuildChannel::beta)->title, "Public Beta");
    EXPECT_EQ(style(BuildChannel::releaseCandidate)->title, "Release Candidate");
    for (const BuildChannel c : {BuildChannel::local, BuildChannel::beta, BuildChannel::releaseCandidate})
        EXPECT_EQ(style(c)->symbolSize, 17);
    EXPECT_EQ(style(BuildChannel::local)->colour, (BuildBannerRules::Colour{0.78, 0.18, 0.18}));
}

TEST(BuildBannerRules, TheTooltipJoinsTitleVersionAndCommit) {
    const BuildBannerRules::Style canary = *style(BuildChannel::canary);
    EXPECT_EQ(canary.tooltip(std::string("1.4"), "0a1b2c3d"),
              "Canary Build \u2014 1.4 commit 0a1b2c3d. Not a release build.");
    // Without a version, both the version and the space after it disappear.
    EXPECT_EQ(canary.tooltip(std::nullopt, "0a1b2c3d"),
              "Canary Build \u2014 commit 0a1b2c3d. Not a release build.");
    // An empty version entry is still a version: the space after it stays.
    EXPECT_EQ(canary.tooltip(std::string(), "57"), "Canary Build \u2014  commit 57. Not a release build.");
}

} // namespace
} // namespace morvane::build_info_tests
