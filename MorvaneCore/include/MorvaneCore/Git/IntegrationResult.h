#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/Git/ConflictedPath.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane {

// What came of integrating a session branch into its target.
struct IntegrationResult {
    // The target branch now points at `commit` (full id).
    struct Clean {
        GitRef mergedInto;
        std::string commit;
        friend bool operator==(const Clean&, const Clean&) = default;
    };
    // The files could not be merged and the integration has been undone. Empty when git refused
    // the merge for another reason than conflicting files.
    struct Conflicted {
        std::vector<ConflictedPath> paths;
        friend bool operator==(const Conflicted&, const Conflicted&) = default;
    };
    // Work that was set aside in the integration folder and could not be put back. It stays in
    // the stash list under `stashMessage`, and the folder is left as the failed pop left it
    // (never reset), so nothing of the user's is lost; `conflicts` are the paths the pop left
    // unmerged, `output` is git's account of the failure (its standard output, then its
    // standard error), or the runner's error.
    struct UnrestoredWork {
        std::string stashMessage;
        std::vector<ConflictedPath> conflicts;
        std::string output;
        friend bool operator==(const UnrestoredWork&, const UnrestoredWork&) = default;
    };

    // The target is checked out in `folder`, where local changes (staged, unstaged or untracked)
    // to `paths`, which the integration also changed, kept those files as they were: the branch
    // and their index entries moved on, their files did not. `stash` is the entry that keeps
    // the folder's work as it was, when taking the new index entries dropped staged content.
    struct CheckoutLeft {
        std::string folder;
        std::vector<std::string> paths;
        std::optional<std::string> stash;
        friend bool operator==(const CheckoutLeft&, const CheckoutLeft&) = default;
    };

    using Outcome = std::variant<Clean, Conflicted>;

    Outcome outcome;
    std::optional<UnrestoredWork> unrestored; // none: nothing was set aside, or all of it is back
    std::optional<CheckoutLeft> checkoutLeft; // none: the target's checkout, if any, is up to date

    static IntegrationResult clean(GitRef mergedInto, std::string commit) {
        return {Clean{std::move(mergedInto), std::move(commit)}, std::nullopt, std::nullopt};
    }
    static IntegrationResult conflicted(std::vector<ConflictedPath> paths) {
        return {Conflicted{std::move(paths)}, std::nullopt, std::nullopt};
    }

    // The payload when the outcome is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&outcome); }

    friend bool operator==(const IntegrationResult&, const IntegrationResult&) = default;
};

} // namespace morvane
