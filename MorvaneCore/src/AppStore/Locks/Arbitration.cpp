// The store as the conflict coordinator's arbiter: before an agent of a Control project edits
// files, its chat takes the files' locks in its lock domain, here or at the Mac that holds the
// project's lock authority, and waits (with a note and the contention state) while another
// chat holds them.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/ShipStatus.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Three seconds in nanoseconds, the unit sleepFor is given; the pause between two requests to an
// authority that has not decided.
constexpr std::uint64_t authorityRetryNanos = 3'000'000'000;

// Used for waits on another chat as well as waits on the authority.
constexpr std::string_view waitIcon = "hourglass";
constexpr std::string_view regroundIcon = "arrow.triangle.2.circlepath";
constexpr std::string_view conflictIcon = "exclamationmark.triangle";

std::string waitNote(const std::string& paths, const std::string& holders) {
    return "Waiting for access to " + paths + " \u2014 held by " + holders +
           ". Resumes automatically when that work lands; "
           "the Control panel's File Locks section can release it manually.";
}

std::string regroundNote(const std::string& paths) {
    return "Re-grounding on " + paths +
           ": the parent advanced while acquiring the lock; the worktree is updated \u2014 re-issue your "
           "edit.";
}

// Only the first three paths: the agent is sent to the worktree, where it sees them all.
std::string updateConflictNote(const std::vector<std::string>& paths) {
    // The minimum keeps the end iterator inside the vector: two paths give both, five give the
    // first three.
    const std::vector<std::string> firstThree(paths.begin(),
                                              paths.begin() + std::min<std::size_t>(paths.size(), 3));
    return "Lock granted, but updating from the parent conflicted in " + text::joined(firstThree, ", ") +
           " \u2014 resolve in the worktree and retry.";
}

std::string unreachableNote(const std::string& authority) {
    return "Waiting for the lock authority (" + authority +
           ") \u2014 it is currently unreachable. Edits to locked files resume when it reconnects.";
}

// Takes a copy, so the caller's order is left alone. Sorting makes the same set of files compare
// equal in whatever order the agent named them.
std::vector<std::string> sortedPaths(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The worktree folder with its links resolved; the folder as given when it cannot be resolved
// (it may be gone while a chat still runs).
std::string resolvedFolder(const std::string& folder) {
    // With an error code the call reports a failure instead of throwing, which the fallback to the
    // given folder relies on.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::path(folder), error);
    if (error) return folder;
    std::string text = resolved.string();
    // The size check leaves the root folder as "/" instead of emptying it.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The part of `path` below `folder`, or nothing when `path` is not inside it. The folder itself
// answers an empty path, which no lock is taken on.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    // An empty folder contains nothing. That is the case for a chat without a worktree, whose
    // files then go on as they were given.
    if (folder.empty() || !path.starts_with(folder)) return std::nullopt;
    std::string_view rest = path.substr(folder.size());
    // A match must end at a folder boundary. For folder /w/app, the path /w/app2/x leaves "2/x"
    // and is refused, while /w/app/x leaves "/x", leading slash included.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return rest;
}

// Any kind of cancellation counts, be it terminal, partial or total.
bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

// Coroutine bodies as static functions that take what they need as arguments. Where one is given a
// raw `self` together with the weak state, it locks the state first and leaves `self` alone if
// that fails.
struct FileLocksArbitrationBodies {
    static asio::awaitable<ArbitrationOutcome> arbitrateOnMain(std::weak_ptr<AppStoreState> weak,
                                                               FileLocks* self, SessionID sessionID,
                                                               std::vector<std::string> files,
                                                               std::optional<std::string> toolUseID) {
        // A cancelled request must still clear the wait it recorded: each step checks for the
        // cancellation itself instead of being thrown out of its next wait.
        co_await asio::this_coro::throw_if_cancelled(false);
        // Held in this frame for the whole arbitration, so the store cannot go away during one of
        // its many waits.
        std::shared_ptr<AppStoreState> alive = weak.lock();
        if (!alive) co_return ArbitrationOutcome{};
        auto arbitrating =
            self->arbitrateOnMain(std::move(sessionID), std::move(files), std::move(toolUseID));
        ArbitrationOutcome outcome = co_await std::move(arbitrating);
        co_return outcome;
    }

    // The authority queued the request: the chat shows as waiting until the arbitration returns.
    static asio::awaitable<void> markRemoteWait(std::weak_ptr<AppStoreState> weak, FileLocks* self,
                                                SessionID sessionID, std::vector<std::string> files) {
        std::shared_ptr<AppStoreState> alive = weak.lock();
        if (!alive) co_return;
        // The holders stay empty, because the authority's callback says that the request was
        // queued but not who has the files.
        self->recordLockWait(sessionID, std::move(files), {});
    }

    // Until the authority decides: no answer (no peer client, no live link, an authority that
    // cannot serve locks, a link that ended) is asked again after 3 s, the chat told once in the
    // whole arbitration for each reason it waits (`toldWhy`: the last note written). Nothing once
    // the user has unpaired the authority.
    static asio::awaitable<std::optional<ArbitrationOutcome>>
    askAuthority(FileLocks& store, SessionID sessionID, std::shared_ptr<SessionController> controller,
                 std::string projectUUID, LockDomain domain, std::vector<std::string> files,
                 std::string authority, std::string& toldWhy) {
        // Cancellation is tested by hand after the waits below, so that it ends in a `cancelled`
        // outcome instead of an exception.
        co_await asio::this_coro::throw_if_cancelled(false);
        const ArbitrationOutcome cancelled{ConflictResolution::cancelled, std::nullopt};
        SessionID asked = sessionID;
        // Checked before the first request, so a chat that is already gone does not queue at the
        // authority.
        const bool deadAtStart = co_await store.lockWaiterIsDead(std::move(asked));
        if (deadAtStart) co_return cancelled;

        // The queued callback may run after the store is gone. It therefore carries the weak
        // state, which markRemoteWait locks before it uses `self`.
        const std::weak_ptr<AppStoreState> weak = store.state_.weakState();
        FileLocks* self = &store;
        const asio::any_io_executor main = store.main_;
        for (;;) {
            // Declared inside the loop, so a new round starts undecided. It stays empty without a
            // peer client, after a failed request or on an empty answer, and these cases go on to
            // the note and the pause.
            std::optional<DavevaLockDecisionMsg::Outcome> decision;
            if (std::shared_ptr<PeerClient> peer = store.state_.peerClient()) {
                // Delivered on the peer client's executor; applied on the main thread.
                auto onQueued = [weak, self, main, sessionID, files] {
                    // The callback is an ordinary function and cannot wait, so it starts the
                    // marking on the main executor and returns.
                    asio::co_spawn(main, markRemoteWait(weak, self, sessionID, files), asio::detached);
                };
                // Copies are made for the request because the moves below use them up, while the
                // originals are needed again for the next round.
                std::string project = projectUUID;
                std::string domainRef = domain.ref;
                std::string session = sessionID.rawValue();
                std::vector<std::string> paths = files;
                std::string from = authority;
                std::function<void()> queued = std::move(onQueued);
                try {
                    auto acquiring =
                        peer->davevaLockAcquire(std::move(project), std::move(domainRef), std::move(session),
                                                std::move(paths), std::move(from), std::move(queued));
                    std::optional<DavevaLockDecisionMsg::Outcome> answer = co_await std::move(acquiring);
                    decision = answer;
                } catch (const std::exception& error) {
                    // A request the link failed to carry is one the authority never decided.
                    logNotice(LogCategory::locks,
                              "LOCKTRACE remote acquire failed session=" + sessionID.rawValue() +
                                  " authority=" + authority + " error=" + error.what());
                }
            }
            // Tested before the decision is looked at, so a request that was cancelled meanwhile
            // answers `cancelled` whatever the authority said.
            const asio::cancellation_state afterRequest = co_await asio::this_coro::cancellation_state;
            if (isCancelled(afterRequest)) co_return cancelled;

            // The authority grants the lock, but the worktree is on this computer: it is brought
            // up to date here, and the result goes through the same mapping as a local grant.
            if (decision == DavevaLockDecisionMsg::Outcome::granted) {
                SessionID granted = sessionID;
                std::vector<std::string> grantedFiles = files;
                LockUpdateResult update =
                    co_await store.runUpdateOnGrant(std::move(granted), std::move(grantedFiles));
                ArbitrationOutcome outcome = co_await store.outcomeOfGrant(controller, update);
                co_return outcome;
            }
            if (decision == DavevaLockDecisionMsg::Outcome::cancelled) co_return cancelled;

            // Compares with the last note written, not with a list of earlier ones. Ten rounds
            // with an unreachable authority write one note; if the reason then changes, a second
            // follows.
            if (std::string note = store.authorityWaitNote(authority, projectUUID); note != toldWhy) {
                // Remembered before the wait below, and before the text is moved away.
                toldWhy = note;
                std::optional<std::string> icon(waitIcon);
                co_await controller->note(std::move(note), std::move(icon));
            }
            std::shared_ptr<MonotonicClock> clock = store.state_.sharedMonotonicClock();
            co_await sleepFor(*clock, authorityRetryNanos);
            // A cancellation can end the pause early, so it is looked for before anything is asked
            // again.
            const asio::cancellation_state afterPause = co_await asio::this_coro::cancellation_state;
            if (isCancelled(afterPause)) co_return cancelled;
            // The chat may have ended during the pause; without this check its request would be
            // repeated for as long as the authority stays silent.
            SessionID checked = sessionID;
            const bool dead = co_await store.lockWaiterIsDead(std::move(checked));
            if (dead) co_return cancelled;
            // Only after a pause: a hand-over that cannot be made comes back here, and must not
            // turn the wait into a busy loop.
            if (store.lockAuthorityUnpaired(authority)) co_return std::nullopt;
        }
    }

    // Runs the lock manager's acquire to its end whatever happens to the calling request: the
    // manager keeps a queued request when its caller goes away, so the wait state is cleared
    // only once the manager has answered.
    static asio::awaitable<AcquireOutcome> acquireDetached(std::shared_ptr<DavevaLockManager> manager,
                                                           asio::any_io_executor main, SessionID sessionID,
                                                           LockDomain domain,
                                                           std::vector<std::string> files) {
        auto acquiring = manager->acquire(std::move(sessionID), std::move(domain), std::move(files));
        // An empty slot takes the place of the one the spawned coroutine would get from its
        // caller, so a cancelled request does not reach into the manager's acquire. The caller
        // sees its own cancellation after the manager has answered.
        auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        // The frame owns the manager's pointer, which keeps the manager alive until the acquire
        // has ended.
        AcquireOutcome outcome = co_await asio::co_spawn(main, std::move(acquiring), std::move(uncancelled));
        co_return outcome;
    }
};

// Names files relative to the worktree, so the same file gets the same lock path in two chats with
// different worktrees. For worktree /w/a the file /w/a/src/x.cpp reaches `normalize` as
// /src/x.cpp, as does /w/b/src/x.cpp for worktree /w/b. A file outside the worktree is normalized
// as given.
std::vector<std::string> FileLocks::lockPathsFor(const std::vector<std::string>& files,
                                                 const std::string& worktreePath,
                                                 const std::string& resolvedPath) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const std::string& file : files) {
        std::string_view relative = file;
        // The agent may name a file through a link or by its real location, so both forms of the
        // folder are tried. With worktree /tmp/w resolved to /private/tmp/w, the file
        // /private/tmp/w/a.c fails the first test and passes the second, leaving /a.c.
        if (std::optional<std::string_view> rest = below(file, worktreePath))
            relative = *rest;
        else if (std::optional<std::string_view> resolvedRest = below(file, resolvedPath))
            relative = *resolvedRest;
        std::string path = ConflictDetector::normalize(relative);
        if (!path.empty()) paths.push_back(std::move(path));
    }
    return paths;
}

// Entry point that may be called from another executor: the work itself runs on the main one,
// where the tables are kept. The unnamed second argument is not used. The weak state means that a
// request still on its way does not hold the store open.
asio::awaitable<ArbitrationOutcome> FileLocks::arbitrate(SessionID sessionID, std::string,
                                                         std::vector<std::string> files,
                                                         std::optional<std::string> toolUseID) {
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    auto work = FileLocksArbitrationBodies::arbitrateOnMain(std::move(weak), this, std::move(sessionID),
                                                            std::move(files), std::move(toolUseID));
    ArbitrationOutcome outcome = co_await runOn(main_, std::move(work));
    co_return outcome;
}

// Settles first whether locks are needed at all, then who decides on them. A chat without a
// controller, a lock domain or a path to lock gets the default outcome. Otherwise the edit is
// noted and goes to the deciding authority, or to the local lock manager if there is none.
asio::awaitable<ArbitrationOutcome> FileLocks::arbitrateOnMain(SessionID sessionID,
                                                               std::vector<std::string> files,
                                                               std::optional<std::string> toolUseID) {
    auto found = state_.controllers().find(sessionID);
    if (found == state_.controllers().end()) co_return ArbitrationOutcome{};
    // Copied out of the map before the first wait, since other work may change the map during it
    // and leave `found` invalid.
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    // Refers into `snapshot`, which therefore has to stay in this frame until the end.
    const Session& session = snapshot.session;

    const std::optional<LockDomain> domain = lockDomain(session);
    if (!domain) co_return ArbitrationOutcome{};

    // The chat edits again: what it shipped before is no longer the whole of its work.
    if (state_.agentMergeShippedSessions().contains(sessionID))
        state_.modifyAgentMergeShippedSessions([&](auto& all) { all.erase(sessionID); });
    // A merged or skipped status describes finished work and is dropped once editing goes on;
    // other statuses are left as they are.
    if (auto status = state_.shipStatuses().find(sessionID);
        status != state_.shipStatuses().end() &&
        (status->second.is<ShipStatus::Merged>() || status->second.is<ShipStatus::Skipped>()))
        clearShipStatus(state_, sessionID);

    const std::string worktree = session.worktreePath.value_or("");
    const std::vector<std::string> paths =
        lockPathsFor(files, worktree, worktree.empty() ? std::string() : resolvedFolder(worktree));
    // Comes after the shipping marks are cleared, so an edit with nothing to lock still reopens
    // the chat's work.
    if (paths.empty()) co_return ArbitrationOutcome{};

    // Remembers which tool call last touched each path. A later edit of the same path replaces the
    // earlier ID, and a missing or empty ID leaves the record alone.
    if (toolUseID && !toolUseID->empty())
        table_.modifyEditToolUseByPath([&](auto& all) {
            auto& bySession = all[sessionID];
            for (const std::string& path : paths)
                bySession[path] = *toolUseID;
        });

    if (auto project = state_.projectsByID().find(session.projectID);
        project != state_.projectsByID().end()) {
        // Copied out before the next wait: the project map may change during it, and the iterator
        // is not used afterwards.
        const std::string projectUUID = DavevaService::projectUUID(project->second.id.rawValue());
        std::optional<std::string> authority = co_await decidingLockAuthority(projectUUID);
        // No authority means that this computer decides, and the request falls through to the
        // local lock manager.
        if (authority) {
            SessionID remote = sessionID;
            std::shared_ptr<SessionController> remoteController = controller;
            std::string remoteProject = projectUUID;
            LockDomain remoteDomain = *domain;
            std::vector<std::string> remotePaths = paths;
            std::string device = std::move(*authority);
            ArbitrationOutcome outcome = co_await proxyArbitrate(
                std::move(remote), std::move(remoteController), std::move(remoteProject),
                std::move(remoteDomain), std::move(remotePaths), std::move(device));
            co_return outcome;
        }
    }

    ArbitrationOutcome outcome = co_await arbitrateLocally(sessionID, controller, *domain, paths);
    co_return outcome;
}

// Shows the wait if there will be one, acquires, clears the wait, then turns the manager's answer
// into an outcome. Also reached from proxyArbitrate, when the decision comes back to this
// computer.
asio::awaitable<ArbitrationOutcome> FileLocks::arbitrateLocally(SessionID sessionID,
                                                                std::shared_ptr<SessionController> controller,
                                                                LockDomain domain,
                                                                std::vector<std::string> paths) {
    std::shared_ptr<DavevaLockManager> manager = state_.lockManager();
    SessionID testing = sessionID;
    LockDomain testedDomain = domain;
    std::vector<std::string> tested = paths;
    const bool blocks =
        co_await manager->wouldBlock(std::move(testing), std::move(testedDomain), std::move(tested));
    // Affects just what is shown and logged. The acquire below runs in either case, and its
    // answer, not this test, decides about the lock.
    if (blocks) {
        // Marked before the holders are collected, so the chat shows as waiting during those waits
        // too.
        table_.modifySessionsWaitingForAccess([&](auto& all) { all.insert(sessionID); });
        std::set<SessionID> deadlocked = co_await manager->deadlockedSessions();
        table_.setDeadlockedSessions(std::move(deadlocked));
        LockDomain heldDomain = domain;
        std::vector<std::string> wanted = paths;
        SessionID excluding = sessionID;
        std::vector<LockWaitInfo::Holder> holders =
            co_await contendedHolders(std::move(heldDomain), std::move(wanted), std::move(excluding));
        std::vector<std::string> sorted = sortedPaths(paths);
        // Identifies one particular wait by its files and holders. Paths b.c and a.c held by chat
        // S1 give "a.c|b.c|S1", the same as for a.c and b.c, so a retry with the files in another
        // order counts as the same wait.
        std::string signature = text::joined(sorted, "|");
        for (const auto& holder : holders)
            signature += "|" + holder.sessionID.rawValue();
        // Both texts are built before recordLockWait, which takes the holders over by move.
        const std::string pathText = lockPathList(paths);
        const std::string holderText = holderList(holders);
        recordLockWait(sessionID, std::move(sorted), std::move(holders));
        // The note is written again only when files or holders have changed, which keeps repeated
        // attempts from filling the chat. The signature is stored before the wait on the note, so
        // a second attempt meanwhile finds it.
        auto previous = table_.contentionNoteSignatures().find(sessionID);
        if (previous == table_.contentionNoteSignatures().end() || previous->second != signature) {
            table_.modifyContentionNoteSignatures([&](auto& all) { all[sessionID] = signature; });
            std::string note = waitNote(pathText, holderText);
            std::optional<std::string> icon(waitIcon);
            co_await controller->note(std::move(note), std::move(icon));
        }
        logNotice(LogCategory::locks, "LOCKTRACE arbitrate wait session=" + sessionID.rawValue() +
                                          " domain=" + domain.ref + " paths=" + text::joined(paths, ","));
    }

    // Started before the acquire, because the acquire may not return for as long as another chat
    // holds the files.
    startLockReconcileIfNeeded();
    SessionID acquiring = sessionID;
    LockDomain acquiredDomain = domain;
    std::vector<std::string> requested = paths;
    auto acquire = FileLocksArbitrationBodies::acquireDetached(
        manager, main_, std::move(acquiring), std::move(acquiredDomain), std::move(requested));
    AcquireOutcome acquired = co_await std::move(acquire);

    // Runs ahead of the early return below, so a cancelled request stops showing as waiting as
    // well.
    clearLockWait(sessionID);
    // Asked again because this chat's wait has ended, which may have dissolved a deadlock
    // published earlier.
    std::set<SessionID> deadlocked = co_await manager->deadlockedSessions();
    table_.setDeadlockedSessions(std::move(deadlocked));

    // Leaves before the note signature is erased: a new attempt against the same files and holders
    // stays quiet.
    if (acquired.kind == AcquireOutcome::Kind::cancelled)
        co_return ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt};

    SessionID seeded = sessionID;
    std::vector<std::string> candidates = paths;
    // Reached only with the lock granted, since a cancelled acquire has already returned.
    co_await seedMaterializedLockWork(std::move(seeded), controller, std::move(candidates));
    // The lock was obtained, so the next contention is news again and gets its own note, even with
    // the same files and holders.
    if (table_.contentionNoteSignatures().contains(sessionID))
        table_.modifyContentionNoteSignatures([&](auto& all) { all.erase(sessionID); });

    // A plain grant leaves this as constructed. The other two answers fill in the files, and the
    // diff where the worktree was changed.
    LockUpdateResult update;
    switch (acquired.kind) {
    case AcquireOutcome::Kind::grantedNeedsReground:
        update = {LockUpdateResult::Kind::changed, std::move(acquired.files), std::move(acquired.diff)};
        break;
    case AcquireOutcome::Kind::updateConflict:
        update = {LockUpdateResult::Kind::conflicted, std::move(acquired.files), {}};
        break;
    case AcquireOutcome::Kind::granted:
    // Listed so that the switch names each kind; a cancelled acquire has returned before this
    // point.
    case AcquireOutcome::Kind::cancelled:
        break;
    }
    ArbitrationOutcome outcome = co_await outcomeOfGrant(controller, update);
    co_return outcome;
}

// Common end of local and remote grants. A changed worktree lets the chat proceed with a notice of
// what moved, a conflict stops the edit, and a clean update proceeds without a word.
asio::awaitable<ArbitrationOutcome> FileLocks::outcomeOfGrant(std::shared_ptr<SessionController> controller,
                                                              const LockUpdateResult& update) {
    switch (update.kind) {
    case LockUpdateResult::Kind::changed: {
        std::string note = regroundNote(lockPathList(update.files));
        std::optional<std::string> icon(regroundIcon);
        co_await controller->note(std::move(note), std::move(icon), false, true);
        // The note above is for the chat's reader; this notice, with the diff, goes back to the
        // requester in the outcome.
        co_return ArbitrationOutcome{ConflictResolution::proceed, regroundNotice(update.files, update.diff)};
    }
    case LockUpdateResult::Kind::conflicted: {
        std::string note = updateConflictNote(update.files);
        std::optional<std::string> icon(conflictIcon);
        co_await controller->note(std::move(note), std::move(icon));
        // The edit is stopped although the lock was granted, because the worktree now holds
        // conflicts that have to be resolved before the agent tries again.
        co_return ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt};
    }
    case LockUpdateResult::Kind::clean:
        break;
    }
    co_return ArbitrationOutcome{ConflictResolution::proceed, std::nullopt};
}

// Follows the decision wherever it moves. askAuthority comes back empty once the authority is
// unpaired, and the deciding computer is then looked up anew. If M1 is unpaired and M2 takes over,
// the second round asks M2; if nobody remote does, the local lock manager answers.
asio::awaitable<ArbitrationOutcome> FileLocks::proxyArbitrate(SessionID sessionID,
                                                              std::shared_ptr<SessionController> controller,
                                                              std::string projectUUID, LockDomain domain,
                                                              std::vector<std::string> files,
                                                              std::string authority) {
    // Lives outside the loop, so a change of authority does not repeat a note whose text is the
    // same.
    std::string toldWhy;
    for (;;) {
        // The arguments are passed as copies, because another round or the local fallback may
        // still need them.
        auto asked = FileLocksArbitrationBodies::askAuthority(*this, sessionID, controller, projectUUID,
                                                              domain, files, authority, toldWhy);
        std::optional<ArbitrationOutcome> outcome = co_await std::move(asked);
        // Whatever ended the wait, the chat no longer shows as waiting.
        clearLockWait(sessionID);
        // An outcome, cancelled ones included, ends the arbitration; an empty answer means that
        // someone else has to be asked.
        if (outcome) co_return *outcome;
        std::optional<std::string> next = co_await decidingLockAuthority(projectUUID);
        if (!next) {
            ArbitrationOutcome local = co_await arbitrateLocally(sessionID, std::move(controller),
                                                                 std::move(domain), std::move(files));
            co_return local;
        }
        // May be the same device again. The next round then pauses inside askAuthority before it
        // can come back here.
        authority = std::move(*next);
    }
}

// Picks one reason by testing from the most specific to the most general; the first that applies
// wins. Since askAuthority compares the finished text, a changed label counts as a new reason and
// is told again.
std::string FileLocks::authorityWaitNote(const std::string& authority, const std::string& projectUUID) const {
    const std::shared_ptr<PairedDeviceStore> paired = remoteAccess_.syncPairedStore();
    // Starts as the device ID and is replaced by a non-empty label from the paired devices or,
    // failing that, from the removed ones, so a device that was just unpaired keeps its readable
    // name.
    std::string label = authority;
    if (paired) {
        if (const std::optional<PairedDevice> device = paired->device(authority);
            device && !device->label.empty())
            label = device->label;
        else if (const std::optional<RemovedDevice> removed = paired->removedDevice(authority);
                 removed && !removed->label.empty())
            label = removed->label;
    }
    // Tested first: once this computer has itself been removed, pairing it again is what the user
    // must do, whatever the state of the authority.
    if (const std::optional<RemovedBy> removal = removedFromTheMesh()) {
        const std::string by = removal->label.empty() ? removal->deviceID : removal->label;
        return "Waiting for file locks \u2014 " + by +
               " removed this computer from its devices, so file locks are no longer decided here. Edits to "
               "locked files wait until this computer is paired with " +
               by + " again.";
    }
    // An authority that was unpaired but not yet told may still be granting files, so its removal
    // alone does not free the decision.
    if (lockAuthorityUnpaired(authority) && !removedAuthorityTold(authority))
        return "Waiting for the lock authority (" + label +
               ") \u2014 it was removed from this computer's devices while out of reach, and may still be "
               "granting files where it is. Edits to locked files resume once it has come back and been told "
               "of its removal.";
    // The take-over waits for the project's other computers, since one that still follows the old
    // authority could be granted the same files there.
    if (unconfirmedTake(projectUUID))
        return "Waiting for the lock authority (" + label +
               ") \u2014 this computer is taking the decision over, and another computer of the project "
               "still "
               "follows " +
               label + ". Edits to locked files resume once every computer of the project has the change.";
    return unreachableNote(authority);
}

// Records the wait in two places, the set of waiting chats and the table with files, holders and
// start time; clearLockWait is the counterpart that empties both.
void FileLocks::recordLockWait(const SessionID& sessionID, std::vector<std::string> files,
                               std::vector<LockWaitInfo::Holder> holders) {
    if (!table_.sessionsWaitingForAccess().contains(sessionID))
        table_.modifySessionsWaitingForAccess([&](auto& all) { all.insert(sessionID); });
    // Works on a copy of the table and puts it back in one assignment, so readers do not see an
    // entry half filled.
    auto all = table_.lockWaits();
    // Replaces an earlier entry of the chat, start time included: a request that is queued again
    // counts from the new moment.
    all[sessionID] = LockWaitInfo{sortedPaths(std::move(files)), std::move(holders), state_.now()()};
    table_.setLockWaits(std::move(all));
}

// Looks before it erases, so a call for a chat with no recorded wait leaves the tables untouched.
// proxyArbitrate relies on this, as it calls here even when the authority never queued the
// request.
void FileLocks::clearLockWait(const SessionID& sessionID) {
    if (table_.sessionsWaitingForAccess().contains(sessionID))
        table_.modifySessionsWaitingForAccess([&](auto& all) { all.erase(sessionID); });
    if (table_.lockWaits().contains(sessionID))
        table_.modifyLockWaits([&](auto& all) { all.erase(sessionID); });
}

} // namespace morvane
