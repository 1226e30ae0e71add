// A chat of a Control project with its trunk on, made by the store and run by the real Claude
// Code CLI against the stand-in API: its write lands on the trunk as its own commit, the lock on
// the written file is given back once the file idles while the turn still runs, and when the
// turn has ended the trunk is promoted into main.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreCLIStoreFixture.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

class TrunkRoadOnTheCLI : public AppStoreCLIStoreTest {
protected:
    TrunkRoadOnTheCLI() : AppStoreCLIStoreTest("morvane-trunk-road") {}

    // The output of a git run in the project, or none when git says no.
    std::optional<std::string> gitOutput(const std::vector<std::string>& arguments) const {
        const GitCommandResult result = GitRunner().run(arguments, root.string());
        if (!result.ok()) return std::nullopt;
        return text::trimmed(result.stdout);
    }

    // Lets the store and the CLI work until the chat holds no lock.
    void waitUntilNoLockHeld(const SessionID& id) {
        std::shared_ptr<DavevaLockManager> locks;
        onMain([&] { locks = store->lockManager(); });
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
             std::chrono::steady_clock::now() < deadline;) {
            if (runBounded(io, locks->heldPaths(id)).empty()) return;
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the chat still holds its locks";
    }

    // The chat's events, one line each, for a failure's message.
    std::string transcriptOf(const std::shared_ptr<SessionController>& controller) {
        std::string lines;
        for (const AgentEvent& event : runBounded(io, controller->transcriptSoFar()))
            lines += event.jsonLine() + "\n";
        return lines;
    }

    fs::path root;
};

TEST_F(TrunkRoadOnTheCLI, AWriteLandsOnTheTrunkIdlesOutOfItsLockAndIsPromoted) {
    root = fs::path(ProjectCloner::controlBase()) / "trunked";
    fs::create_directories(root);
    GitRunner git;
    git.checked({"init", "-q", "-b", "main"}, root.string());
    // The trunk's commits are made by the store, as whoever the repository names.
    git.checked({"config", "user.name", "Test"}, root.string());
    git.checked({"config", "user.email", "test@example.invalid"}, root.string());
    git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                 "--allow-empty", "-m", "first"},
                root.string());
    Project saved = saveProject("project-trunked", "Trunked", root);
    saved.skerrow = ProjectSkerrow{};
    saved.skerrow->enabled = true;
    saved.skerrow->keepWarmIdleSeconds = 1;
    database->saveProject(saved);
    store = makeStore(realWorktrees());
    runBounded(io, store->loadProjects());
    // This machine runs no containers: the chat runs on the host, in the trunk checkout.
    settings.set(ContainerServiceSettings::serviceEnabledKey, false);
    std::optional<Project> project;
    onMain([&] { project = store->project(saved.id); });
    ASSERT_TRUE(project && project->skerrow && project->skerrow->enabled);
    const fs::path trunk = project->resolvedTrunkPath();

    // The model waits first, so that the chat holds the file's lock before it writes; and again
    // after the write, so that the turn still runs when the lock idles out.
    const std::uint64_t beforeWrite = standIn.scriptHold();
    const std::uint64_t afterWrite = standIn.scriptHold();
    std::optional<SessionID> created;
    runBounded(io, calling([&]() -> boost::asio::awaitable<void> {
                   Chats::CreateSessionOptions options;
                   options.title = "Write the notes";
                   options.prompt = "write the notes";
                   options.useWorktree = true;
                   options.startRun = true;
                   created = co_await store->chats().createSession(*project, options);
               }),
               std::chrono::seconds(60));
    ASSERT_TRUE(created);
    const SessionID id = *created;
    std::shared_ptr<SessionController> controller;
    onMain([&] { controller = store->controllers().at(id); });
    const Session made = runBounded(io, controller->snapshot()).session;
    EXPECT_EQ(made.worktreePath, trunk.string()) << "a trunk chat gets no worktree of its own";
    EXPECT_EQ(made.branch, "morvane/trunk");
    EXPECT_EQ(gitOutput({"-C", trunk.string(), "branch", "--show-current"}), "morvane/trunk");
    EXPECT_EQ(gitOutput({"status", "--porcelain", "--untracked-files=all"}), "");

    waitUntil([&] { return standIn.waitingAt(beforeWrite); });
    ASSERT_FALSE(HasFatalFailure()) << transcriptOf(controller);
    std::shared_ptr<DavevaLockManager> locks;
    onMain([&] { locks = store->lockManager(); });
    // The chat takes the lock as its agent's writes do, through the store's arbitration.
    const ArbitrationOutcome taken =
        runBounded(io, store->arbitrate(id, "", {(trunk / "notes.txt").string()}, std::nullopt));
    ASSERT_EQ(taken.resolution, ConflictResolution::proceed);
    ASSERT_EQ(runBounded(io, locks->heldPaths(id)), std::vector<std::string>{"notes.txt"});
    standIn.release(beforeWrite,
                    StandInTurn::toolUse("Writing the notes.",
                                         {"toolu_notes", "Write",
                                          JSONValue::object({{"file_path", (trunk / "notes.txt").string()},
                                                             {"content", "hello\n"}})}));

    // The write is its own commit on the trunk branch, naming the chat.
    waitUntil([&] {
        return gitOutput({"log", "-1", "--format=%(trailers:key=Morvane-Session,valueonly)",
                          "morvane/trunk"}) == id.rawValue();
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(gitOutput({"show", "morvane/trunk:notes.txt"}), "hello");
    EXPECT_EQ(gitOutput({"show", "main:notes.txt"}), std::nullopt) << "nothing reached main yet";

    // Idle for its second, the file's lock goes back while the model still thinks.
    waitUntilNoLockHeld(id);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(standIn.waitingAt(afterWrite)) << "the turn was still running";
    std::shared_ptr<SkerrowReleaseGovernor> governor;
    onMain([&] { governor = store->skerrowGovernor(); });
    EXPECT_TRUE(governor->isEmpty());

    // With the turn over and no chat at work, the trunk is promoted into main on its own.
    standIn.release(afterWrite, StandInTurn::text("The notes are written."));
    runBounded(io, controller->join(), std::chrono::seconds(90));
    // The promotion is over once the trunk no longer counts as pending.
    waitUntil([&] {
        return gitOutput({"show", "main:notes.txt"}) == "hello" &&
               !store->shipping().skerrowHasPendingIntegration(saved.id);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(gitOutput({"log", "-1", "--format=%s", "main"}).value_or("").starts_with("skerrow: "));
    onMain([&] {
        EXPECT_EQ(store->shipping().skerrowIntegrationFailure(saved.id), std::nullopt);
        EXPECT_EQ(store->lastError(), std::nullopt);
    });
}

} // namespace
} // namespace morvane
