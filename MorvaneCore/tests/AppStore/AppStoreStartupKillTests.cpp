// The engine's start-up killed at random points: a program runs it over a temporary HOME whose
// Control project was cloned from a bare remote, with chats whose finished turns wait to be
// shipped and trunk work to land and promote; it is killed and started again until it reaches
// the end. Nothing may then be half done or lost.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "../Git/GitTestSupport.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gittest::readFile;
using gittest::writeFile;

constexpr const char* staged = "README as the user staged it\n";
constexpr const char* unstaged = "notes the user has not staged\n";
constexpr const char* untracked = "the user's scratch file\n";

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

// The children of this process, orphans that were reparented to it included.
std::set<pid_t> childProcesses() {
    std::set<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self) children.insert(std::stoi(name));
    }
    return children;
}

class StartupKillTest : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        writeFile(home / ".gitconfig", "[user]\n\tname = Test\n\temail = test@example.invalid\n");
        // A gh that only notes that it was run: nothing here may reach GitHub.
        writeFile(tmp / "bin" / "gh", "#!/bin/sh\necho \"$@\" >> " + (tmp / "gh.log").string() + "\n");
        fs::permissions(tmp / "bin" / "gh", fs::perms::owner_all);
        env.set("PATH", (tmp / "bin").string() + ":" + std::string(std::getenv("PATH")));
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        childrenBefore = childProcesses();
    }
    void TearDown() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        GitTest::TearDown();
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

        writeFile(scene.root / "README", staged);
        git(scene.root, {"add", "README"});
        writeFile(scene.root / "notes.txt", unstaged);
        writeFile(scene.root / "scratch.txt", untracked);
        return scene;
    }

    pid_t spawnProgram(const Scene& scene, const fs::path& output) {
        std::vector<std::string> arguments{MORVANE_STARTUP_KILL_PROGRAM_PATH, scene.support.string()};
        for (const auto& landing : landings)
            arguments.push_back(std::string("land:") + landing[0] + ":" + landing[1] + ":" + landing[2]);
        arguments.push_back("promote");
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        return pid;
    }

    // Runs the program until `killAt` (none: until it ends, at most `limit`) and kills it then.
    // True when it ended on its own with status 0.
    bool runProgram(const Scene& scene, std::optional<Clock::duration> killAt, const fs::path& output) {
        const auto started = Clock::now();
        const auto deadline = started + (killAt ? *killAt : limit);
        const pid_t pid = spawnProgram(scene, output);
        // The program's end or the kill point, whichever comes first.
        const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        EXPECT_GE(exited, 0);
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        pollfd end{exited, POLLIN, 0};
        while (::ppoll(&end, 1, &timeout, nullptr) < 0 && errno == EINTR) {
        }
        ::close(exited);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        reapOrphans();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // The git runs of a killed program go on as this process's children; each has ended before
    // the folders are looked at or the program starts again.
    void reapOrphans() {
        for (;;) {
            std::set<pid_t> orphans;
            for (pid_t child : childProcesses())
                if (!childrenBefore.contains(child)) orphans.insert(child);
            if (orphans.empty()) return;
            for (pid_t orphan : orphans)
                ::waitpid(orphan, nullptr, 0);
        }
    }

    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    void expectNothingHalfDoneOrLost(const Scene& scene, const std::string& output) {
        // No worktree of the project (the root, the chats', the trunk and the promotion's) is
        // left in the middle of a merge, squash or rebase.
        std::istringstream list(git(scene.root, {"worktree", "list", "--porcelain"}));
        std::size_t worktrees = 0;
        for (std::string line; std::getline(list, line);) {
            if (!line.starts_with("worktree ")) continue;
            ++worktrees;
            const fs::path folder = line.substr(9);
            const fs::path gitDir = git(folder, {"rev-parse", "--absolute-git-dir"});
            for (const char* leftover :
                 {"MERGE_HEAD", "SQUASH_MSG", "rebase-merge", "rebase-apply", "index.lock"})
                EXPECT_FALSE(fs::exists(gitDir / leftover)) << folder << ": " << leftover;
        }
        EXPECT_GE(worktrees, std::size(chatWork) + 2);
        const GitCommandResult fsck = gitResult(scene.root, {"fsck", "--no-progress"});
        EXPECT_EQ(fsck.status, 0) << fsck.stdout << fsck.stderr;
        EXPECT_EQ(fsck.stderr, "");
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
        if (failures.empty()) {
            EXPECT_EQ(git(scene.root, {"diff", "--cached", "--name-only"}), "README");
            EXPECT_EQ(gitResult(scene.root, {"show", ":README"}).stdout, staged);
            EXPECT_EQ(readFile(scene.root / "README"), staged);
            EXPECT_EQ(readFile(scene.root / "notes.txt"), unstaged);
            EXPECT_EQ(readFile(scene.root / "scratch.txt"), untracked);
        }
        for (const std::string& message : failures) {
            std::smatch commit;
            ASSERT_TRUE(std::regex_search(message, commit, std::regex("[0-9a-f]{40}"))) << message;
            const std::string stash = commit.str();
            EXPECT_EQ(gitResult(scene.root, {"show", stash + "^2:README"}).stdout, staged) << message;
            EXPECT_EQ(gitResult(scene.root, {"show", stash + ":notes.txt"}).stdout, unstaged);
            EXPECT_EQ(gitResult(scene.root, {"show", stash + "^3:scratch.txt"}).stdout, untracked);
        }

        // Nothing reached out: the remote is as it was and gh never ran.
        EXPECT_EQ(git(scene.remote, {"show-ref"}), scene.remoteRefs);
        EXPECT_EQ(readFile(tmp / "gh.log"), "");
    }

    const Clock::duration limit = std::chrono::seconds(20);
    std::set<pid_t> childrenBefore;
};

TEST_F(StartupKillTest, StartUpKilledAtRandomPointsLeavesNothingHalfDoneOrLost) {
    // A run to its end sets the span the kill points are drawn from.
    const Scene calibration = makeScene("calibration");
    const fs::path calibrationOutput = tmp / "calibration.out";
    const auto started = Clock::now();
    ASSERT_TRUE(runProgram(calibration, std::nullopt, calibrationOutput)) << readFile(calibrationOutput);
    const auto span = Clock::now() - started;
    expectNothingHalfDoneOrLost(calibration, readFile(calibrationOutput));

    constexpr int maxKills = 5;
    for (const unsigned seed : {7u, 19u, 43u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<long long> point(
            0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
        const Scene scene = makeScene("seed-" + std::to_string(seed));
        const fs::path output = tmp / ("seed-" + std::to_string(seed) + ".out");
        bool finished = false;
        for (int attempt = 0; !finished; ++attempt) {
            std::optional<Clock::duration> killAt;
            if (attempt < maxKills) killAt = std::chrono::microseconds(point(random));
            finished = runProgram(scene, killAt, output);
            // The first run that is not killed must get to the end.
            ASSERT_TRUE(finished || attempt < maxKills) << readFile(output);
        }
        expectNothingHalfDoneOrLost(scene, readFile(output));
    }
}

} // namespace
} // namespace morvane
