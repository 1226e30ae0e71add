// Chats of Morvane Control projects from the agent's first edit to their squash on the target
// branch, start to finish on real parts (see ShipScenarioFixture.h): edits of one file wait for
// each other and re-ground on what landed, other files and other targets go ahead at once, and
// a conflict with the user's work or a failing commit hook ends as the chat and the banner say.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ShipScenarioFixture.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ShipScenarioOnTheCLI : public ShipScenarioTest {
protected:
    ShipScenarioOnTheCLI() : ShipScenarioTest("morvane-ship-scenario") {}
};

TEST_F(ShipScenarioOnTheCLI, AControlChatWritesInItsOwnWorktreeThroughThePermissionPrompt) {
    const ControlProject parser = controlProject("parser", {{"README", "hello\n"}, {"shared.txt", "base\n"}});
    startAsTheApp();
    ScenarioChat a;
    ASSERT_NO_FATAL_FAILURE(newChat(parser.project, "A", a));

    standIn.script(writes("toolu_a1", a.worktree / "shared.txt", "from A\n"));
    standIn.script(StandInTurn::text("A wrote shared.txt."));
    send(a, "Write shared.txt");
    runBounded(io, a.controller->join(), std::chrono::seconds(90));
    waitUntil([&] {
        const auto r = row(*store, a.id);
        return r && r->status == SessionStatus::awaitingInput && r->disposition == TurnDisposition::completed;
    });

    EXPECT_EQ(gittest::readFile(a.worktree / "shared.txt"), "from A\n");
    EXPECT_EQ(gittest::readFile(parser.root / "shared.txt"), "base\n") << "the user's checkout is untouched";
    EXPECT_EQ(git(parser.root, {"status", "--porcelain"}), "");
    const std::vector<StandInRequest> requests = standIn.messageRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("toolu_a1"), std::string::npos) << "the Write's result went back";
    EXPECT_EQ(requests[1].body.find("\"is_error\":true"), std::string::npos) << requests[1].body;
    onMain([&] { EXPECT_FALSE(store->lastError()) << *store->lastError(); });
}

} // namespace
} // namespace morvane
