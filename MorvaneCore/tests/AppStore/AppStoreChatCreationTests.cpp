// What the store says of a project that chats are made in: the light row of a Control project, over
// the whole store. Making the chats is the chats' (`Chats/ChatCreationTests.cpp`).

#include <gtest/gtest.h>

#include "AppStoreChatTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/ProjectCloner.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

class ChatProjectSummary : public ChatStoreTest {
protected:
    // A repository of its own in the managed control folder, so chats of it are Control chats.
    Project controlledProject(const std::string& id = "controlled") {
        const fs::path root = fs::path(ProjectCloner::controlBase()) / id;
        makeRepo(root);
        return project(id, root);
    }
};

TEST_F(ChatProjectSummary, OrchestraIsActiveOnlyForOrchestraEffortsInControlProjects) {
    const Project controlled = controlledProject();
    const Project plain = project();
    addProject(controlled);
    addProject(plain);
    struct Case {
        ProjectID project;
        std::optional<std::string> effort;
        bool expected;
    };
    const std::vector<Case> cases{
        {controlled.id, " ORCHESTRA ", true}, {controlled.id, "ultracode", true},
        {controlled.id, "high", false},       {controlled.id, std::nullopt, false},
        {plain.id, "orchestra", false},       {ProjectID("unknown"), "orchestra", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project.rawValue() + " " + c.effort.value_or("none"));
        SessionSummary r;
        r.projectID = c.project;
        r.effort = c.effort;
        EXPECT_EQ(onMainValue([&] { return store().chats().orchestraActive(r); }), c.expected);
    }
    const auto summary = onMainValue([&] { return store().projectSummary(controlled.id); });
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->isMorvaneControlled);
    EXPECT_FALSE(summary->hostID);
}

} // namespace
} // namespace morvane
