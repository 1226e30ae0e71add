// The session controller's git actions: the worktree's diff, what of the chat's work is not yet
// merged or shippable, integrating its branch into its ship target, bringing the parent into
// the worktree when a file lock is granted, and discarding the worktree. Git runs on the
// blocking executor; the bodies run on the strand.

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "SessionControllerState.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A moment of an integration as the blocking thread reports it to the strand.
struct GitMoment {
    enum class Kind { committed, stashed, synced, signedCommit };
    Kind kind = Kind::committed;
    std::string commit; // signedCommit only
};

// Turns a plain function into an awaitable that runOn can carry to another executor. Nothing in it
// suspends, so `work` holds the thread that resumes it until it returns, which is why it must not
// be awaited directly on the strand. An Asio awaitable starts only when it is awaited, so building
// one runs no git.
asio::awaitable<void> runGitWork(std::function<void()> work) {
    work();
    co_return;
}

} // namespace

// Emits the channel's members for GitMoment, a type of the unnamed namespace that no other source
// file can name. An explicit instantiation has to stand in a namespace that encloses the template,
// so the unnamed namespace closes before this line and opens again after it.
template class EventChannel<GitMoment>;

namespace {

// What the caller wants to hear about. Any of them may be empty; runMoment tests each one before
// calling it.
struct MomentCallbacks {
    SessionController::GitMomentCallback onCommit;
    SessionController::GitMomentCallback onStash;
    SessionController::GitMomentCallback onSync;
    SessionController::SignedCommitCallback onSigned;
};

// The git work on the blocking executor. It finishes the channel however it ends, so that the
// drain beside it ends too, and keeps its failure as a value: a throw would cancel the drain.
asio::awaitable<void> blockingStep(asio::any_io_executor blocking, std::function<void()> work,
                                   std::shared_ptr<EventChannel<GitMoment>> moments,
                                   std::shared_ptr<std::exception_ptr> failure) {
    // Catches on the blocking thread itself. `failure` is a shared pointer to the slot, so what is
    // stored here can be read by runWithMoments once the step has ended.
    std::function<void()> guarded = [work = std::move(work), failure] {
        try {
            work();
        } catch (...) {
            *failure = std::current_exception();
        }
    };
    // Covers a failure of the hop itself, as opposed to one of `work`.
    try {
        co_await runOn(blocking, runGitWork(std::move(guarded)));
    } catch (...) {
        // The first failure wins: an error from the hop must not hide one that `work` already left
        // in the slot.
        if (!*failure) *failure = std::current_exception();
    }
    // Reached on both paths, because neither catch above lets anything out. Without it the drain
    // would wait for a further moment and runWithMoments would not return.
    moments->finish();
}

// Takes both arguments by reference into a coroutine, so the caller must keep them alive until the
// await ends. drainMoments does so by holding them in its own frame. A moment whose callback is
// empty is dropped without a word.
asio::awaitable<void> runMoment(const MomentCallbacks& callbacks, const GitMoment& moment) {
    switch (moment.kind) {
    case GitMoment::Kind::committed:
        if (callbacks.onCommit) co_await callbacks.onCommit();
        break;
    case GitMoment::Kind::stashed:
        if (callbacks.onStash) co_await callbacks.onStash();
        break;
    case GitMoment::Kind::synced:
        if (callbacks.onSync) co_await callbacks.onSync();
        break;
    case GitMoment::Kind::signedCommit:
        if (callbacks.onSigned) co_await callbacks.onSigned(moment.commit);
        break;
    }
}

// Runs the caller's callbacks on the strand as the moments arrive, until the git work ends.
asio::awaitable<void> drainMoments(std::shared_ptr<EventStream<GitMoment>> stream,
                                   MomentCallbacks callbacks) {
    // Each callback is awaited before the next moment is taken, so two callbacks of one
    // integration do not overlap, and a slow one delays those after it.
    for (;;) {
        // An empty optional is the end of the stream, which follows from the finish() in
        // blockingStep.
        std::optional<GitMoment> moment = co_await stream->next();
        if (!moment) break;
        try {
            co_await runMoment(callbacks, *moment);
        } catch (...) {
            // The moments are notices to the chat; the git work they report has happened.
            logError(LogCategory::session,
                     "an integration callback failed: " + describe(std::current_exception()));
        }
    }
}

// Runs the git work and the callbacks side by side: blockingStep yields moments into the channel,
// drainMoments takes them out, and the slot `failure` carries an error past both. The caller sees
// that error only when the drain has ended too, so the moments reported before a failure still
// reach their callbacks.
asio::awaitable<void>
runWithMoments(asio::any_io_executor blocking,
               std::function<void(const std::shared_ptr<EventChannel<GitMoment>>&)> work,
               MomentCallbacks callbacks) {
    auto moments = std::make_shared<EventChannel<GitMoment>>();
    std::shared_ptr<EventStream<GitMoment>> stream = EventChannel<GitMoment>::reader(moments);
    auto failure = std::make_shared<std::exception_ptr>();
    // Ties the channel to `work`, so that blockingStep can take a function without arguments.
    std::function<void()> bound = [work = std::move(work), moments] { work(moments); };
    // Neither coroutine runs yet; both start at the `&&` below.
    asio::awaitable<void> step = blockingStep(std::move(blocking), std::move(bound), moments, failure);
    asio::awaitable<void> drain = drainMoments(stream, std::move(callbacks));
    // Waits for both to complete. Should either one throw, this operator cancels the other, which
    // is why the two keep their exceptions to themselves. It starts them on the executor of this
    // coroutine, so the drain stays on the strand and only the step hops away.
    co_await (std::move(step) && std::move(drain));
    // Safe to read without a lock only here, after the step that writes it has completed.
    if (*failure) std::rethrow_exception(*failure);
}

// Runs `work` on the blocking executor and passes its failure on.
template <class R> asio::awaitable<R> onGit(asio::any_io_executor blocking, std::function<R()> work) {
    // There is no variable of type void, so a bool takes its place and one body serves both cases.
    // Any other R must be default constructible and assignable.
    std::conditional_t<std::is_void_v<R>, bool, R> result{};
    std::exception_ptr failure;
    // Captures references into this coroutine's frame, so the function must not be called once the
    // co_await below has returned.
    std::function<void()> wrapped = [&] {
        try {
            if constexpr (std::is_void_v<R>)
                work();
            else
                result = work();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    co_await runOn(blocking, runGitWork(std::move(wrapped)));
    // Thrown again after the hop, so the caller's catch runs where the caller runs and not on the
    // blocking thread.
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return result;
}

} // namespace

GitRef SessionController::shipTarget(const Session& session, const Project& project) {
    // The store ships to the same place, so the rule lives with the record.
    return session.shipDestination(project);
}

// The refs to bring in when a lock is granted, in the order updateFromParent works through them:
// the parent, or the default branch if the session has none, then the ship target if its name
// differs. A parent "dev" with the target "main" gives {dev, main}; when both are "main" the list
// is {main}, so the same branch is not merged twice.
std::vector<GitRef> SessionController::updateOnGrantSources(const Session& session, const Project& project) {
    std::vector<GitRef> sources{session.parentRef ? GitRef(*session.parentRef) : project.defaultBranch};
    GitRef target = shipTarget(session, project);
    if (target.value != sources.front().value) sources.push_back(std::move(target));
    return sources;
}

using ControllerPtr = std::shared_ptr<SessionController>;

// The bodies behind the public methods at the end of the file. Each coroutine takes `self` by
// value, so its frame keeps the controller, and with it the state, alive while git runs. What the
// git work needs is copied into the lambda first, since the blocking thread must not read the
// state.
struct SessionControllerGitActions {
    // The way in to the state for each body: a call that did not go through onStrand meets the
    // check before it touches anything.
    static SessionController::State& st(const ControllerPtr& self) {
        MORVANE_CHECK_ON_STRAND(self->state_->strand);
        return *self->state_;
    }

    // Leaves out the project, which the callers test themselves. When something is missing, diff
    // and integrate throw, while removeWorktree, filesNotIn and updateFromParent end quietly with
    // nothing done.
    static bool hasGitContext(const SessionController::State& s) { return s.worktreeManager && s.worktree; }

    static asio::awaitable<Diff> diff(ControllerPtr self, DiffOptions options) {
        auto& s = st(self);
        if (!hasGitContext(s)) throw BackendError::unsupported("SessionController has no git context");
        if (!s.project) throw BackendError::unsupported("no project configured");
        std::shared_ptr<WorktreeManaging> manager = s.worktreeManager;
        const Worktree worktree = *s.worktree;
        const Project project = *s.project;
        std::function<Diff()> work = [manager, worktree, project, options] {
            return manager->diff(worktree, project, options);
        };
        co_return co_await onGit(s.blocking, std::move(work));
    }

    // Runs after the shutdown: the worktree and the project are fixed at construction, so the
    // shutdown in between cannot change what is removed.
    static asio::awaitable<void> removeWorktree(ControllerPtr self, bool force) {
        auto& s = st(self);
        // A chat without a worktree has nothing to remove, so its discard succeeds.
        if (!hasGitContext(s) || !s.project) co_return;
        std::shared_ptr<WorktreeManaging> manager = s.worktreeManager;
        const Worktree worktree = *s.worktree;
        const Project project = *s.project;
        std::function<void()> work = [manager, worktree, project, force] {
            manager->discard(worktree, project, force);
        };
        co_await onGit(s.blocking, std::move(work));
    }

    // The one body of unmergedFiles and shippableFiles, which differ only in the ref they compare
    // with. An empty list means either that no file is outstanding or that there is no git context
    // or project.
    static asio::awaitable<std::vector<std::string>> filesNotIn(ControllerPtr self, bool againstShipTarget) {
        auto& s = st(self);
        if (!hasGitContext(s) || !s.project) co_return std::vector<std::string>{};
        // For a session whose parent is "dev" and whose ship target is "main", `false` compares
        // with dev and `true` with main. Without a parent, `false` falls back to the project's
        // default branch.
        const GitRef target = againstShipTarget ? SessionController::shipTarget(s.session, *s.project)
                                                : (s.session.parentRef ? GitRef(*s.session.parentRef)
                                                                       : s.project->defaultBranch);
        std::shared_ptr<WorktreeManaging> manager = s.worktreeManager;
        const Worktree worktree = *s.worktree;
        const Project project = *s.project;
        std::function<std::vector<std::string>()> work = [manager, worktree, project, target] {
            return manager->unmergedFiles(worktree, project, target);
        };
        std::vector<std::string> files = co_await onGit(s.blocking, std::move(work));
        co_return files;
    }

    // Commits if needed and integrates the branch, reporting its steps as moments on the way.
    // Nothing of the session is read after the hop: target, title and worktree are taken
    // beforehand, so a change to the record during the git run does not affect it.
    static asio::awaitable<IntegrationResult> integrate(ControllerPtr self, IntegrationStrategy strategy,
                                                        std::optional<CommitOption> commit,
                                                        MomentCallbacks callbacks) {
        auto& s = st(self);
        if (!hasGitContext(s)) throw BackendError::unsupported("SessionController has no git context");
        if (!s.project) throw BackendError::unsupported("no project configured");
        std::shared_ptr<WorktreeManaging> manager = s.worktreeManager;
        const Worktree worktree = *s.worktree;
        const Project project = *s.project;
        const GitRef target = SessionController::shipTarget(s.session, project);
        // Without an option from the caller, a session titled "Fix login" is committed as
        // "Morvane: Fix login".
        const CommitOption option =
            commit ? *commit : CommitOption::autoCommit("Morvane: " + s.session.title);
        // runWithMoments returns no value, so the result travels through this shared object. If
        // the work fails, the exception leaves before the co_return below, and the default result
        // made here is not mistaken for an outcome.
        auto result = std::make_shared<IntegrationResult>();
        std::function<void(const std::shared_ptr<EventChannel<GitMoment>>&)> work =
            [manager, worktree, project, target, option, strategy,
             result](const std::shared_ptr<EventChannel<GitMoment>>& moments) {
                // These lambdas run on the blocking thread and only yield a moment; the caller's
                // own callback runs later, in drainMoments. They refer to `moments`, a parameter
                // of the enclosing lambda, so the manager may call them only until
                // finalizeAndIntegrate returns.
                const std::function<void()> onCommitted = [&] {
                    moments->yield({GitMoment::Kind::committed, {}});
                };
                WorktreeIntegrator::Callbacks steps{
                    .onStash =
                        [&] {
                            moments->yield({GitMoment::Kind::stashed, {}});
                        },
                    .onSync =
                        [&] {
                            moments->yield({GitMoment::Kind::synced, {}});
                        },
                    .onSigned =
                        [&](const std::string& signedCommit) {
                            moments->yield({GitMoment::Kind::signedCommit, signedCommit});
                        },
                };
                *result = manager->finalizeAndIntegrate(worktree, project, option, onCommitted, target,
                                                        strategy, std::nullopt, steps);
            };
        co_await runWithMoments(s.blocking, std::move(work), std::move(callbacks));
        co_return *result;
    }

    // Updates the worktree from each source in turn and reports only what the agent has not been
    // told before. The state remembers the last blob reported for each source and path; a file
    // that is still at that blob is left out of the result.
    static asio::awaitable<LockUpdateResult> updateFromParent(ControllerPtr self,
                                                              std::vector<std::string> requestedFiles) {
        auto& s = st(self);
        if (!hasGitContext(s) || !s.project) co_return LockUpdateResult{};
        const std::vector<GitRef> sources = SessionController::updateOnGrantSources(s.session, *s.project);
        // A set, so a file that both sources changed is listed once, and the list comes out
        // sorted.
        std::set<std::string> newlyChanged;
        std::vector<std::string> diffs;
        for (const GitRef& source : sources) {
            std::shared_ptr<WorktreeManaging> manager = s.worktreeManager;
            const Worktree worktree = *s.worktree;
            const Project project = *s.project;
            std::function<ParentUpdate()> work = [manager, worktree, project, source, requestedFiles] {
                return manager->updateFromParent(worktree, project, source, requestedFiles);
            };
            ParentUpdate update;
            try {
                update = co_await onGit(s.blocking, std::move(work));
            } catch (...) {
                // One source that fails does not stop the others: it is logged and counts as
                // having brought nothing.
                logError(LogCategory::session, "updating " + s.session.id.rawValue() + " from " +
                                                   source.value +
                                                   " failed: " + describe(std::current_exception()));
                continue;
            }
            auto& state = st(self); // back on the strand after the git run
            // A conflict ends the update at once. The result then names the conflicted paths and
            // carries no diff.
            if (!update.conflicts.empty()) {
                LockUpdateResult conflicted{
                    .kind = LockUpdateResult::Kind::conflicted, .files = {}, .diff = {}};
                for (const ConflictedPath& conflict : update.conflicts)
                    conflicted.files.push_back(conflict.path);
                co_return conflicted;
            }
            bool sourceBroughtNew = false;
            for (const std::string& path : update.changedFiles) {
                // A path without an entry in changedBlobs is remembered with an empty blob ID, and
                // compared like any other.
                auto blob = update.changedBlobs.find(path);
                std::string blobID = blob == update.changedBlobs.end() ? std::string() : blob->second;
                // The source is part of the key, as the same path can be at different blobs in two
                // branches: "dev:src/a.cpp" and "main:src/a.cpp" are tracked apart.
                const std::string key = source.value + ":" + path;
                auto known = state.regroundedParentBlobs.find(key);
                // If a.cpp was reported at blob 1f, a later grant that finds 1f again skips it,
                // while one that finds 2c stores 2c and reports the file anew.
                if (known != state.regroundedParentBlobs.end() && known->second == blobID) continue;
                state.regroundedParentBlobs[key] = std::move(blobID);
                newlyChanged.insert(path);
                sourceBroughtNew = true;
            }
            // The diff is kept whole or not at all: one new file is enough to include everything
            // the source's diff holds, known files too.
            if (sourceBroughtNew && !update.diff.empty()) diffs.push_back(update.diff);
        }
        // Also the answer when git did bring changes but each of them had been reported before.
        if (newlyChanged.empty()) co_return LockUpdateResult{};
        std::string diff;
        for (const std::string& part : diffs) {
            if (!diff.empty()) diff += '\n';
            diff += part;
        }
        co_return LockUpdateResult{.kind = LockUpdateResult::Kind::changed,
                                   .files =
                                       std::vector<std::string>(newlyChanged.begin(), newlyChanged.end()),
                                   .diff = std::move(diff)};
    }
};

using GitActions = SessionControllerGitActions;

// `false` selects the parent. Like the other methods below it passes shared_from_this(), so the
// controller must be owned by a shared_ptr.
asio::awaitable<std::vector<std::string>> SessionController::unmergedFiles() {
    co_return co_await onStrand(state_->strand, &GitActions::filesNotIn, shared_from_this(), false);
}

// `true` selects the ship target.
asio::awaitable<std::vector<std::string>> SessionController::shippableFiles() {
    co_return co_await onStrand(state_->strand, &GitActions::filesNotIn, shared_from_this(), true);
}

asio::awaitable<IntegrationResult>
SessionController::integrate(IntegrationStrategy strategy, std::optional<CommitOption> commit,
                             GitMomentCallback onCommit, GitMomentCallback onStash, GitMomentCallback onSync,
                             SignedCommitCallback onSigned) {
    // The order must follow the fields of MomentCallbacks: the first three share a type, so a swap
    // would compile and report the wrong step.
    MomentCallbacks callbacks{std::move(onCommit), std::move(onStash), std::move(onSync),
                              std::move(onSigned)};
    co_return co_await onStrand(state_->strand, &GitActions::integrate, shared_from_this(), strategy,
                                std::move(commit), std::move(callbacks));
}

asio::awaitable<Diff> SessionController::diff(DiffOptions options) {
    co_return co_await onStrand(state_->strand, &GitActions::diff, shared_from_this(), options);
}

asio::awaitable<void> SessionController::discard(bool force) {
    // Comes first, so that the worktree is not removed under a running agent. If it throws, the
    // worktree stays; if the removal throws, the controller is already shut down.
    co_await shutdown();
    co_await onStrand(state_->strand, &GitActions::removeWorktree, shared_from_this(), force);
}

asio::awaitable<LockUpdateResult>
SessionController::updateFromParent(std::vector<std::string> requestedFiles) {
    co_return co_await onStrand(state_->strand, &GitActions::updateFromParent, shared_from_this(),
                                std::move(requestedFiles));
}

} // namespace morvane
