// Why a chat waits for a lock (the chats holding what it asked for) and the texts that show
// paths, holders and a re-grounding to the user and to the agent.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

// Lists the chats in the domain whose held paths overlap at least one asked path, in the order the
// lock state names them. The asking chat is left out, so its own locks never appear as the reason
// it waits.
asio::awaitable<std::vector<FileLocks::LockWaitInfo::Holder>>
FileLocks::contendedHolders(LockDomain domain, std::vector<std::string> files, SessionID excluding) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    const DomainLockState state = co_await locks->state(std::move(domain));
    std::vector<LockWaitInfo::Holder> holders;
    for (const auto& holder : state.holders) {
        if (holder.session == excluding || holder.paths.empty()) continue;
        const bool contended =
            std::any_of(holder.paths.begin(), holder.paths.end(), [&](const std::string& held) {
                // Overlap is decided by the lock manager's own rule rather than by comparing
                // strings, so this list follows the same idea of a collision.
                return std::any_of(files.begin(), files.end(), [&](const std::string& asked) {
                    return DavevaLockManager::overlaps(held, asked);
                });
            });
        if (!contended) continue;
        std::string title;
        // The rows are looked up after the await and used without suspending, so the reference
        // cannot go stale in between.
        const auto& rows = state_.summaries();
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == holder.session; });
        if (row != rows.end()) title = row->title;
        // Covers both a holder without a summary row and one whose title is still empty.
        if (title.empty()) title = "another chat";
        holders.push_back(LockWaitInfo::Holder{holder.session, std::move(title)});
    }
    co_return holders;
}

// Names at most three paths and counts the rest: five paths a to e give "a, b, c +2 more", and
// exactly three give no suffix.
std::string FileLocks::lockPathList(const std::vector<std::string>& paths) {
    if (paths.empty()) return "no files";
    // The minimum keeps the end iterator below inside the vector when there are fewer than three
    // paths.
    const std::size_t shown = std::min<std::size_t>(paths.size(), 3);
    std::string text = text::joined(std::vector<std::string>(paths.begin(), paths.begin() + shown), ", ");
    if (paths.size() > 3) text += " +" + std::to_string(paths.size() - 3) + " more";
    return text;
}

// Quotes each title, as in “Build”, “Tests”. An empty list still gives a phrase that fits into a
// sentence.
std::string FileLocks::holderList(const std::vector<LockWaitInfo::Holder>& holders) {
    if (holders.empty()) return "another active chat";
    std::vector<std::string> quoted;
    quoted.reserve(holders.size());
    for (const auto& holder : holders)
        quoted.push_back("\u201c" + holder.title + "\u201d");
    return text::joined(quoted, ", ");
}

// This text is addressed to the agent: it has to say that the edit was not applied, that this is
// no failure, and that the retry needs a fresh read.
std::string FileLocks::regroundNotice(const std::vector<std::string>& files, const std::string& diff) {
    std::string notice =
        "Your edit was not applied. Before granting the lock, Morvane merged upstream changes into your "
        "worktree and a file you're editing changed on disk. This is expected and recoverable \u2014 do not "
        "stop or report a failure. Re-read the affected region (the up-to-date file is already on disk) and "
        "re-issue your edit against the new content. The lock is held, so the retry proceeds immediately.";
    notice += "\n\n";
    // The diff is preferred because it shows what moved; the file names are listed only when there
    // is none.
    if (!diff.empty()) {
        notice += "What changed:\n```diff\n" + diff + "\n```";
    } else {
        notice += "Changed file(s) to re-read before editing: " + text::joined(files, ", ");
    }
    return notice;
}

} // namespace morvane
