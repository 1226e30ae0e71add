// Ships chat worktrees into main one after another, each committed first and squash-merged
// with a ship journal, as the store's queue does; the ship kill test kills it at random points
// and runs it again until it gets to the end.
//
// morvane-ship-kill-helper <root> <journal folder> <worktree>=<branch>...
// Prints "<branch> merged", "<branch> conflicted" (and "<branch> unrestored") as it goes.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "MorvaneCore/Git/GitWorktreeManager.h"

int main(int argc, char** argv) {
    using namespace morvane;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <root> <journal folder> <worktree>=<branch>...\n", argv[0]);
        return 64;
    }
    Project project;
    project.id = ProjectID("kill-project");
    project.name = "Kill";
    project.rootPath = argv[1];
    project.defaultBranch = GitRef("main");
    GitWorktreeManager manager(GitRunner(), {}, {}, std::filesystem::path(argv[2]));
    try {
        for (int i = 3; i < argc; ++i) {
            const std::string spec = argv[i];
            const auto equals = spec.rfind('=');
            if (equals == std::string::npos) return 64;
            const std::string branch = spec.substr(equals + 1);
            const Worktree worktree{SessionID(branch), spec.substr(0, equals), branch, "", Date()};
            manager.finalize(worktree, project, CommitOption::autoCommit("work of " + branch));
            const IntegrationResult result = manager.integrate(worktree, project, GitRef("main"),
                                                               IntegrationStrategy::squash, std::nullopt);
            std::printf("%s %s\n", branch.c_str(),
                        result.as<IntegrationResult::Clean>() ? "merged" : "conflicted");
            if (result.unrestored) std::printf("%s unrestored\n", branch.c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
