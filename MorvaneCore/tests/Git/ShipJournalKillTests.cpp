#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "GitKillSupport.h"
#include "MorvaneCore/Git/ShipJournal.h"

namespace morvane::gittest {
namespace {

// Kills the ship helper at seeded random points, settles its journals the way the store does at
// start-up, and runs it again until it gets to the end; then nothing may be half done.
class ShipJournalKillTest : public GitKillTest {
protected:
    struct Scene {
        fs::path root;
        fs::path journals;
        std::vector<std::pair<fs::path, std::string>> chats; // worktree, branch
    };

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
        writeUserWork(scene.root);
        return scene;
    }

    // Waits for the helper until `deadline` (none: to its end) and kills it then. True when it
    // ended on its own with status 0.
    bool runHelper(const Scene& scene, std::optional<Clock::time_point> deadline, const fs::path& output) {
        std::vector<std::string> arguments{MORVANE_SHIP_KILL_HELPER_PATH, scene.root.string(),
                                           scene.journals.string()};
        for (const auto& [dir, branch] : scene.chats)
            arguments.push_back(dir.string() + "=" + branch);
        return runUntil(arguments, output, deadline);
    }

    void expectNothingHalfDone(const Scene& scene, const std::vector<ShipJournal::Failure>& failures) {
        std::vector<fs::path> folders{scene.root};
        for (const auto& chat : scene.chats)
            folders.push_back(chat.first);
        for (const fs::path& folder : folders)
            expectNoOperationLeftIn(folder);
        expectFsckClean(scene.root);
        EXPECT_TRUE(!fs::exists(scene.journals) || fs::is_empty(scene.journals));

        // Every chat is on main exactly once: the last run went through, and a squash that
        // had landed before a kill stages nothing when it is shipped again.
        const std::string subjects = git(scene.root, {"log", "--format=%s", "main"});
        for (const auto& chat : scene.chats) {
            const std::string merge = "Merge " + chat.second + " into main";
            EXPECT_EQ(occurrences(subjects, merge), 1u) << merge;
        }
        EXPECT_EQ(git(scene.root, {"show", "main:shared.txt"}), "1 by a\n2\n3\n4\n5\n6\n7\n8\n9\n10 by b");
        EXPECT_EQ(git(scene.root, {"show", "main:other.txt"}), "other by c");
        EXPECT_EQ(git(scene.root, {"show", "main:d.txt"}), "new from d");
        EXPECT_EQ(git(scene.root, {"symbolic-ref", "--short", "HEAD"}), "main");

        // The user's work, byte for byte: in the root, or in the stash a failure names.
        std::vector<std::string> messages;
        for (const auto& failure : failures)
            messages.push_back(failure.message);
        expectUserWorkKept(scene.root, messages);
    }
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
        KillPoints points(span, seed);
        const Scene scene = makeScene("seed-" + std::to_string(seed));
        const fs::path output = tmp / ("seed-" + std::to_string(seed) + ".out");
        std::vector<ShipJournal::Failure> failures;
        bool finished = false;
        for (int attempt = 0; !finished; ++attempt) {
            // What the store does at start-up, before its queue runs.
            auto settled = ShipJournal::settle(scene.journals, GitRunner());
            failures.insert(failures.end(), settled.begin(), settled.end());
            std::optional<Clock::time_point> deadline;
            if (attempt < maxKills) deadline = Clock::now() + points.next();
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
