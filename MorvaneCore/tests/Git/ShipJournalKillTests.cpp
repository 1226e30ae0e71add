#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/ShipJournal.h"

extern char** environ;

namespace morvane::gittest {
namespace {

using Clock = std::chrono::steady_clock;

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

// Kills the ship helper at seeded random points, settles its journals the way the store does at
// start-up, and runs it again until it gets to the end; then nothing may be half done.
class ShipJournalKillTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        childrenBefore = childProcesses();
    }
    void TearDown() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        GitTest::TearDown();
    }

    struct Scene {
        fs::path root;
        fs::path journals;
        std::vector<std::pair<fs::path, std::string>> chats; // worktree, branch
    };

    static constexpr const char* staged = "README as the user staged it\n";
    static constexpr const char* unstaged = "notes the user has not staged\n";
    static constexpr const char* untracked = "the user's scratch file\n";

    // Four chats with uncommitted work: two on different lines of shared.txt, one on other.txt,
    // one adding a file; the root on main with the user's staged, unstaged and untracked work.
    Scene makeScene(const std::string& name) {
        Scene scene;
        const fs::path base = tmp / name;
        scene.root = makeRepo(base / "repo");
        scene.journals = base / "journals";
        writeFile(scene.root / "shared.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
        writeFile(scene.root / "other.txt", "other\n");
        writeFile(scene.root / "notes.txt", "notes\n");
        git(scene.root, {"add", "-A"});
        git(scene.root, {"commit", "-q", "-m", "base"});
        const struct {
            const char* chat;
            const char* file;
            const char* contents;
        } work[] = {
            {"a", "shared.txt", "1 by a\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
            {"b", "shared.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10 by b\n"},
            {"c", "other.txt", "other by c\n"},
            {"d", "d.txt", "new from d\n"},
        };
        for (const auto& w : work) {
            const fs::path dir = base / "worktrees" / w.chat;
            const std::string branch = std::string("morvane/") + w.chat;
            git(scene.root, {"worktree", "add", "-q", "-b", branch, dir.string(), "main"});
            writeFile(dir / w.file, w.contents);
            scene.chats.emplace_back(dir, branch);
        }
        writeFile(scene.root / "README", staged);
        git(scene.root, {"add", "README"});
        writeFile(scene.root / "notes.txt", unstaged);
        writeFile(scene.root / "scratch.txt", untracked);
        return scene;
    }

    // Starts the helper; its output goes to `output`.
    pid_t spawnHelper(const Scene& scene, const fs::path& output) {
        std::vector<std::string> arguments{MORVANE_SHIP_KILL_HELPER_PATH, scene.root.string(),
                                           scene.journals.string()};
        for (const auto& [dir, branch] : scene.chats)
            arguments.push_back(dir.string() + "=" + branch);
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

    // Waits for the helper until `deadline` (none: to its end) and kills it then. True when it
    // ended on its own with status 0.
    bool runHelper(const Scene& scene, std::optional<Clock::time_point> deadline, const fs::path& output) {
        const pid_t pid = spawnHelper(scene, output);
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
            if (done == pid) break;
            if (Clock::now() >= *deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            // The kill point: nothing to wait for but the moment chosen.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        reapOrphans();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // The git runs of a killed helper go on as this process's children; each has ended before
    // the folders are looked at.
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

    void expectNothingHalfDone(const Scene& scene, const std::vector<ShipJournal::Failure>& failures) {
        std::vector<fs::path> folders{scene.root};
        for (const auto& chat : scene.chats)
            folders.push_back(chat.first);
        for (const fs::path& folder : folders) {
            const fs::path gitDir = git(folder, {"rev-parse", "--absolute-git-dir"});
            for (const char* leftover :
                 {"MERGE_HEAD", "SQUASH_MSG", "rebase-merge", "rebase-apply", "index.lock"})
                EXPECT_FALSE(fs::exists(gitDir / leftover)) << folder << ": " << leftover;
        }
        const GitCommandResult fsck = gitResult(scene.root, {"fsck", "--no-progress"});
        EXPECT_EQ(fsck.status, 0) << fsck.stdout << fsck.stderr;
        EXPECT_EQ(fsck.stderr, "");
        EXPECT_TRUE(!fs::exists(scene.journals) || fs::is_empty(scene.journals));

        // Every chat is on main exactly once: the last run went through, and a squash that
        // had landed before a kill stages nothing when it is shipped again.
        const std::string subjects = git(scene.root, {"log", "--format=%s", "main"});
        for (const auto& chat : scene.chats) {
            const std::string merge = "Merge " + chat.second + " into main";
            std::size_t count = 0;
            for (auto at = subjects.find(merge); at != std::string::npos; at = subjects.find(merge, at + 1))
                ++count;
            EXPECT_EQ(count, 1u) << merge;
        }
        EXPECT_EQ(git(scene.root, {"show", "main:shared.txt"}), "1 by a\n2\n3\n4\n5\n6\n7\n8\n9\n10 by b");
        EXPECT_EQ(git(scene.root, {"show", "main:other.txt"}), "other by c");
        EXPECT_EQ(git(scene.root, {"show", "main:d.txt"}), "new from d");
        EXPECT_EQ(git(scene.root, {"symbolic-ref", "--short", "HEAD"}), "main");

        // The user's work, byte for byte: in the root, or in the stash a failure names.
        if (failures.empty()) {
            EXPECT_EQ(git(scene.root, {"diff", "--cached", "--name-only"}), "README");
            EXPECT_EQ(gitResult(scene.root, {"show", ":README"}).stdout, staged);
            EXPECT_EQ(readFile(scene.root / "README"), staged);
            EXPECT_EQ(readFile(scene.root / "notes.txt"), unstaged);
            EXPECT_EQ(readFile(scene.root / "scratch.txt"), untracked);
            return;
        }
        for (const auto& failure : failures) {
            std::smatch commit;
            ASSERT_TRUE(std::regex_search(failure.message, commit, std::regex("[0-9a-f]{40}")))
                << failure.message;
            const std::string stash = commit.str();
            EXPECT_EQ(gitResult(scene.root, {"show", stash + "^2:README"}).stdout, staged) << failure.message;
            EXPECT_EQ(gitResult(scene.root, {"show", stash + ":notes.txt"}).stdout, unstaged);
            EXPECT_EQ(gitResult(scene.root, {"show", stash + "^3:scratch.txt"}).stdout, untracked);
        }
    }

    std::set<pid_t> childrenBefore;
};

TEST_F(ShipJournalKillTest, ShipsKilledAtRandomPointsAreSettledWithNothingLostOrHalfDone) {
    // A run to its end sets the span the kill points are drawn from.
    const Scene calibration = makeScene("calibration");
    const auto started = Clock::now();
    ASSERT_TRUE(runHelper(calibration, std::nullopt, tmp / "calibration.out"));
    const auto span = Clock::now() - started;
    expectNothingHalfDone(calibration, {});

    constexpr int maxKills = 8;
    for (const unsigned seed : {11u, 23u, 37u, 41u, 59u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<long long> point(
            0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
        const Scene scene = makeScene("seed-" + std::to_string(seed));
        const fs::path output = tmp / ("seed-" + std::to_string(seed) + ".out");
        std::vector<ShipJournal::Failure> failures;
        bool finished = false;
        for (int attempt = 0; !finished; ++attempt) {
            // What the store does at start-up, before its queue runs.
            auto settled = ShipJournal::settle(scene.journals, GitRunner());
            failures.insert(failures.end(), settled.begin(), settled.end());
            std::optional<Clock::time_point> deadline;
            if (attempt < maxKills) deadline = Clock::now() + std::chrono::microseconds(point(random));
            finished = runHelper(scene, deadline, output);
            ASSERT_LE(attempt, maxKills) << readFile(output);
        }
        auto settled = ShipJournal::settle(scene.journals, GitRunner());
        failures.insert(failures.end(), settled.begin(), settled.end());
        expectNothingHalfDone(scene, failures);
    }
}

} // namespace
} // namespace morvane::gittest
