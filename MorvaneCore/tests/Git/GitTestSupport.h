#pragma once

// Real git on repositories made in a temporary folder, with the user's own configuration kept
// out: HOME and GIT_CONFIG_GLOBAL point into the folder, the system configuration is skipped,
// and git never looks above the folder for a repository.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"

namespace morvane::gittest {

namespace fs = std::filesystem;

// Sets environment variables for the life of the object and puts the old values back.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a container gets of a git folder: the folder writable, then read-only over it what the
// host's git reads or runs there, "objects" pinned by a writable mount below its read-only "info".
inline std::vector<ContainerSpec::Mount> protectedGitFolder(const std::string& folder) {
    std::vector<ContainerSpec::Mount> mounts{{folder, folder, false}};
    for (const char* name : {"hooks", "config", "config.worktree", "info", "morvane-ship", "morvane-hooks",
                             "morvane-hooks-shipped", "modules"})
        mounts.push_back({folder + "/" + name, folder + "/" + name, true});
    mounts.push_back({folder + "/objects", folder + "/objects", false});
    mounts.push_back({folder + "/objects/info", folder + "/objects/info", true});
    return mounts;
}

inline void writeScript(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

class GitTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morvane-git-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = fs::canonical(pattern);
        home = tmp / "home";
        fs::create_directories(home);
        writeFile(home / ".gitconfig", "");
        env.set("HOME", home.string());
        env.set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
        env.set("GIT_CONFIG_NOSYSTEM", "1");
        env.set("GIT_CEILING_DIRECTORIES", tmp.string());
        for (const char* name :
             {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
              "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
            env.set(name, std::nullopt);
    }

    void TearDown() override {
        // Only ever the folder this fixture made.
        if (!tmp.empty() && tmp.filename().string().starts_with("morvane-git-")) {
            std::error_code ignored;
            fs::remove_all(tmp, ignored);
        }
    }

    // git in `dir`, which must succeed; its trimmed standard output.
    std::string git(const fs::path& dir, const std::vector<std::string>& arguments) const {
        return GitRunner().checked(arguments, dir.string());
    }
    GitCommandResult gitResult(const fs::path& dir, const std::vector<std::string>& arguments) const {
        return GitRunner().run(arguments, dir.string());
    }

    // A repository on `branch` with one commit, and an identity of its own.
    fs::path makeRepo(const fs::path& dir, const std::string& branch = "main") const {
        fs::create_directories(dir);
        git(dir, {"init", "-q", "-b", branch});
        git(dir, {"config", "user.name", "Test"});
        git(dir, {"config", "user.email", "test@example.invalid"});
        commitFile(dir, "README", "hello\n", "first");
        return dir;
    }

    std::string commitFile(const fs::path& repo, const std::string& name, const std::string& contents,
                           const std::string& message) const {
        writeFile(repo / name, contents);
        git(repo, {"add", "--", name});
        git(repo, {"commit", "-q", "-m", message});
        return git(repo, {"rev-parse", "HEAD"});
    }

    // A repository at tmp/repo whose main has "shared.txt" over its first commit, and a chat
    // worktree on `branch` cut from it at tmp/worktrees/<name>, outside the repository so that
    // it never shows in the root's status.
    struct ChatWorktree {
        fs::path root;
        fs::path dir;
        Worktree worktree;
    };
    ChatWorktree makeChatWorktree(const std::string& name, const std::string& branch) const {
        const fs::path root = makeRepo(tmp / "repo");
        commitFile(root, "shared.txt", "1\n2\n3\n", "base");
        const auto base = git(root, {"rev-parse", "HEAD"});
        const fs::path dir = tmp / "worktrees" / name;
        git(root, {"worktree", "add", "-q", "-b", branch, dir.string(), base});
        return {root, dir, Worktree{SessionID("session-1"), dir.string(), branch, base, Date()}};
    }

    ScopedEnvironment env;
    fs::path tmp;
    fs::path home;
};

// A project over a fresh repository with one commit on "main", and the real worktree manager.
class ProjectRepoTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(tmp / "repo");
        project.id = ProjectID("p1");
        project.name = "Repo";
        project.rootPath = root.string();
        project.defaultBranch = GitRef("main");
    }

    fs::path root;
    Project project;
    GitWorktreeManager manager{GitRunner()};
};

} // namespace morvane::gittest
