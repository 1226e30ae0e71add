/*
 * Checks what a build strip says for its channel and where it sits in the window. The text tests
 * build a BuildBanner straight from a BuildInfo and read its labels and tooltip. The window test
 * takes the banner out of a real RootView fed by a ShellTestRig, then puts a release banner into a
 * plain layout of its own, because the running build need not be a release.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/BuildBanner.h"
#include "RootView/RootView.h"

namespace morvane::build_banner_tests {
namespace {

// Commit and build number are fixed, so tooltips made from this differ by the version alone;
// nullopt stands for a build without one.
BuildInfo canaryOf(std::optional<std::string> version) {
    return BuildInfo::make(BuildChannel::canary, "0a1b2c3d", std::move(version), std::string("57"));
}

class BuildBannerTest : public testing::CardTest {};

TEST_F(BuildBannerTest, EachChannelButReleaseDrawsItsStrip) {
    struct Case {
        const char* name;
        BuildChannel channel;
        const char* title;
    };
    const std::vector<Case> cases = {
        {"local", BuildChannel::local, "Local Development Build"},
        {"canary", BuildChannel::canary, "Canary Build"},
        {"beta", BuildChannel::beta, "Public Beta"},
        {"release-candidate", BuildChannel::releaseCandidate, "Release Candidate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BuildInfo info = BuildInfo::make(c.channel, "0a1b2c3d+", std::string("1.4"), std::string("57"));
        BuildBanner banner(info);
        EXPECT_EQ(banner.titleLabel()->text().toStdString(), c.title);
        EXPECT_EQ(banner.labelLabel()->text(), QStringLiteral("0a1b2c3d+"));
        EXPECT_EQ(banner.tagLabel()->text(), QStringLiteral("EXPERIMENTAL"));
        // The helper gets a factory, so the pictures show freshly built banners and not the one
        // asserted on above.
        testing::saveCardPictures(
            std::string("BuildBanner/") + c.name, [&] { return std::make_unique<BuildBanner>(info); }, 720);
    }
}

TEST_F(BuildBannerTest, TheTooltipTellsVersionAndCommitButNotTheBuildNumber) {
    BuildBanner withVersion(canaryOf(std::string("1.4")));
    EXPECT_EQ(withVersion.toolTip(),
              QStringLiteral("Canary Build \u2014 1.4 commit 0a1b2c3d. Not a release build."));
    BuildBanner withoutVersion(canaryOf(std::nullopt));
    EXPECT_EQ(withoutVersion.toolTip(),
              QStringLiteral("Canary Build \u2014 commit 0a1b2c3d. Not a release build."));
    // "57" occurs in neither the version "1.4" nor the commit, so finding it in a label could only
    // mean the build number.
    for (QLabel* label : withVersion.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("57"))) << "the build number is not shown";
}

// Stacked over the detail column, with nothing between them; a release takes no room.
TEST_F(BuildBannerTest, TheWindowStacksTheRunningBuildsStripOverTheDetailContent) {
    testing::ShellTestRig rig;
    rig.build();
    rig.load();
    ObservedSettingsStore observed{rig.settings};
    UserDefaults defaults(observed);
    {
        // The inner scope destroys the window before rig.tearDown() runs and before the defaults
        // and settings it was built on.
        RootView root(rig.sharedStore(), defaults, nullptr, nullptr, nullptr);
        root.resize(960, 600);
        root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
        auto* banner = root.findChild<BuildBanner*>();
        ASSERT_NE(banner, nullptr);
        // The window describes whichever build runs the tests, so the expectation is taken from
        // BuildInfo::current(): hidden for a release, visible for the rest.
        EXPECT_EQ(banner->info(), BuildInfo::current());
        EXPECT_EQ(banner->isVisible(), BuildInfo::current().channel != BuildChannel::release);
        auto* column = qobject_cast<QVBoxLayout*>(banner->parentWidget()->layout());
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->indexOf(banner), 0);
        EXPECT_EQ(column->spacing(), 0);
    }
    BuildBanner release(BuildInfo::make(BuildChannel::release, "0a1b2c3d", std::nullopt, std::nullopt));
    QWidget host;
    auto* stack = new QVBoxLayout(&host);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    release.setParent(&host);
    stack->addWidget(&release);
    auto* content = new QLabel(QStringLiteral("detail"), &host);
    stack->addWidget(content);
    host.resize(400, 200);
    host.show();
    QApplication::processEvents();
    EXPECT_FALSE(release.isVisible());
    EXPECT_EQ(content->y(), 0) << "a release build's strip takes no room";
    // The banner lives on the stack and was declared before its host, so the host is destroyed
    // first and would delete it as a child. Taking it out of the layout and clearing the parent
    // leaves it to its own scope.
    stack->removeWidget(&release);
    release.setParent(nullptr);
    rig.tearDown();
}

} // namespace
} // namespace morvane::build_banner_tests
