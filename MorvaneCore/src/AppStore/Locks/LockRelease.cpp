// Giving a chat's file locks back at the end of its turn and by hand, and the store's answer to
// the overlapping-work prompt.

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Log lines only; the texts shown to people use ", " and quotes instead.
std::string commaJoinedPaths(const std::vector<std::string>& paths) {
    return text::joined(paths, ",");
}

} // namespace

// Reads the unmerged files from the chat and puts each through ConflictDetector::normalize, since
// the caller looks held paths up in this set by exact equality. Names that normalize to nothing
// are dropped and duplicates collapse. An error from the chat is not caught here; the caller turns
// it into keeping every lock.
asio::awaitable<std::set<std::string>>
FileLocks::unmergedLockPaths(std::shared_ptr<SessionController> controller) {
    const std::vector<std::string> files = co_await controller->unmergedFiles();
    std::set<std::string> paths;
    for (const auto& file : files) {
        std::string path = ConflictDetector::normalize(file);
        if (!path.empty()) paths.insert(std::move(path));
    }
    co_return paths;
}

asio::awaitable<void> FileLocks::releaseCompletedSessionLocks(SessionID id) {
    // Holds the store's state for the whole coroutine, because state_ is used again after
    // suspensions.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) {
        // A chat that is gone has no work left to protect.
        std::vector<DavevaHead> none;
        co_await locks->releaseAll(id, std::move(none));
        co_return;
    }
    // A copy of the pointer: the iterator must not be used after the first suspension, when the
    // controllers may have changed.
    std::shared_ptr<SessionController> controller = found->second;
    const std::vector<std::string> held = co_await locks->heldPaths(id);
    if (held.empty()) co_return;

    // Without a worktree there is no separate copy whose changes could still be unmerged, so
    // nothing is held back: nullopt stands for all paths, where the last step below passes a list.
    if (!controller->hasWorktree()) {
        logNotice(LogCategory::locks, "LOCKTRACE completion release-all(worktree-less) session=" +
                                          id.rawValue() + " held=" + commaJoinedPaths(held));
        std::vector<DavevaHead> heads = co_await landedRequiredHeads(id);
        co_await publishLockRelease(id, std::nullopt, std::move(heads));
        co_return;
    }

    // The paths whose changes have not reached the chat's parent branch yet stay locked.
    std::set<std::string> unmerged;
    std::shared_ptr<WorktreeManaging> manager = co_await controller->worktreeManager();
    const std::optional<Worktree> worktree = co_await controller->worktree();
    const std::optional<Project> project = co_await controller->project();
    // If one of the three is missing the question is not asked, unmerged stays empty and every
    // held path counts as landed below.
    if (manager && worktree && project) {
        std::optional<std::string> failure;
        try {
            unmerged = co_await unmergedLockPaths(controller);
        } catch (...) {
            failure = describe(std::current_exception());
        }
        // Not knowing what is unmerged is treated as everything being unmerged: no lock is given
        // back, and a later call can try again.
        if (failure) {
            logNotice(LogCategory::locks,
                      "LOCKTRACE completion unmerged-failed keep-all session=" + id.rawValue() +
                          " held=" + commaJoinedPaths(held) + " error=" + *failure);
            co_return;
        }
    }

    // A held path the chat never changed counts as landed.
    std::set<std::string> landedSet;
    // With a.cpp, b.cpp and c.cpp held and b.cpp unmerged, a.cpp and c.cpp are released and b.cpp
    // stays locked.
    for (const auto& path : held)
        if (!unmerged.contains(path)) landedSet.insert(path);
    if (landedSet.empty()) {
        const std::vector<std::string> still(unmerged.begin(), unmerged.end());
        logNotice(LogCategory::locks, "LOCKTRACE completion still-unmerged session=" + id.rawValue() +
                                          " held=" + commaJoinedPaths(held) +
                                          " unmerged=" + commaJoinedPaths(still));
        co_return;
    }
    std::vector<std::string> landed(landedSet.begin(), landedSet.end());
    logNotice(LogCategory::locks, "LOCKTRACE completion release-landed session=" + id.rawValue() +
                                      " landed=" + commaJoinedPaths(landed));
    // The heads are fetched before the release is published, because they go out together with the
    // landed paths.
    std::vector<DavevaHead> heads = co_await landedRequiredHeads(id);
    co_await publishLockRelease(id, std::move(landed), std::move(heads));
}

// Gives back every lock of the chat without asking what is unmerged, and passes an empty list of
// heads where the release at the end of a turn passes the landed ones.
asio::awaitable<void> FileLocks::forceReleaseLocks(SessionID id) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    logNotice(LogCategory::locks, "LOCKTRACE manual releaseAll session=" + id.rawValue());
    std::vector<DavevaHead> unfenced;
    co_await publishLockRelease(std::move(id), std::nullopt, std::move(unfenced));
}

// Takes its own copy of the open chat's identifier, so opening another chat during the release
// does not change whose locks are released. With no chat open it does nothing.
asio::awaitable<void> FileLocks::releaseOpenSessionLocks() {
    const std::optional<SessionID> open = state_.openSessionID();
    if (!open) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await forceReleaseLocks(*open);
}

asio::awaitable<void> FileLocks::resolveConflict(ConflictChoice) {
    co_return;
}

bool FileLocks::locksForceReleased(const SessionID&) const {
    return false;
}

} // namespace morvane
