// Bringing a project under Morvane Control with real git in a throwaway home: the clone beside
// the untouched original, the refusals, cancels at each point the job looks, the failures that
// must leave no half-made clone, and the conversion in place through the project move.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppStoreProjectRigSupport.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Store/MetadataStoreStub.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ProjectRig;
using testing::ProjectRigOptions;
using testing::ScopedHome;
namespace container = ContainerServiceSettings;

const std::string needsContainers =
    "Morvane Control needs the container service \u2014 enable it in Settings \u2192 Sandbox first.";
const std::string canceled = "Convert canceled \u2014 the original is unchanged.";

std::string gitIn(const fs::path& folder, const std::vector<std::string>& arguments) {
    return GitRunner("git").checked(arguments, folder.string());
}

std::string readConverted(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeConverted(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The names directly in a folder; empty when it is missing.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

// A repository on "trunk" with one commit and an origin, holding uncommitted work on top.
void makeWorkingRepository(const fs::path& root) {
    fs::create_directories(root);
    gitIn(root, {"init", "-b", "trunk"});
    writeConverted(root / "tracked.txt", "committed\n");
    gitIn(root, {"add", "tracked.txt"});
    gitIn(root, {"-c", "user.name=Test", "-c", "user.email=test@localhost", "commit", "-m", "first"});
    gitIn(root, {"remote", "add", "origin", "https://example.invalid/team/app.git"});
    writeConverted(root / "tracked.txt", "edited, not committed\n");
    writeConverted(root / "untracked.txt", "new\n");
}

// A project with every setting a clone copies or drops set to something other than its default.
Project configuredProject(const std::string& id, const fs::path& root) {
    Project p = testing::storedProject(id, "App", root.string());
    p.defaultBranch = GitRef("stale");
    p.autoShipBranch = GitRef("release");
    p.defaultBackend = BackendID::codex;
    p.worktreeBase = (root / "trees").string();
    p.setupScript = "make setup";
    p.setupPolicy = SetupPolicy::warn;
    ProjectSandbox sandbox;
    sandbox.enabled = true;
    sandbox.image = "example/image:1";
    sandbox.idleTimeoutSeconds = 60;
    p.sandbox = sandbox;
    ProjectSkerrow skerrow;
    skerrow.enabled = true;
    p.skerrow = skerrow;
    return p;
}

class ControlConversion : public ::testing::Test {
protected:
    explicit ControlConversion(ProjectRigOptions options = {}) : rig(std::move(options)) {}

    void SetUp() override {
        container::enableService(rig.defaults);
        makeWorkingRepository(source);
        register_(old);
    }

    void register_(const Project& p) {
        if (rig.sqlite) rig.sqlite->saveProject(p);
        rig.run(rig.store->loadProjects());
    }
    std::optional<std::string> lastError() {
        return rig.read([](AppStore& s) { return s.lastError(); });
    }
    std::vector<Project> projects() {
        return rig.read([](AppStore& s) { return s.projects(); });
    }
    // The job's bookkeeping is gone, whatever the ending.
    void expectNoJob() {
        EXPECT_TRUE(rig.read([](AppStore& s) { return s.moves().empty(); }));
        EXPECT_TRUE(rig.read([](AppStore& s) { return s.projectRegistry().moveTasks().empty(); }));
        EXPECT_TRUE(rig.read([](AppStore& s) { return s.projectRegistry().moveLogs().empty(); }));
    }
    // The original project, its folder and its uncommitted work are as they were.
    void expectOriginalUntouched() {
        const auto byID = rig.read([](AppStore& s) { return s.projectsByID(); });
        ASSERT_TRUE(byID.contains(old.id));
        EXPECT_EQ(byID.at(old.id), old);
        EXPECT_EQ(readConverted(source / "tracked.txt"), "edited, not committed\n");
        EXPECT_EQ(readConverted(source / "untracked.txt"), "new\n");
        EXPECT_EQ(gitIn(source, {"log", "-1", "--format=%s"}), "first");
    }
    std::optional<std::string> phase() {
        std::optional<std::string> now;
        rig.onMainOnly([&] {
            if (const auto progress = rig.store->projectRegistry().moveProgress(old.id))
                now = progress->phase;
        });
        return now;
    }
    // Runs the blocking loop one step at a time, the main loop after each, until the job
    // reports `wanted`; false when both loops ran dry first.
    bool runUntilPhase(const std::string& wanted) {
        for (;;) {
            rig.drainMainOnly();
            if (phase() == wanted) return true;
            rig.blocking.restart();
            if (rig.blocking.poll_one() == 0) return false;
        }
    }

    ScopedHome home;
    ProjectRig rig;
    fs::path work = rig.dir.path / "work";
    fs::path source = work / "app";
    Project old = configuredProject("old", source);
};

TEST_F(ControlConversion, ClonesTheCommittedHistoryBesideTheUntouchedOriginal) {
    const auto made = rig.result(rig.store->projectRegistry().cloneProjectIntoControl(old.id));
    ASSERT_TRUE(made) << lastError().value_or("");
    EXPECT_EQ(lastError(), std::nullopt);

    const fs::path clone = home.control() / "app";
    EXPECT_NE(made->id, old.id);
    EXPECT_EQ(made->name, "App");
    EXPECT_EQ(made->rootPath, clone.string());
    EXPECT_EQ(made->defaultBranch, GitRef("trunk")) << "the clone's branch, not the stale setting";
    EXPECT_EQ(made->autoShipBranch, old.autoShipBranch);
    EXPECT_EQ(made->defaultBackend, old.defaultBackend);
    EXPECT_EQ(made->setupScript, old.setupScript);
    EXPECT_EQ(made->setupPolicy, old.setupPolicy);
    EXPECT_EQ(made->sandbox, old.sandbox);
    EXPECT_EQ(made->worktreeBase, std::nullopt);
    EXPECT_EQ(made->skerrow, std::nullopt);
    EXPECT_EQ(made->createdAt, Date::fromReferenceSeconds(800000000));
    EXPECT_EQ(made->archivedAt, std::nullopt);

    // Registered beside the original, which keeps everything.
    const auto listed = projects();
    ASSERT_EQ(listed.size(), 2u);
    const auto stored = rig.database->loadProjects();
    EXPECT_NE(std::find(stored.begin(), stored.end(), *made), stored.end());
    EXPECT_NE(std::find(stored.begin(), stored.end(), old), stored.end());
    expectOriginalUntouched();

    // The clone starts from the committed history and points where the original's origin does.
    EXPECT_EQ(readConverted(clone / "tracked.txt"), "committed\n");
    EXPECT_FALSE(fs::exists(clone / "untracked.txt"));
    EXPECT_EQ(gitIn(clone, {"remote", "get-url", "origin"}), "https://example.invalid/team/app.git");
    expectNoJob();
}

TEST_F(ControlConversion, BothWaysRefuseAControlledProjectOrAStoppedContainerServiceAndMakeNothing) {
    const fs::path inControl = home.control() / "managed";
    makeWorkingRepository(inControl);
    fs::create_directories(work / "links");
    fs::create_directory_symlink(inControl, work / "links" / "managed");
    const Project controlled = testing::storedProject("controlled", "Managed", inControl.string());
    const Project linked = testing::storedProject("linked", "Linked", (work / "links" / "managed").string());
    register_(controlled);
    register_(linked);

    struct Case {
        const char* what;
        Project project;
        bool serviceOn;
        std::string error;
    };
    const std::vector<Case> cases{
        {"container service unset", old, false, needsContainers},
        {"already in the Control folder", controlled, true,
         "\u201cManaged\u201d is already a Morvane Control repo."},
        {"reached through a link", linked, true, "\u201cLinked\u201d is already a Morvane Control repo."},
        {"already controlled, service off too", controlled, false,
         "\u201cManaged\u201d is already a Morvane Control repo."},
    };
    const auto projectsBefore = projects();
    for (const auto& c : cases) {
        for (const bool clone : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (clone ? ", clone" : ", convert"));
            if (c.serviceOn)
                container::enableService(rig.defaults);
            else
                rig.defaults.remove(container::serviceEnabledKey);
            const auto controlBefore = entriesOf(home.control());
            rig.onMain([&] { rig.store->setLastError(std::nullopt); });
            if (clone)
                EXPECT_EQ(rig.result(rig.store->projectRegistry().cloneProjectIntoControl(c.project.id)),
                          std::nullopt);
            else
                rig.run(rig.store->projectRegistry().convertProjectToControl(c.project.id));
            EXPECT_EQ(lastError(), c.error);
            EXPECT_EQ(entriesOf(home.control()), controlBefore);
            EXPECT_EQ(projects(), projectsBefore);
            expectNoJob();
        }
    }
    EXPECT_TRUE(fs::exists(inControl / ".git"));
    expectOriginalUntouched();

    // An unknown project changes nothing and says nothing.
    rig.onMain([&] { rig.store->setLastError(std::nullopt); });
    EXPECT_EQ(rig.result(rig.store->projectRegistry().cloneProjectIntoControl(ProjectID("ghost"))),
              std::nullopt);
    rig.run(rig.store->projectRegistry().convertProjectToControl(ProjectID("ghost")));
    EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(ControlConversion, ClonesOfProjectsWithOneFolderNameRunningAtOnceEachGetAFolderOfTheirOwn) {
    // The first name is taken already; two projects named after the same folder clone at once.
    fs::create_directories(home.control() / "app");
    const fs::path otherSource = rig.dir.path / "elsewhere" / "app";
    makeWorkingRepository(otherSource);
    gitIn(otherSource, {"checkout", "-b", "other"});
    const Project other = testing::storedProject("other", "Other", otherSource.string());
    register_(other);

    auto first = rig.start(rig.store->projectRegistry().cloneProjectIntoControl(old.id));
    auto second = rig.start(rig.store->projectRegistry().cloneProjectIntoControl(other.id));
    rig.drain();
    ASSERT_TRUE(*first && **first) << lastError().value_or("");
    ASSERT_TRUE(*second && **second) << lastError().value_or("");
    EXPECT_EQ((**first)->rootPath, (home.control() / "app-2").string());
    EXPECT_EQ((**second)->rootPath, (home.control() / "app-3").string());
    // Each folder holds its own project's clone, and neither was removed by the other's job.
    EXPECT_EQ((**first)->defaultBranch, GitRef("trunk"));
    EXPECT_EQ((**second)->defaultBranch, GitRef("other"));
    EXPECT_EQ(gitIn(home.control() / "app-2", {"rev-parse", "--abbrev-ref", "HEAD"}), "trunk");
    EXPECT_EQ(gitIn(home.control() / "app-3", {"rev-parse", "--abbrev-ref", "HEAD"}), "other");
    EXPECT_EQ(projects().size(), 4u);
    EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(ControlConversion, ACancelStopsTheCloneUpToItsEndAndLeavesNothingHalfMade) {
    const std::string iCloud = "Downloading from the cloud drive\u2026";
    const std::string cloning = "Cloning into Morvane Control\u2026";
    const std::string registering = "Registering with Morvane\u2026";
    struct Case {
        const char* what;
        std::string cancelAt;
        bool pendingPlaceholder; // holds the iCloud preparation until it is cancelled
        bool registered;
    };
    const std::vector<Case> cases{
        {"during the iCloud preparation", iCloud, true, false},
        {"during the clone", cloning, false, false},
        {"once the clone is done", registering, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home.control());
        fs::remove_all(source / ".git" / ".pending.icloud");
        if (c.pendingPlaceholder) writeConverted(source / ".git" / ".pending.icloud", "plist");
        rig.onMain([&] { rig.store->setLastError(std::nullopt); });

        auto result = rig.start(rig.store->projectRegistry().cloneProjectIntoControl(old.id));
        ASSERT_TRUE(runUntilPhase(c.cancelAt));
        // A second request while the job runs is ignored and leaves the job alone.
        auto again = rig.start(rig.store->projectRegistry().cloneProjectIntoControl(old.id));
        rig.drainMainOnly();
        ASSERT_TRUE(*again);
        EXPECT_EQ(**again, std::nullopt);

        rig.onMainOnly([&] { rig.store->projectRegistry().cancelMove(old.id); });
        rig.drain();
        ASSERT_TRUE(*result);
        expectNoJob();
        expectOriginalUntouched();
        if (c.registered) {
            ASSERT_TRUE(**result);
            EXPECT_EQ(lastError(), std::nullopt);
            EXPECT_EQ(entriesOf(home.control()), std::set<std::string>{"app"});
            EXPECT_EQ(projects().size(), 2u);
            rig.sqlite->deleteProject((**result)->id);
            rig.run(rig.store->loadProjects());
        } else {
            EXPECT_EQ(**result, std::nullopt);
            EXPECT_EQ(lastError(), canceled);
            EXPECT_EQ(entriesOf(home.control()), std::set<std::string>{}) << "no clone folder left";
            EXPECT_EQ(projects().size(), 1u);
            EXPECT_EQ(rig.database->loadProjects().size(), 1u);
        }
    }
}

TEST_F(ControlConversion, CancellingOneProjectsCloneLeavesAnotherProjectsCloneAlone) {
    const fs::path otherSource = rig.dir.path / "elsewhere" / "tool";
    makeWorkingRepository(otherSource);
    const Project other = testing::storedProject("other", "Tool", otherSource.string());
    register_(other);

    auto cancelled = rig.start(rig.store->projectRegistry().cloneProjectIntoControl(old.id));
    auto kept = rig.start(rig.store->projectRegistry().cloneProjectIntoControl(other.id));
    ASSERT_TRUE(runUntilPhase("Cloning into Morvane Control\u2026"));
    rig.onMainOnly([&] { rig.store->projectRegistry().cancelMove(old.id); });
    rig.drain();
    ASSERT_TRUE(*cancelled && *kept);
    EXPECT_EQ(**cancelled, std::nullopt);
    ASSERT_TRUE(**kept);
    EXPECT_EQ((**kept)->rootPath, (home.control() / "tool").string());
    EXPECT_EQ(entriesOf(home.control()), std::set<std::string>{"tool"});
    EXPECT_EQ(lastError(), canceled);
    expectNoJob();
}

TEST_F(ControlConversion, TheICloudPreparationLooksOnlyAtTheGitEntryWhenThereIsOne) {
    // A placeholder that has not arrived holds the preparation while it looks at that folder.
    const fs::path plain = work / "plain";
    fs::create_directories(plain);
    register_(testing::storedProject("plain", "Plain", plain.string()));
    struct Case {
        const char* what;
        ProjectID project;
        fs::path placeholder;
        bool held;
    };
    const std::vector<Case> cases{
        {"repository, placeholder in the working tree", old.id, source / ".notes.txt.icloud", false},
        {"repository, placeholder in .git", old.id, source / ".git" / ".packed-refs.icloud", true},
        {"no repository, placeholder in the folder", ProjectID("plain"), plain / ".notes.txt.icloud", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeConverted(c.placeholder, "plist");
        auto result = rig.start(rig.store->projectRegistry().cloneProjectIntoControl(c.project));
        rig.drain();
        EXPECT_EQ(!*result, c.held);
        if (c.held) {
            rig.onMain([&] { rig.store->projectRegistry().cancelMove(c.project); });
            ASSERT_TRUE(*result);
            EXPECT_EQ(lastError(), canceled);
        }
        fs::remove(c.placeholder);
        fs::remove_all(home.control());
    }
}

TEST_F(ControlConversion, AFolderThatIsNoRepositoryFailsTheCloneAndLeavesNoFolder) {
    const fs::path plain = work / "plain";
    writeConverted(plain / "notes.txt", "no git here\n");
    const Project notARepo = testing::storedProject("plain", "Plain", plain.string());
    register_(notARepo);

    EXPECT_EQ(rig.result(rig.store->projectRegistry().cloneProjectIntoControl(notARepo.id)), std::nullopt);
    const std::string prefix =
        "Convert to Morvane Control failed cloning the repo; the original was left untouched. ";
    const std::string error = lastError().value_or("");
    EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    EXPECT_GT(error.size(), prefix.size()) << "the error's description follows";
    EXPECT_EQ(entriesOf(home.control()), std::set<std::string>{});
    EXPECT_EQ(readConverted(plain / "notes.txt"), "no git here\n");
    EXPECT_EQ(projects().size(), 2u);
    expectNoJob();
}

TEST_F(ControlConversion, ConvertingInPlaceMovesTheFolderInWithItsWorkAndKeepsTheProjectAndItsChats) {
    // No trunk: a Control project would make one, which is not what this is about.
    old.skerrow = std::nullopt;
    old.defaultBranch = GitRef("trunk");
    register_(old);
    // A chat working in a worktree inside the project, which travels with the folder.
    const fs::path tree = source / ".morvane-worktrees" / "chat-1";
    gitIn(source, {"worktree", "add", "-q", "-b", "chat-1", tree.string()});
    Session chat = testing::chat("chat-1", old.id.rawValue());
    chat.worktreePath = tree.string();
    const fs::path transcript = transcriptLocation(rig.transcriptsDir(), chat.id);
    SessionHeader header;
    header.sessionID = chat.id;
    header.createdAt = chat.createdAt;
    TranscriptWriter(transcript, header);
    chat.transcriptPath = transcript.string();
    rig.sqlite->saveSession(chat);

    rig.run(rig.store->projectRegistry().convertProjectToControl(old.id));
    ASSERT_EQ(lastError(), std::nullopt);
    const fs::path moved = home.control() / "app";
    const auto byID = rig.read([](AppStore& s) { return s.projectsByID(); });
    ASSERT_EQ(byID.size(), 1u) << "no second project";
    const Project& converted = byID.at(old.id);
    EXPECT_EQ(converted.rootPath, moved.string());
    EXPECT_EQ(converted.worktreeBase, (moved / "trees").string()) << "a base inside the old root follows it";
    EXPECT_EQ(converted.name, old.name);
    EXPECT_EQ(converted.sandbox, old.sandbox);
    EXPECT_EQ(converted.skerrow, old.skerrow);
    EXPECT_EQ(converted.defaultBranch, old.defaultBranch);

    // The uncommitted work came along; the old folder is gone.
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(readConverted(moved / "tracked.txt"), "edited, not committed\n");
    EXPECT_EQ(readConverted(moved / "untracked.txt"), "new\n");
    const auto chats = rig.database->loadSessions(old.id);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].id, chat.id);
    EXPECT_EQ(chats[0].worktreePath, (moved / ".morvane-worktrees" / "chat-1").string());
    EXPECT_EQ(gitIn(moved / ".morvane-worktrees" / "chat-1", {"rev-parse", "--abbrev-ref", "HEAD"}),
              "chat-1");
    expectNoJob();

    // Now under Control, a second conversion is refused.
    rig.run(rig.store->projectRegistry().convertProjectToControl(old.id));
    EXPECT_EQ(lastError(), "\u201cApp\u201d is already a Morvane Control repo.");
}

TEST_F(ControlConversion, AConversionTheMoveRefusesLeavesTheProjectAsItWasAndSaysWhy) {
    // The Control folder holds a folder of the project's name already.
    const fs::path taken = home.control() / "app";
    writeConverted(taken / "keep.txt", "someone else's\n");

    rig.run(rig.store->projectRegistry().convertProjectToControl(old.id));
    EXPECT_EQ(lastError(), "Can't move: \u201c" + taken.string() + "\u201d already exists.");
    expectOriginalUntouched();
    EXPECT_EQ(rig.database->loadProjects(), std::vector<Project>{old});
    EXPECT_EQ(readConverted(taken / "keep.txt"), "someone else's\n");
    EXPECT_EQ(entriesOf(taken), std::set<std::string>{"keep.txt"});
    expectNoJob();
}

// Lists the project it was given and fails every save.
class SaveFails final : public testing::MetadataStoreStub {
public:
    void saveProject(const Project&) override { throw std::runtime_error("disk full"); }
    std::vector<Project> loadProjects() override { return listed; }
    std::vector<Project> listed;
};

// Made before the rig, which takes the database at construction.
struct FailingSaveHolder {
    std::shared_ptr<SaveFails> failing = std::make_shared<SaveFails>();
};

class ControlConversionFailedSave : private FailingSaveHolder, public ControlConversion {
protected:
    ControlConversionFailedSave() : ControlConversion(ProjectRigOptions{.database = failing}) {}
    void SetUp() override {
        failing->listed = {old};
        ControlConversion::SetUp();
    }
};

TEST_F(ControlConversionFailedSave, AFailedRegistrationRemovesTheCloneAndSaysWhy) {
    EXPECT_EQ(rig.result(rig.store->projectRegistry().cloneProjectIntoControl(old.id)), std::nullopt);
    EXPECT_EQ(lastError(), "Convert to Morvane Control failed registering the project; the original was "
                           "left untouched. disk full");
    EXPECT_EQ(entriesOf(home.control()), std::set<std::string>{});
    expectOriginalUntouched();
    expectNoJob();
}

} // namespace
} // namespace morvane
