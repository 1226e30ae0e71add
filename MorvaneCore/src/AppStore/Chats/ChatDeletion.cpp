// Deleting a chat for good: the chats it spawned first, then its agent, stored record, worktree
// and branch, sandboxes, bookkeeping and row. A chat being moved to another computer is refused.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ChatsWork.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/ChatTeardown.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane {

namespace asio = boost::asio;
using chats_work::onBlocking;

namespace {

// Removes a local chat through a fixed series of awaited steps, or sends the delete command to the
// computer that owns a remote one. A row with a host goes out as that command, while a local row
// is passed on by its ID. The local path refuses a moving chat, marks the ID as being deleted and
// runs the teardown. The stored record is the turning point: if it can't be deleted, the worktree,
// sandboxes and row stay. Later cleanup failures are reported or logged, and the remaining steps
// still run.
constexpr std::string_view chatMovingMessage =
    "This session is being moved to another computer \u2014 try again once that finishes.";

} // namespace

// The coroutines take the store by reference and don't keep it alive themselves. The `hold` in
// `Chats::deleteSession` does that across their waits.
struct ChatDeletionBodies {
    // The worktree and branch of a chat with both; a failure goes to the banner.
    static asio::awaitable<void> discardWorktree(AppStoreState& state,
                                                 std::shared_ptr<SessionController> controller) {
        std::exception_ptr failure;
        try {
            std::shared_ptr<WorktreeManaging> manager = co_await controller->worktreeManager();
            std::optional<Worktree> worktree = co_await controller->worktree();
            std::optional<Project> project = co_await controller->project();
            // A chat lacking any of the three has nothing to discard here, so it returns without a
            // banner.
            if (!manager || !worktree || !project) co_return;
            // The closure owns copies of all it uses, because it runs on the blocking executor and
            // not in this coroutine's own flow.
            auto discard = [manager, worktree = *worktree, project = *project] {
                manager->discard(worktree, project, true);
            };
            co_await onBlocking(state.blockingExecutor(), std::move(discard));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) state.setLastError("Delete failed: " + describe(failure));
    }

    // A local chat's deletion after it was marked as under way; false when a move holds it.
    static asio::awaitable<bool> deleteMarked(Chats& chats, SessionID id) {
        AppStoreState& state = chats.state_;
        // Besides the in-memory check in `deleteSession`, this looks for a move lock in the stored
        // data. Without a database the check is skipped.
        if (std::shared_ptr<SessionMetadataStore> database = state.database()) {
            std::optional<SessionTransferLock> lock;
            try {
                auto read = [database, id] { return database->activeTransfer(id); };
                lock = co_await onBlocking(state.blockingExecutor(), std::move(read));
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "Could not read the move lock of the chat " + id.rawValue());
            }
            if (lock) {
                state.setLastError(std::string(chatMovingMessage));
                co_return false;
            }
        }

        // Workers and subagents go first, each with its own children before it.
        std::vector<SessionID> spawned;
        // The IDs are collected before the first wait because each child's deletion erases its row
        // from the summaries, which would break a loop still walking them. If A spawned B and B
        // spawned C, the rows go in the order C, B, A.
        for (const SessionSummary& row : state.summaries())
            if (row.spawnedBySessionID == id) spawned.push_back(row.id);
        for (SessionID& child : spawned)
            co_await chats.deleteSession(std::move(child));

        try {
            co_await chats.cascadeChildren(id);
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not re-base the chats branched from " + id.rawValue());
        }

        if (auto found = state.controllers().find(id); found != state.controllers().end()) {
            // This copy keeps the controller alive through the shutdown, even if the map loses its
            // entry meanwhile.
            std::shared_ptr<SessionController> controller = found->second;
            try {
                co_await controller->shutdown();
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not shut down the deleted chat " + id.rawValue());
            }
        }
        // The record goes before anything else of the chat: a record that stays brings the chat
        // back at the next launch, which needs its worktree and sandbox then.
        if (std::optional<std::string> failure = co_await chat_teardown::deleteStoredRecord(state, id)) {
            chat_teardown::dropPipeline(state, id);
            state.setLastError("Delete failed: " + *failure);
            co_return true;
        }
        // Looked up again because the waits above may have changed the map, so the earlier
        // iterator can't be reused.
        if (auto found = state.controllers().find(id); found != state.controllers().end())
            co_await discardWorktree(state, found->second);

        if (std::optional<std::string> left = co_await chat_teardown::teardownContainer(state, id))
            reportSandboxCleanupFailures(chats.state_, {*left});
        if (std::shared_ptr<MacVMManager> guests = state.macVMManager()) {
            std::optional<std::string> left;
            try {
                left = co_await guests->teardown(id, false);
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "Could not remove the guest of the chat " + id.rawValue());
            }
            if (left) {
                state.setLastError("Couldn't remove the virtual machine for this chat (" + *left + "). " +
                                   "It'll be reclaimed the next time Morvane launches.");
            }
        }

        chat_teardown::dropPipeline(state, id);
        state.tolmEvents()->forget(id);
        forgetShipState(chats.state_, id);
        chats.fileLocks_.forgetChat(id);
        // The chat's rows gone from the sidebar and its alarm cleared.
        state.modifySummaries([&](auto& rows) {
            std::erase_if(rows, [&](const SessionSummary& row) { return row.id == id; });
        });
        // The alarm hooks run only when the alarming set becomes empty. With A and B alarming,
        // deleting A leaves the alarm on; deleting B then turns it off.
        chats.updateAlarm(std::nullopt, id);
        if (state.openSessionID() == id) state.setOpenSessionID(std::nullopt);
        // Sent after the row is erased, so a list built from the summaries no longer has the chat.
        chats.broadcastSessionListChanged();
        try {
            co_await chats.state_.events().sandboxesReleased();
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not reap the shared control container");
        }
        co_return true;
    }
};

asio::awaitable<void> Chats::deleteSession(SessionID id) {
    if (state_.transferringSessions().contains(id)) {
        state_.setLastError(std::string(chatMovingMessage));
        co_return;
    }
    auto hold = state_.sharedState();
    // Each spawned chat passes through this method too, so it gets its own mark, removed when its
    // own deletion ends.
    table_.modifyDeletingSessions([&](auto& ids) { ids.insert(id); });
    co_await ChatDeletionBodies::deleteMarked(*this, id);
    table_.modifyDeletingSessions([&](auto& ids) { ids.erase(id); });
}

asio::awaitable<void> Chats::deleteSession(SessionSummary row) {
    auto hold = state_.sharedState();
    // A row without a host belongs to this computer.
    if (!row.hostID) {
        co_await deleteSession(row.id);
        co_return;
    }
    // Both ID and host must match before the open chat is closed, and that happens before the
    // command is sent. The row itself isn't removed here.
    if (state_.openSessionID() == row.id && state_.openHostID() == row.hostID)
        state_.setOpenSessionID(std::nullopt);
    ClientMsg command = ClientMsg::deleteSession(row.id);
    std::string host = *row.hostID;
    std::string title = row.title;
    co_await sendToPeer(state_, std::move(command), std::move(host), std::move(title));
}

} // namespace morvane
