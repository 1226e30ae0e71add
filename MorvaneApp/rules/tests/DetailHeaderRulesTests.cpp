#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/DetailHeaderRules.h"

namespace morvane {
namespace {

namespace headerRules = DetailHeader;

TEST(DetailHeaderRules, ShipTargetPrefersTheChatsChoiceThenTheProjectsAutoshipBranch) {
    Project project;
    project.defaultBranch = GitRef("main");
    struct Case {
        std::optional<std::string> projectAutoShip;
        std::optional<std::string> chat;
        std::string inherited;
        std::string current;
    };
    for (const Case& c :
         {Case{std::nullopt, std::nullopt, "main", "main"},
          Case{"release", std::nullopt, "release", "release"}, Case{"release", "", "release", "release"},
          Case{"release", "hotfix", "release", "hotfix"}}) {
        Project p = project;
        if (c.projectAutoShip) p.autoShipBranch = GitRef(*c.projectAutoShip);
        const headerRules::ShipTarget target = headerRules::shipTarget(p, c.chat);
        EXPECT_EQ(target.inherited, c.inherited);
        EXPECT_EQ(target.current, c.current);
    }
    EXPECT_EQ(headerRules::shipTarget(std::nullopt, std::nullopt).current, "main");
}

TEST(DetailHeaderRules, ShipToggleCanAlwaysBeSwitchedOffButOnlyOnForControl) {
    EXPECT_TRUE(headerRules::shipToggle(false, true, "main").enabled);
    EXPECT_TRUE(headerRules::shipToggle(true, false, "main").enabled);
    EXPECT_FALSE(headerRules::shipToggle(false, false, "main").enabled);
    EXPECT_EQ(headerRules::shipToggle(true, true, "dev").help,
              "Autoship on: when the agent finishes, squash-merge this branch into dev via the merge queue "
              "(keeps Auto on).");
    EXPECT_EQ(headerRules::shipToggle(true, true, "dev").symbol, "shippingbox.fill");
    EXPECT_EQ(headerRules::shipToggle(false, true, "dev").symbol, "shippingbox");
}

TEST(DetailHeaderRules, DestinationsListTheDefaultFirstAndCheckTheChosenOne) {
    headerRules::ShipTarget target{"main", "dev", "dev"};
    std::vector<headerRules::ShipDestination> rows = headerRules::shipDestinations(target, {"main", "dev"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].title, "Project default (main)");
    EXPECT_FALSE(rows[0].branch);
    EXPECT_FALSE(rows[0].checked);
    EXPECT_EQ(rows[1].branch, "main");
    EXPECT_FALSE(rows[1].checked);
    EXPECT_TRUE(rows[2].checked);

    // An empty choice follows the project, and so is the default row's.
    rows = headerRules::shipDestinations({"main", "", "main"}, {"main"});
    EXPECT_TRUE(rows[0].checked);
    EXPECT_FALSE(rows[1].checked);
}

} // namespace
} // namespace morvane
