/*
 * Turns the worktree operations declared here into calls that throw std::logic_error before
 * looking at an argument. The class holds no state and no override calls another, so a fake that
 * replaces one leaves the rest throwing. The message is the same "unused" throughout, so the
 * operation that was hit has to be found from the call stack, not from the text.
 */
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Git/WorktreeManaging.h"

namespace morvane::testing {

// A worktree manager whose every operation is a test fault: a fake derives from it and answers
// the calls its test expects, so an unexpected call fails loudly.
class WorktreeManagerStub : public WorktreeManaging {
public:
    // Parameters stay unnamed because nothing reads them, which avoids unused-parameter warnings.
    // A body that only throws needs no return value, so no Worktree has to be made up.
    Worktree create(const SessionID&, const Project&, const GitRef&, std::string_view,
                    std::stop_token) override {
        throw std::logic_error("unused");
    }
    // Throws instead of answering false: a plausible default would send the code under test down a
    // path its test never chose.
    bool branchExists(std::string_view, const Project&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    // The override keyword ties each signature to the interface, so a changed parameter there
    // stops the build instead of leaving an unrelated overload here.
    WorktreeStatus status(const Worktree&, const Project&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    Diff diff(const Worktree&, const Project&, DiffOptions, std::stop_token) override {
        throw std::logic_error("unused");
    }
    std::vector<std::string> unmergedFiles(const Worktree&, const Project&, const GitRef&,
                                           std::stop_token) override {
        throw std::logic_error("unused");
    }
    // The callback is dropped without being run; a fake whose caller relies on it must invoke it
    // in its own override.
    void finalize(const Worktree&, const Project&, const CommitOption&, const std::function<void()>&,
                  std::stop_token) override {
        throw std::logic_error("unused");
    }
    IntegrationResult integrate(const Worktree&, const Project&, const GitRef&, IntegrationStrategy,
                                const std::optional<std::string>&, const WorktreeIntegrator::Callbacks&,
                                std::stop_token) override {
        throw std::logic_error("unused");
    }
    std::string createPR(const Worktree&, const Project&, const GitRef&, const std::string&,
                         const std::string&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    ParentUpdate updateFromParent(const Worktree&, const Project&, const GitRef&,
                                  const std::vector<std::string>&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    // A void operation could return quietly and look like success, so it throws like the others.
    void restore(const Worktree&, const Project&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    void discard(const Worktree&, const Project&, bool, std::stop_token) override {
        throw std::logic_error("unused");
    }

    // begin: orphaned worktrees
    void reclaim(const Worktree&, const Project&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    // An empty list would read as "no orphans found", a valid answer that could hide the
    // unexpected call.
    std::vector<Orphan> reconcile(const Project&, const std::vector<Worktree>&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    // end: orphaned worktrees

    // begin: transfer bundles
    std::string createTransferBundle(const Worktree&, const Project&, const std::vector<std::string>&,
                                     const std::string&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    std::vector<std::string> presentSHAs(const std::vector<std::string>&, const Project&,
                                         std::stop_token) override {
        throw std::logic_error("unused");
    }
    Worktree createFromTransfer(const std::string&, const std::string&, const std::string&,
                                const std::string&, const Project&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    void discardAfterTransfer(const Worktree&, const Project&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    // end: transfer bundles
};

} // namespace morvane::testing
