#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/EphemeralScratch.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;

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

TEST_F(Scratch, ItsOwnRepositoryIsKeptAndAnEnclosingOneIsNotTheChats) {
    // Its own repository from an earlier run.
    const std::string path = create("S1");
    git(path, {"config", "user.name", "Test"});
    git(path, {"config", "user.email", "test@example.invalid"});
    commitFile(path, "notes.txt", "kept\n", "work");
    const std::string head = git(path, {"rev-parse", "HEAD"});
    EXPECT_EQ(create("S1"), path);
    EXPECT_EQ(git(path, {"rev-parse", "HEAD"}), head);

    // A repository that encloses the base folder: the chat still gets a repository of its own,
    // and the enclosing one is left as it was.
    const fs::path outer = makeRepo(tmp / "outer");
    const std::string outerHead = git(outer, {"rev-parse", "HEAD"});
    base = outer / "scratch";
    const std::string inner = create("S2");
    EXPECT_EQ(git(inner, {"rev-parse", "--show-toplevel"}), inner);
    EXPECT_EQ(git(inner, {"log", "--format=%s"}), "Initial commit");
    EXPECT_EQ(git(outer, {"rev-parse", "HEAD"}), outerHead);
    EXPECT_EQ(git(outer, {"log", "--format=%s"}), "first");

    // The same through a symbolic link to the base: the folder is compared as git sees it.
    fs::create_directory_symlink(tmp / "data", tmp / "linked");
    base = tmp / "linked" / "scratch";
    const std::string viaLink = create("S3");
    EXPECT_EQ(viaLink, (base / "S3").string());
    const std::string linkedHead = git(viaLink, {"rev-parse", "HEAD"});
    EXPECT_EQ(create("S3"), viaLink);
    EXPECT_EQ(git(viaLink, {"rev-parse", "HEAD"}), linkedHead);
}

TEST_F(Scratch, ARepositoryThatCannotBeMadeIsThrown) {
    // A ".git" file that points nowhere: git refuses to make a repository over it, and names
    // where it points.
    const fs::path broken = EphemeralScratch::dir(base, SessionID("broken"));
    writeFile(broken / ".git", "gitdir: " + (tmp / "gone").string() + "\n");
    try {
        create("broken");
        ADD_FAILURE() << "no error";
    } catch (const GitError& error) {
        const auto* failed = error.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << error.what();
        EXPECT_EQ(failed->command, "git init -b main");
        EXPECT_THAT(failed->stderr, ::testing::HasSubstr((tmp / "gone").string()));
    }

    // A commit that fails: a hook of the template folder refuses it.
    const fs::path templates = tmp / "templates";
    writeScript(templates / "hooks" / "pre-commit", "exit 1\n");
    env.set("GIT_TEMPLATE_DIR", templates.string());
    try {
        create("refused");
        ADD_FAILURE() << "no error";
    } catch (const GitError& error) {
        const auto* failed = error.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << error.what();
        EXPECT_EQ(failed->command, "git commit --allow-empty -m 'Initial commit'");
    }

    // git that cannot run at all.
    CapturedLog log;
    for (const char* session : {"absolute", "searched"}) {
        SCOPED_TRACE(session);
        const GitRunner missing(session == std::string("absolute") ? "/nonexistent/git"
                                                                   : "morvane-no-such-git");
        EXPECT_THROW(create(session, missing), GitError);
        EXPECT_TRUE(fs::is_directory(base / session));
    }
}

TEST_F(Scratch, RemovingNeverFails) {
    const std::string path = create("S1");
    writeFile(fs::path(path) / "deep" / "file.txt", "x");
    fs::permissions(fs::path(path) / "deep" / "file.txt", fs::perms::owner_read);
    // A link out of the folder goes; what it points at stays.
    writeFile(tmp / "outside.txt", "kept");
    fs::create_symlink(tmp / "outside.txt", fs::path(path) / "link");
    EphemeralScratch::remove(base, SessionID("S1"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(readFile(tmp / "outside.txt"), "kept");

    // Nothing there, an identifier too long for a folder name, a base that is a file.
    CapturedLog log;
    EXPECT_NO_THROW(EphemeralScratch::remove(base, SessionID("S1")));
    EXPECT_NO_THROW(EphemeralScratch::remove(base, SessionID(std::string(5000, 'x'))));
    writeFile(tmp / "file-base", "x");
    EXPECT_NO_THROW(EphemeralScratch::remove(tmp / "file-base", SessionID("S1")));
    EXPECT_EQ(readFile(tmp / "file-base"), "x");
    // Not shown to the user, but never dropped silently.
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_THAT(records.back().message, ::testing::HasSubstr("Could not remove"));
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
