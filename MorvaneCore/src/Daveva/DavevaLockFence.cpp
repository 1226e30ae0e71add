/*
 * Decides whether this side has caught up with a list of required heads, and catches up in git
 * where it can. For each head it compares the store's local head, then, if the project has a
 * repository here, makes sure the manifest's branch tip is present, importing missing packs
 * through DavevaRestore, and last fast-forwards the branch. The first step that fails or cannot be
 * confirmed ends the run with false, and nothing here undoes what earlier steps did. Git commands
 * are handed to callOn with the fence's executor and carry a time limit.
 */
#include "MorvaneCore/Daveva/DavevaLockFence.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "MorvaneCore/Daveva/DavevaRestore.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr double davevaFenceTimeout = 120;
constexpr std::string_view davevaFenceHeadsPrefix = "refs/heads/";

// Git ends its answers with a newline, so output has to pass through here before it is compared
// with a ref or an object name, or used as a path.
std::string davevaFenceTrimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// A local head at or beyond a required one of the same stream: a newer owner generation, or the
// same one at an equal or later sequence.
bool davevaFenceReaches(const DavevaHead& local, const DavevaHead& required) {
    // The generation is compared first: local generation 3 with sequence 1 reaches required
    // generation 2 with sequence 50. With generation 3 on both sides, sequence 7 reaches 7 but 6
    // does not.
    return local.ownerGeneration != required.ownerGeneration
               ? local.ownerGeneration > required.ownerGeneration
               : local.snapshotSeq >= required.snapshotSeq;
}

void davevaFenceLog(const std::string& line) {
    logNotice(LogCategory::locks, "LOCKTRACE fence " + line);
}

} // namespace

// The coroutines behind satisfied; as a nested type they may use the fence's private members.
// Functions taking `self` by value hold their own copy in the coroutine frame. Those taking it by
// reference depend on a caller that awaits them to the end, as the callers here do. Strings are
// passed by value so that each frame owns them across its suspensions.
struct DavevaLockFence::Bodies {
    // A checkout of a branch: the worktree's folder as git lists it, and what a run confined to
    // it needs.
    struct Checkout {
        std::string folder;
        std::optional<GitRunner::Confinement> confinement; // none when its git folder is unknown
    };

    static asio::awaitable<GitCommandResult>
    run(const DavevaLockFence& self, std::vector<std::string> arguments, std::string folder, GitRunner git) {
        // The callable owns its runner, arguments and folder, so it refers to nothing in this
        // frame while git runs.
        auto running = callOn(self.executor_, [git = std::move(git), arguments = std::move(arguments),
                                               folder = std::move(folder)] {
            return git.run(arguments, folder, {}, davevaFenceTimeout);
        });
        co_return co_await std::move(running);
    }
    static asio::awaitable<GitCommandResult> run(const DavevaLockFence& self,
                                                 std::vector<std::string> arguments, std::string folder) {
        auto running = run(self, std::move(arguments), std::move(folder), self.git_);
        co_return co_await std::move(running);
    }

    // The exit status of a step, or nothing when git could not run or ran out of time.
    static asio::awaitable<std::optional<GitCommandResult>>
    attempt(const DavevaLockFence& self, std::vector<std::string> arguments, std::string folder) {
        // Only GitError becomes nothing. A non-zero exit still comes back as a result, so callers
        // test both that there is a result and that it is ok; other exceptions pass through.
        try {
            auto running = run(self, std::move(arguments), std::move(folder));
            co_return co_await std::move(running);
        } catch (const GitError&) {
            co_return std::nullopt;
        }
    }

    static asio::awaitable<bool> commitPresent(const DavevaLockFence& self, std::string sha,
                                               std::string repo) {
        // Text that isObjectName refuses is never handed to git.
        if (!DavevaRestore::isObjectName(sha)) co_return false;
        // The `^{commit}` suffix makes git resolve the name to a commit, so an existing blob or
        // tree does not count. A git that could not run counts as not present, too.
        auto testing =
            attempt(self, {"cat-file", "-e", "--end-of-options", sha + "^{commit}"}, std::move(repo));
        const std::optional<GitCommandResult> result = co_await std::move(testing);
        co_return result && result->ok();
    }

    // A full branch ref git accepts, under "refs/heads/", whose name no option parser could take
    // for an option.
    static asio::awaitable<bool> validBranchRef(const DavevaLockFence& self, std::string ref,
                                                std::string repo) {
        if (!ref.starts_with(davevaFenceHeadsPrefix)) co_return false;
        const std::string_view name = std::string_view(ref).substr(davevaFenceHeadsPrefix.size());
        // For example, `refs/heads/-x` leaves the name `-x` and is turned away before git is
        // asked.
        if (name.empty() || name.starts_with("-")) co_return false;
        auto checking = attempt(self, {"check-ref-format", ref}, std::move(repo));
        const std::optional<GitCommandResult> result = co_await std::move(checking);
        co_return result && result->ok();
    }

    // Imports the history leading up to manifest `id` in two passes: a walk back along the parent
    // links that collects what is missing, then the imports. With M3 → M2 → M1 and the tip of M1
    // already present, `missing` holds M3, M2, and the reverse loop applies M2, then M3. A missing
    // key, a missing or unreadable manifest, or a failed import gives false.
    static asio::awaitable<bool> applyChain(DavevaLockFence self, std::string id, std::string uuid,
                                            std::string repo) {
        std::optional<DavevaCrypto::KeyRing> key =
            self.keyProvider_ ? self.keyProvider_(uuid) : std::optional<DavevaCrypto::KeyRing>{};
        // Checked before the walk, as without a key none of the packs could be opened; an empty
        // keyProvider_ ends here as well.
        if (!key) co_return false;
        const DavevaCrypto crypto(*key);
        // Back from the manifest until one whose tip the repository has: its history and all
        // before it are there already.
        std::vector<DavevaManifest> missing;
        std::string cursor = std::move(id);
        for (;;) {
            std::optional<DavevaManifest> manifest;
            try {
                auto reading = self.store_->manifest(uuid, cursor);
                manifest = co_await std::move(reading);
            } catch (const std::exception&) {
                co_return false;
            }
            if (!manifest) co_return false;
            // A manifest without a tip cannot show that its history is present, so it is collected
            // and the walk goes on to its parent.
            if (manifest->branchTipSHA) {
                auto testing = commitPresent(self, *manifest->branchTipSHA, repo);
                if (co_await std::move(testing)) break;
            }
            // Copied out before the manifest is moved into `missing`; afterwards the moved-from
            // manifest could no longer be relied on for it.
            std::optional<std::string> parent = manifest->parentManifest;
            missing.push_back(std::move(*manifest));
            // The first manifest of the stream has no parent: the walk ends without a known tip
            // and everything collected gets applied.
            if (!parent) break;
            cursor = std::move(*parent);
        }
        const DavevaRestore restore(self.executor_, self.git_, self.store_, self.keyProvider_);
        // Oldest first: each pack is thin against the history before it.
        for (auto manifest = missing.rbegin(); manifest != missing.rend(); ++manifest) {
            try {
                auto importing = restore.apply(std::move(*manifest), crypto, repo);
                co_await std::move(importing);
            } catch (const std::exception&) {
                co_return false;
            }
        }
        co_return true;
    }

    // The git folder of the linked worktree at `folder`: the entry of the common folder's
    // "worktrees" whose "gitdir" names the worktree's ".git"; the common folder itself for the
    // main worktree. Nothing when neither matches.
    static std::optional<std::string> gitDirOf(const std::string& folder, const std::string& commonDir) {
        const std::string worktree = canonicalWorktreePath(folder);
        // In the main worktree `.git` is the common folder itself, as `/r/.git` is for `/r`. In a
        // linked worktree `.git` is a file of its own, so the paths differ and the entries below
        // are searched. Both sides are made canonical so that different spellings of one path
        // still match.
        if (canonicalWorktreePath((fs::path(worktree) / ".git").string()) == canonicalWorktreePath(commonDir))
            return commonDir;
        // With the error code, a missing or unreadable "worktrees" folder ends the loop and gives
        // nothing instead of throwing.
        std::error_code error;
        for (fs::directory_iterator entry(fs::path(commonDir) / "worktrees", error), end;
             !error && entry != end; entry.increment(error)) {
            std::ifstream in(entry->path() / "gitdir");
            const std::string named = davevaFenceTrimmed(
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
            // A "gitdir" that is missing or cannot be read yields empty text, and its entry is
            // passed over.
            if (named.empty()) continue;
            // The file names the `.git` inside the worktree, so the parent is the worktree:
            // `/w/a/.git` gives `/w/a`.
            if (canonicalWorktreePath(fs::path(named).parent_path().string()) == worktree)
                return entry->path().string();
        }
        return std::nullopt;
    }

    // Where `branch` (short name) is checked out in the repository, if anywhere. Raises when
    // the worktrees cannot be listed: a branch whose checkouts are unknown is not moved.
    static asio::awaitable<std::optional<Checkout>> checkoutOf(const DavevaLockFence& self,
                                                               std::string branch, std::string repo) {
        // `-z` ends each line with a NUL, so a folder whose name contains a newline can still be
        // told apart.
        auto listing = run(self, {"worktree", "list", "--porcelain", "-z"}, repo);
        const GitCommandResult listed = co_await std::move(listing);
        if (!listed.ok())
            throw GitError::commandFailed("git worktree list --porcelain -z", listed.status, listed.stderr);
        const std::map<std::string, std::string> branches = parseWorktreeBranches(listed.stdout);
        const auto found = branches.find(branch);
        if (found == branches.end()) co_return std::nullopt;
        Checkout checkout{.folder = found->second, .confinement = std::nullopt};
        auto locating = run(self, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, repo);
        const GitCommandResult common = co_await std::move(locating);
        // A failure here is not raised, unlike one of the listing. The checkout is still reported,
        // only without a confinement, and advanceCheckout then declines to touch it. Reporting no
        // checkout instead would let fastForward move the ref beneath it.
        if (common.ok()) {
            const std::string commonDir = davevaFenceTrimmed(common.stdout);
            if (std::optional<std::string> gitDir = gitDirOf(checkout.folder, commonDir))
                checkout.confinement = GitRunner::Confinement{checkout.folder, std::move(*gitDir), commonDir};
        }
        co_return checkout;
    }

    // The checkout brought forward to `sha` by a fast-forward merge in it, which also moves
    // its branch; refused when its local changes would be overwritten.
    static asio::awaitable<bool> advanceCheckout(const DavevaLockFence& self, const Checkout& checkout,
                                                 std::string ref, std::string sha) {
        if (!checkout.confinement) {
            davevaFenceLog("hold ref=" + ref + " checkout=" + checkout.folder +
                           ": its git folder is not known");
            co_return false;
        }
        // Whoever can write a chat's worktree can point its ".git" elsewhere; these runs read
        // the repository's own folders only, and run no hook.
        const GitRunner confined = self.git_.confinedTo(*checkout.confinement);
        // The worktree list was read in an earlier step and the checkout may have switched since,
        // so HEAD is asked again just before the merge, which moves whatever branch HEAD names. On
        // a detached HEAD symbolic-ref fails, which counts as no longer having the branch.
        auto asking = run(self, {"symbolic-ref", "-q", "HEAD"}, checkout.folder, confined);
        const GitCommandResult head = co_await std::move(asking);
        if (!head.ok() || davevaFenceTrimmed(head.stdout) != ref) {
            davevaFenceLog("hold ref=" + ref + " checkout=" + checkout.folder +
                           ": it no longer has the branch");
            co_return false;
        }
        // `--ff-only` makes git refuse instead of creating a merge commit, and `--no-autostash`
        // overrides a configured autostash, so local changes are not stashed away and reapplied.
        auto merging = run(self, {"merge", "--ff-only", "--no-autostash", "--quiet", "--end-of-options", sha},
                           checkout.folder, confined);
        const GitCommandResult merged = co_await std::move(merging);
        if (!merged.ok()) {
            davevaFenceLog("hold ref=" + ref + " checkout=" + checkout.folder +
                           ": the checkout cannot be brought forward: " + davevaFenceTrimmed(merged.stderr));
            co_return false;
        }
        co_return true;
    }

    // Makes the branch contain `sha` without taking commits away from it. A branch that does not
    // exist is created at `sha`; one already at or past it is left alone and counts as done; one
    // that has diverged gives false; one that is behind is moved, through its checkout if there is
    // one and directly otherwise. Git failures and exceptions give false.
    static asio::awaitable<bool> fastForward(DavevaLockFence self, std::string ref, std::string sha,
                                             std::string repo) {
        if (!DavevaRestore::isObjectName(sha)) co_return false;
        auto validating = validBranchRef(self, ref, repo);
        if (!co_await std::move(validating)) {
            davevaFenceLog("hold ref=" + ref + ": not a branch ref");
            co_return false;
        }
        const std::string branch = ref.substr(davevaFenceHeadsPrefix.size());
        try {
            auto reading = attempt(self, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref}, repo);
            const std::optional<GitCommandResult> read = co_await std::move(reading);
            // Taken when the ref does not resolve, and also when the lookup itself could not run.
            if (!read || !read->ok()) {
                // A branch that does not exist yet can still be the unborn HEAD of a checkout.
                auto finding = checkoutOf(self, branch, repo);
                if (const std::optional<Checkout> checkout = co_await std::move(finding)) {
                    davevaFenceLog("hold ref=" + ref + " checkout=" + checkout->folder +
                                   ": the branch is unborn there");
                    co_return false;
                }
                // The empty old value: made only if nobody made it in the meantime.
                auto creating = run(self, {"update-ref", "--end-of-options", ref, sha, ""}, repo);
                const GitCommandResult created = co_await std::move(creating);
                co_return created.ok();
            }
            const std::string current = davevaFenceTrimmed(read->stdout);
            if (current == sha) co_return true;
            // With history A, B, C, a branch at C and `sha` B, this test succeeds and the branch
            // stays at C: newer local commits are kept.
            auto containing =
                attempt(self, {"merge-base", "--is-ancestor", "--end-of-options", sha, current}, repo);
            const std::optional<GitCommandResult> contains = co_await std::move(containing);
            if (contains && contains->ok()) co_return true;
            // The opposite case: a branch at B with `sha` C may move forward. If each side has a
            // commit the other lacks, neither test succeeds and the branch is not touched.
            auto behind =
                attempt(self, {"merge-base", "--is-ancestor", "--end-of-options", current, sha}, repo);
            const std::optional<GitCommandResult> forward = co_await std::move(behind);
            if (!forward || !forward->ok()) co_return false;

            // Moving only the ref of a checked-out branch would leave the index and files at the
            // old commit, and the difference would show up as local changes. So an existing
            // checkout is advanced by a merge instead.
            auto finding = checkoutOf(self, branch, repo);
            const std::optional<Checkout> checkout = co_await std::move(finding);
            std::error_code ignored;
            // If the listed folder is gone there are no files to bring forward, and the ref alone
            // is moved below. An error while looking counts as no folder.
            if (checkout && fs::is_directory(checkout->folder, ignored)) {
                auto advancing = advanceCheckout(self, *checkout, ref, sha);
                co_return co_await std::move(advancing);
            }
            // `current` is given as the expected old value, so git refuses the update if the
            // branch has moved since it was read above.
            auto moving = run(self, {"update-ref", "--end-of-options", ref, sha, current}, repo);
            const GitCommandResult moved = co_await std::move(moving);
            co_return moved.ok();
        } catch (const std::exception&) {
            co_return false;
        }
    }

    static asio::awaitable<bool> satisfiedBy(DavevaLockFence self, std::vector<DavevaHead> required) {
        // Nothing required is satisfied without looking at the store.
        if (required.empty()) co_return true;
        try {
            for (const DavevaHead& head : required) {
                // The heads table is searched by whole stream key, so the project's UUID is first
                // brought to the form parseUUIDString returns. A required head written in lower
                // case would otherwise miss its entry. Text that is no UUID cannot be satisfied.
                const std::optional<std::string> uuid = parseUUIDString(head.key.projectUUID);
                if (!uuid) co_return false;
                DavevaStreamKey key = head.key;
                key.projectUUID = *uuid;
                auto loading = self.store_->heads(*uuid);
                const DavevaShardStore::HeadsTable heads = co_await std::move(loading);
                const auto local = heads.find(key);
                if (local == heads.end() || !davevaFenceReaches(local->second, head)) co_return false;

                const std::optional<std::string> repo = self.repoPath_ ? self.repoPath_(*uuid) : std::nullopt;
                // Without a repository for the project here, the stored head is all that can be
                // asked for.
                if (!repo) continue;
                auto reading = self.store_->manifest(*uuid, head.manifestID);
                const std::optional<DavevaManifest> manifest = co_await std::move(reading);
                if (!manifest) co_return false;
                // Other payload kinds, and packs without a tip, name no commit to look for in git,
                // so the head check suffices.
                if (manifest->payloadKind != DavevaPayloadKind::gitPack || !manifest->branchTipSHA) continue;

                const std::string& tip = *manifest->branchTipSHA;
                // When the tip is already there the import is skipped, but the branch is still
                // checked: a commit can be in the repository without being on that branch.
                auto testing = commitPresent(self, tip, *repo);
                if (!co_await std::move(testing)) {
                    auto importing = applyChain(self, head.manifestID, *uuid, *repo);
                    if (!co_await std::move(importing)) co_return false;
                    // applyChain reports only that its imports went through, so the tip itself is
                    // looked up again before a branch is moved to it.
                    auto retesting = commitPresent(self, tip, *repo);
                    if (!co_await std::move(retesting)) co_return false;
                }
                if (manifest->branch) {
                    auto forwarding = fastForward(self, *manifest->branch, tip, *repo);
                    if (!co_await std::move(forwarding)) co_return false;
                }
            }
        } catch (...) {
            // Whatever was thrown by the store, git or a provider, the answer is "not satisfied"
            // and the exception does not reach the caller.
            co_return false;
        }
        co_return true;
    }
};

// keyProvider and repoPath may be empty functions: without the first no chain can be imported, and
// without the second every project counts as having no repository here. The store is called
// without a check, so it must not be null.
DavevaLockFence::DavevaLockFence(asio::any_io_executor executor, GitRunner git,
                                 std::shared_ptr<DavevaShardStore> store, DavevaKeyProvider keyProvider,
                                 RepoPathProvider repoPath)
    : executor_(std::move(executor)), git_(std::move(git)), store_(std::move(store)),
      keyProvider_(std::move(keyProvider)), repoPath_(std::move(repoPath)) {}

// The call copies the fence into the coroutine's frame, so the returned awaitable does not depend
// on this object staying alive.
asio::awaitable<bool> DavevaLockFence::satisfied(std::vector<DavevaHead> requiredHeads) const {
    return Bodies::satisfiedBy(*this, std::move(requiredHeads));
}

} // namespace morvane
