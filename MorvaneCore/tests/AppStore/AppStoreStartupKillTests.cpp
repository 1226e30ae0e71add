// The engine's start-up killed at random points: a program runs it over a temporary HOME whose
// Control project was cloned from a bare remote, with chats whose finished turns wait to be
// shipped and trunk work to land and promote, each chat asking for its file once its ship ends;
// it is killed and started again until it reaches the end. Nothing may then be half done or
// lost.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "../Git/GitKillSupport.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::Clock;
using gittest::readFile;
using gittest::writeFile;

// The chats' work: a and e change the same line of shared.txt, so whichever ships second
// conflicts; b changes another line of it (committed), c another file.
struct ChatWork {
    const char* id;
    const char* file;
    const char* contents;
    bool commit;
};
constexpr ChatWork chatWork[] = {
    {"chat-a", "shared.txt", "1 by a\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", false},
    {"chat-b", "shared.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10 by b\n", true},
    {"chat-c", "other.txt", "other by c\n", false},
    {"chat-e", "shared.txt", "1 by e\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", false},
};

// What lands on the trunk before it is promoted: the chat, the path, its contents.
constexpr const char* landings[][3] = {
    {"trunk-1", "one.txt", "one from the trunk\n"},
    {"trunk-2", "two.txt", "two from the trunk\n"},
    {"trunk-1", "three.txt", "three from the trunk\n"},
};

class StartupKillTest : public gittest::GitKillTest {
protected:
    void SetUp() override {
        GitKillTest::SetUp();
        writeFile(home / ".gitconfig", "[user]\n\tname = Test\n\temail = test@example.invalid\n");
        // A gh that only notes that it was run: nothing here may reach GitHub.
        writeFile(tmp / "bin" / "gh", "#!/bin/sh\necho \"$@\" >> " + (tmp / "gh.log").string() + "\n");
        fs::permissions(tmp / "bin" / "gh", fs::perms::owner_all);
        env.set("PATH", (tmp / "bin").string() + ":" + std::string(std::getenv("PATH")));
    }

    struct Scene {
        fs::path remote;
        fs::path root;
        fs::path support;
        std::string remoteRefs;
        std::map<std::string, std::string> branches; // chat id → its branch
    };

    // A Control project cloned from a bare remote, its chats' records and worktrees in a support
    // folder of their own, the user's work in the root.
    Scene makeScene(const std::string& name) {
        Scene scene;
        const fs::path base = tmp / name;
        const fs::path seed = makeRepo(base / "seed");
        writeFile(seed / "shared.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
        writeFile(seed / "other.txt", "other\n");
        writeFile(seed / "notes.txt", "notes\n");
        git(seed, {"add", "-A"});
        git(seed, {"commit", "-q", "-m", "base"});
        scene.remote = base / "remote.git";
        git(base, {"clone", "-q", "--bare", seed.string(), scene.remote.string()});
        scene.root = home / ".morvane" / "control" / name;
        ProjectCloner(GitRunner())
            .clone("file://" + scene.remote.string(), scene.root.string(), GitRef("main"));
        scene.remoteRefs = git(scene.remote, {"show-ref"});

        scene.support = base / "support";
        const fs::path transcripts = scene.support / "sessions";
        fs::create_directories(transcripts);
        auto database = SQLiteMetadataStore::open(scene.support / "morvane.sqlite");
        Project project;
        project.id = ProjectID("project-" + name);
        project.name = name;
        project.rootPath = scene.root.string();
        project.defaultBranch = GitRef("main");
        project.createdAt = Date::fromReferenceSeconds(100);
        database->saveProject(project);

        GitWorktreeManager worktrees{GitRunner()};
        for (const ChatWork& work : chatWork) {
            Session session = testing::chatRecord(work.id, project.id.rawValue());
            session.autoShip = true;
            session.lastTurnDisposition = TurnDisposition::completed;
            const Worktree worktree = worktrees.create(session.id, project, GitRef("main"), work.id);
            session.worktreePath = worktree.path;
            session.branch = worktree.branch;
            session.baseSHA = worktree.baseSHA;
            const fs::path transcript = transcriptLocation(transcripts, session.id);
            session.transcriptPath = transcript.string();
            SessionHeader header;
            header.sessionID = session.id;
            header.createdAt = session.createdAt;
            { TranscriptWriter writer(transcript, header); }
            writeFile(fs::path(worktree.path) / work.file, work.contents);
            if (work.commit) {
                git(worktree.path, {"add", "-A"});
                git(worktree.path, {"commit", "-q", "-m", "work of " + std::string(work.id)});
            }
            database->saveSession(session);
            scene.branches[work.id] = worktree.branch;
        }

        writeUserWork(scene.root);
        return scene;
    }

    // Runs the program until `killAt` (none: until it ends, at most `limit`) and kills it then.
    // True when it ended on its own with status 0.
    bool runProgram(const Scene& scene, std::optional<Clock::duration> killAt, const fs::path& output) {
        const auto deadline = Clock::now() + (killAt ? *killAt : limit);
        std::vector<std::string> arguments{MORVANE_STARTUP_KILL_PROGRAM_PATH, scene.support.string()};
        for (const auto& landing : landings)
            arguments.push_back(std::string("land:") + landing[0] + ":" + landing[1] + ":" + landing[2]);
        arguments.push_back("promote");
        return runUntil(arguments, output, deadline);
    }

    void expectNothingHalfDoneOrLost(const Scene& scene, const std::string& output) {
        // No worktree of the project (the root, the chats', the trunk and the promotion's) is
        // left in the middle of a merge, squash or rebase.
        std::istringstream list(git(scene.root, {"worktree", "list", "--porcelain"}));
        std::size_t worktrees = 0;
        for (std::string line; std::getline(list, line);) {
            if (!line.starts_with("worktree ")) continue;
            ++worktrees;
            expectNoOperationLeftIn(line.substr(9));
        }
        EXPECT_GE(worktrees, std::size(chatWork) + 2);
        expectFsckClean(scene.root);
        const fs::path journals = scene.support / "ship-journals";
        EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));

        // Each chat is on main once, or its ship conflicted (a and e change one line) and it is
        // not there at all.
        const std::string subjects = git(scene.root, {"log", "--format=%s", "main"});
        auto database = SQLiteMetadataStore::open(scene.support / "morvane.sqlite");
        std::set<std::string> conflicted;
        for (const ChatWork& work : chatWork) {
            const std::string merge = "Merge " + scene.branches.at(work.id) + " into main";
            const std::size_t onMain = occurrences(subjects, merge);
            const std::optional<Session> stored = database->loadSession(SessionID(work.id));
            const bool conflict = occurrences(output, "ship " + std::string(work.id) + " conflicted") > 0 ||
                                  (stored && stored->autoShipConflict);
            if (onMain == 0 && conflict) conflicted.insert(work.id);
            EXPECT_TRUE(onMain == 1 || (onMain == 0 && conflict)) << merge << " " << onMain << " times";
        }
        EXPECT_EQ(conflicted.size(), 1u);
        const std::string line1 = conflicted.contains("chat-a") ? "1 by e" : "1 by a";
        EXPECT_EQ(git(scene.root, {"show", "main:shared.txt"}), line1 + "\n2\n3\n4\n5\n6\n7\n8\n9\n10 by b");
        EXPECT_EQ(git(scene.root, {"show", "main:other.txt"}), "other by c");
        EXPECT_EQ(git(scene.root, {"symbolic-ref", "--short", "HEAD"}), "main");

        // The trunk's work reached main in one promotion, each path landed by its chat or kept
        // by a recovery commit.
        for (const auto& landing : landings) {
            EXPECT_EQ(gitResult(scene.root, {"show", std::string("main:") + landing[1]}).stdout, landing[2]);
            const std::string trailers =
                git(scene.root, {"log", "-1", "--format=%(trailers)", "morvane/trunk", "--", landing[1]});
            EXPECT_TRUE(trailers.find(std::string("Morvane-Session: ") + landing[0]) != std::string::npos ||
                        trailers.find("Morvane-Recovery: 1") != std::string::npos)
                << landing[1] << ": " << trailers;
        }
        const std::string bodies = git(scene.root, {"log", "--format=%B", "main"});
        EXPECT_EQ(occurrences(bodies, "Morvane-Promote: 1"), 1u) << bodies;

        // The user's work, byte for byte: in the root, or in the stash that a failed settling
        // named (for `lastError`).
        const std::regex failureLine("settle-failure [^ ]+ ([^\n]*)");
        std::vector<std::string> failures;
        for (std::sregex_iterator it(output.begin(), output.end(), failureLine), end; it != end; ++it)
            failures.push_back((*it)[1].str());
        expectUserWorkKept(scene.root, failures);

        // Nothing reached out: the remote is as it was and gh never ran.
        EXPECT_EQ(git(scene.remote, {"show-ref"}), scene.remoteRefs);
        EXPECT_EQ(readFile(tmp / "gh.log"), "");
    }

    const Clock::duration limit = std::chrono::seconds(20);
};

TEST_F(StartupKillTest, StartUpKilledAtRandomPointsLeavesNothingHalfDoneOrLost) {
    // A run to its end sets the span the kill points are drawn from.
    const Scene calibration = makeScene("calibration");
    const fs::path calibrationOutput = tmp / "calibration.out";
    const auto started = Clock::now();
    ASSERT_TRUE(runProgram(calibration, std::nullopt, calibrationOutput)) << readFile(calibrationOutput);
    const auto span = Clock::now() - started;
    expectNothingHalfDoneOrLost(calibration, readFile(calibrationOutput));

    // A fault that a few kill points in forty reach needs that many seeds to show.
    constexpr int maxKills = 5;
    constexpr unsigned seeds = 48;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        gittest::KillPoints points(span, seed);
        const Scene scene = makeScene("seed-" + std::to_string(seed));
        const fs::path output = tmp / ("seed-" + std::to_string(seed) + ".out");
        bool finished = false;
        for (int attempt = 0; !finished; ++attempt) {
            std::optional<Clock::duration> killAt;
            if (attempt < maxKills) killAt = points.next();
            finished = runProgram(scene, killAt, output);
            // The first run that is not killed must get to the end.
            ASSERT_TRUE(finished || attempt < maxKills) << readFile(output);
        }
        expectNothingHalfDoneOrLost(scene, readFile(output));
    }
}

} // namespace
} // namespace morvane
