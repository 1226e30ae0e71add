#pragma once

// Whether this computer already has the work that a list of Daveva heads stands for: what keeps
// released paths fenced until their next holder can start from it. For each head, this
// computer's content store must have the stream at least as far as the head; for a branch
// history whose project has a repository here, the repository must also hold the manifest's
// tip. When it does not, the missing history packs are imported from the store (oldest first)
// and the manifest's branch is moved forward to the tip.
//
// A branch is only ever created or moved forward, never back or sideways, and every move is
// guarded by the value read before it. A branch checked out in a worktree of the repository is
// never moved under its checkout: the checkout itself is brought forward with a fast-forward
// merge, run confined to that worktree's own git folder (no hooks, no file-system monitor),
// and when its local changes would be overwritten the head is not satisfied and the reason is
// logged. Refs from manifests, which may come from other computers, must be valid branch refs
// under "refs/heads/" before any git command sees them.
//
// Reads only the local store, never another computer; writes only the repository (imported
// packs, one branch) and, for one import, a temporary pack file. Never raises: every failure
// answers false, and the fence is tested again later. An immutable value: copies share the
// store; git runs on the blocking executor given at construction.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaShardStore;

class DavevaLockFence {
public:
    // The folder of the project's git repository on this computer (`projectUUID` in upper
    // case), or nothing when it has none here. Callable from any thread.
    using RepoPathProvider = std::function<std::optional<std::string>(const std::string& projectUUID)>;

    // `executor` is a blocking pool's: git's runs occupy it while they last.
    DavevaLockFence(boost::asio::any_io_executor executor, GitRunner git,
                    std::shared_ptr<DavevaShardStore> store, DavevaKeyProvider keyProvider,
                    RepoPathProvider repoPath);

    // True when every head is present as described above (an empty list is); heads are tested
    // in order and the first that fails ends the test. Packs imported and branches moved for
    // heads tested before a failure stay.
    boost::asio::awaitable<bool> satisfied(std::vector<DavevaHead> requiredHeads) const;

private:
    struct Bodies;

    boost::asio::any_io_executor executor_;
    GitRunner git_;
    std::shared_ptr<DavevaShardStore> store_;
    DavevaKeyProvider keyProvider_;
    RepoPathProvider repoPath_;
};

} // namespace morvane
