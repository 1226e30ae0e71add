#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/EphemeralScratch.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace gittest;

class Scratch : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        base = tmp / "data" / "scratch";
    }

    std::string create(const std::string& session, const GitRunner& runner = GitRunner()) const {
        return EphemeralScratch::create(base, SessionID(session), runner);
    }

    fs::path base;
};

TEST_F(Scratch, ANewChatGetsARepositoryOnMainWithOneEmptyCommit) {
    const std::string path = create("S1");

    EXPECT_EQ(path, (base / "S1").string());
    EXPECT_EQ(EphemeralScratch::dir(base, SessionID("S1")), base / "S1");
    EXPECT_EQ(git(path, {"rev-parse", "--show-toplevel"}), path);
    EXPECT_EQ(git(path, {"branch", "--show-current"}), "main");
    EXPECT_EQ(git(path, {"log", "--format=%s"}), "Initial commit");
    EXPECT_EQ(git(path, {"ls-tree", "-r", "--name-only", "HEAD"}), "");
}

TEST_F(Scratch, AFolderAlreadyInAWorkTreeIsUsedUnchanged) {
    // Its own repository from an earlier run.
    const std::string path = create("S1");
    git(path, {"config", "user.name", "Test"});
    git(path, {"config", "user.email", "test@example.invalid"});
    commitFile(path, "notes.txt", "kept\n", "work");
    const std::string head = git(path, {"rev-parse", "HEAD"});
    EXPECT_EQ(create("S1"), path);
    EXPECT_EQ(git(path, {"rev-parse", "HEAD"}), head);

    // A repository that encloses the base folder.
    const fs::path outer = makeRepo(tmp / "outer");
    base = outer / "scratch";
    const std::string inner = create("S2");
    EXPECT_FALSE(fs::exists(fs::path(inner) / ".git"));
    EXPECT_EQ(git(inner, {"rev-parse", "--show-toplevel"}), outer.string());
}

TEST_F(Scratch, WithoutAWorkingGitTheFolderIsStillTheChats) {
    for (const char* program : {"/nonexistent/git", "morvane-no-such-git"}) {
        SCOPED_TRACE(program);
        CapturedLog log;
        const std::string path = create(program[0] == '/' ? "absolute" : "searched", GitRunner(program));
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_FALSE(fs::exists(fs::path(path) / ".git"));
        // Not shown to the user, but never dropped silently.
        const auto records = log.records();
        ASSERT_FALSE(records.empty());
        EXPECT_THAT(records.back().message, ::testing::HasSubstr("Could not make the scratch folder"));
    }
}

TEST_F(Scratch, TheFolderStaysUnderTheBaseWhateverTheIdentifier) {
    for (const char* session : {"../escape", "a/b", ".", ""}) {
        SCOPED_TRACE(session);
        const fs::path folder = EphemeralScratch::dir(base, SessionID(session));
        EXPECT_EQ(folder.parent_path(), base);
        EXPECT_EQ(create(session), folder.string());
        EXPECT_TRUE(fs::is_directory(folder));
    }
    EXPECT_FALSE(fs::exists(tmp / "data" / "escape"));
}

TEST_F(Scratch, AFolderThatCannotBeMadeRaisesAndACancellationPassesOn) {
    writeFile(tmp / "data" / "scratch", "a file where the base should be");
    EXPECT_THROW(create("S1"), fs::filesystem_error);

    base = tmp / "other";
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(EphemeralScratch::create(base, SessionID("S1"), GitRunner(), stop.get_token()),
                 GitRunCancelled);
}

} // namespace
} // namespace morvane
