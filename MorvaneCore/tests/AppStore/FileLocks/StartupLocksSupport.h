#pragma once

// What the tests of the locks rebuilt at start-up build on, the same whether the locks run in the
// whole store or alone: projects named by their id, and a worktree manager that lists the
// unmerged files the test gives it.

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "../../Git/WorktreeManagerStub.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane::testing {

// A project named `id` at `root`, on main.
inline Project projectNamedByID(const std::string& id, const std::filesystem::path& root) {
    Project p;
    p.id = ProjectID(id);
    p.name = id;
    p.rootPath = root.string();
    p.defaultBranch = GitRef("main");
    return p;
}

// Lists the files the test gives it and remembers the refs they were asked against.
class ListedWorktrees final : public WorktreeManagerStub {
public:
    std::vector<std::string> unmergedFiles(const Worktree&, const Project&, const GitRef& target,
                                           std::stop_token) override {
        targets.push_back(target.value);
        return files;
    }

    std::vector<std::string> files;
    std::vector<std::string> targets;
};

} // namespace morvane::testing
