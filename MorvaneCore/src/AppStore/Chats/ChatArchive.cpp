// Archiving and bringing back chats, renaming them, marking them done and acknowledging their
// auto-ship alarm; what follows from those (sandboxes released, a reclaimed worktree re-created,
// an idle guest suspended), the children of a removed chat, and the list this computer offers its
// peers.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ChatsWork.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using chats_work::onBlocking;

struct ChatArchiveBodies {
    static asio::awaitable<void> broadcastList(chats_work::Weak weak) {
        chats_work::Held store = weak.lock();
        if (!store) co_return;
        std::vector<wire::SessionSummary> rows = co_await store->sessionSummaries();
        store->state_.events().broadcast(HostBroadcast::sessionList(std::move(rows)));
    }

    // The rows of the live chats, one controller at a time, from the copy of `controllers` the
    // list started with: chats made or removed meanwhile are not seen.
    static asio::awaitable<std::vector<wire::SessionSummary>>
    liveRows(Chats& chats, std::map<SessionID, std::shared_ptr<SessionController>> live) {
        std::vector<wire::SessionSummary> rows;
        rows.reserve(live.size());
        for (const auto& [id, controller] : live) {
            if (chats.state_.transferringSessions().contains(id)) continue;
            const SessionController::Snapshot snapshot = co_await controller->snapshot();
            // Scratch chats stay on this computer.
            if (snapshot.session.projectID.rawValue() == AppStoreState::ephemeralProjectID) continue;
            rows.push_back(wireSummary(chats.state_, chats.remoteAccess_.pairedDevices(), snapshot.session,
                                       snapshot.pendingApprovals));
        }
        co_return rows;
    }

    // Every stored record; none when they cannot be read, so the list holds the live chats.
    static asio::awaitable<std::vector<Session>> storedRecords(std::shared_ptr<SessionMetadataStore> database,
                                                               asio::any_io_executor blocking) {
        if (!database) co_return std::vector<Session>{};
        try {
            auto load = [database] { return database->loadAllSessions(); };
            co_return co_await onBlocking(blocking, std::move(load));
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not read the stored chats for the paired devices' list");
        }
        co_return std::vector<Session>{};
    }
};

// ---------------------------------------------------------------------------------------------
// Archive

asio::awaitable<void> Chats::setSessionArchived(SessionID id, bool archived) {
    auto hold = state_.sharedState();
    // A chat without a controller is left as it is, but its sandboxes and spawned chats still go.
    SessionChange change = [archived](SessionController& controller) {
        return controller.setArchived(archived);
    };
    co_await mutateSession(id, std::move(change));
    // A chat listed with an error because its transcript could not be reopened has no
    // controller: its record is archived directly, so that it can be put away.
    if (!state_.controllers().contains(id)) {
        const auto listed = std::find_if(
            state_.summaries().begin(), state_.summaries().end(), [&](const SessionSummary& row) {
                return row.id == id && !row.hostID && !row.movedTo && row.status == SessionStatus::error;
            });
        std::shared_ptr<SessionMetadataStore> db = state_.database();
        if (listed != state_.summaries().end() && db) {
            std::exception_ptr failure;
            const Date at = state_.now()();
            try {
                auto write = [db, id, archived, at] {
                    std::optional<Session> stored = db->loadSession(id);
                    if (!stored) return;
                    if (archived && !stored->archived) stored->archivedAt = at;
                    stored->archived = archived;
                    db->saveSession(*stored);
                };
                co_await onBlocking(state_.blockingExecutor(), std::move(write));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                state_.setLastError("Couldn\u2019t archive the chat: " + describe(failure));
                co_return;
            }
            state_.modifySummaries([&](auto& rows) {
                for (SessionSummary& row : rows)
                    if (row.id == id && !row.hostID) row.archived = archived;
            });
        }
    }
    if (!archived) {
        // Nothing comes back with it but its folder: spawned chats stay archived, no sandbox starts.
        co_await restoreReclaimedWorktree(id);
        co_return;
    }
    // The chat view closes before anything it shows is taken away.
    if (state_.openSessionID() == id) state_.setOpenSessionID(std::nullopt);
    if (std::shared_ptr<ContainerManager> containers = state_.containerManager()) {
        std::optional<std::string> left = co_await containers->teardown(id, false);
        if (left) reportSandboxCleanupFailures(state_, {*left});
    }
    if (std::shared_ptr<MacVMManager> guests = state_.macVMManager()) {
        std::optional<std::string> left = co_await guests->teardown(id, false);
        if (left) {
            state_.setLastError("Couldn't remove the virtual machine for this chat (" + *left + "). " +
                                "It'll be reclaimed the next time Morvane launches.");
        }
    }
    co_await state_.events().sandboxesReleased();
    // Workers and their subagents, one at a time; one that is archived already was taken down
    // with its own tree then.
    std::vector<SessionID> spawned;
    for (const SessionSummary& row : state_.summaries()) {
        if (row.spawnedBySessionID == id && !row.archived) spawned.push_back(row.id);
    }
    for (SessionID& child : spawned)
        co_await setSessionArchived(std::move(child), true);
}

asio::awaitable<void> Chats::setSessionArchived(SessionSummary row, bool archived) {
    auto hold = state_.sharedState();
    if (!row.hostID) {
        co_await setSessionArchived(row.id, archived);
        co_return;
    }
    ClientMsg command = ClientMsg::setArchived(row.id, archived);
    std::string host = *row.hostID;
    std::string title = row.title;
    co_await sendToPeer(state_, std::move(command), std::move(host), std::move(title));
    // Closed whether or not the owner could be told: the user asked for it to go.
    if (archived && state_.openSessionID() == row.id && state_.openHostID() == row.hostID)
        state_.setOpenSessionID(std::nullopt);
}

asio::awaitable<void> Chats::restoreReclaimedWorktree(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    auto hold = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session& session = snapshot.session;
    if (!session.worktreePath || !session.branch || !session.baseSHA) co_return;
    std::optional<Project> project = resolvedProject(state_, session.projectID);
    std::shared_ptr<WorktreeManaging> manager = state_.worktrees();
    if (!project || !manager) co_return;
    Worktree worktree{id, *session.worktreePath, *session.branch, *session.baseSHA, session.createdAt};
    try {
        auto restore = [manager, worktree = std::move(worktree), project = std::move(*project)] {
            // Anything at the path, a dangling link included, is the chat's folder or the
            // user's: it stays as it is.
            std::error_code error;
            if (fs::symlink_status(worktree.path, error).type() != fs::file_type::not_found) return;
            manager->restore(worktree, project);
        };
        co_await onBlocking(state_.blockingExecutor(), std::move(restore));
    } catch (...) {
        state_.setLastError("Couldn't re-create the worktree for this chat: " +
                            describe(std::current_exception()));
    }
}

// ---------------------------------------------------------------------------------------------
// Rename and marks

asio::awaitable<void> Chats::renameSession(SessionSummary row, std::string title) {
    auto hold = state_.sharedState();
    if (!row.hostID) {
        SessionChange change = [title](SessionController& controller) { return controller.rename(title); };
        co_await mutateSession(row.id, std::move(change));
        co_return;
    }
    ClientMsg command = ClientMsg::renameSession(row.id, title);
    std::string host = *row.hostID;
    std::string current = row.title;
    co_await sendToPeer(state_, std::move(command), std::move(host), std::move(current));
    // The header shows the new title at once; the owner's list brings what it really kept.
    if (state_.openSessionID() == row.id && state_.openHostID() == row.hostID && state_.openSession()) {
        state_.modifyOpenSession([&](std::optional<Session>& open) { open->title = title; });
    }
}

asio::awaitable<void> Chats::acknowledgeAutoShipAlarm(SessionSummary row) {
    if (row.hostID) co_return;
    co_await acknowledgeAutoShipAlarm(row.id);
}

asio::awaitable<void> Chats::acknowledgeAutoShipAlarm(SessionID id) {
    auto hold = state_.sharedState();
    SessionChange change = [](SessionController& controller) -> asio::awaitable<void> {
        co_await controller.clearAutoShipFailed();
        co_await controller.clearAutoShipConflict();
    };
    co_await mutateSession(std::move(id), std::move(change));
}

asio::awaitable<void> Chats::markSessionDone(SessionID id) {
    auto hold = state_.sharedState();
    SessionChange change = [](SessionController& controller) {
        return controller.setDisposition(TurnDisposition::completed);
    };
    co_await mutateSession(id, std::move(change));
    co_await suspendVMIfCompleted(std::move(id));
}

asio::awaitable<void> Chats::suspendVMIfCompleted(SessionID id) {
    std::shared_ptr<MacVMManager> guests = state_.macVMManager();
    if (!guests) co_return;
    auto hold = state_.sharedState();
    const auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    if (!chats_work::restsAfterCompletedTurn(snapshot.session)) co_return;
    co_await guests->suspendIfIdle(std::move(id));
}

// ---------------------------------------------------------------------------------------------
// Children of a removed chat

asio::awaitable<void> Chats::cascadeChildren(SessionID parent) {
    auto found = state_.controllers().find(parent);
    if (found == state_.controllers().end()) co_return;
    auto hold = state_.sharedState();
    std::shared_ptr<SessionController> parentController = found->second;
    const SessionController::Snapshot removed = co_await parentController->snapshot();
    const std::optional<std::string> ref = removed.session.parentRef;
    const std::optional<SessionID> grandparent = removed.session.parentSessionID;
    const std::string note = "Parent \u201C" + removed.session.title +
                             "\u201D was removed \u2014 now based on " +
                             (ref ? *ref : std::string("the project default")) + ".";

    // Only direct children: a grandchild's parent is one of them, and it stays.
    const auto all = state_.controllers();
    for (const auto& [id, controller] : all) {
        if (id == parent) continue;
        const SessionController::Snapshot child = co_await controller->snapshot();
        if (child.session.parentSessionID != parent) continue;
        SessionChange change = [ref, grandparent](SessionController& c) {
            return c.setParent(ref, grandparent);
        };
        co_await mutateSession(id, std::move(change));
        std::string text = note;
        std::optional<std::string> icon = std::string("arrow.triangle.branch");
        std::optional<NoteLock> lock;
        std::optional<std::string> toolCallID;
        co_await controller->note(std::move(text), std::move(icon), false, false, std::move(lock),
                                  std::move(toolCallID));
    }
}

// ---------------------------------------------------------------------------------------------
// The list for paired devices

void Chats::broadcastSessionListChanged() {
    if (!state_.syncBroadcastContinuation()) return;
    chats_work::Weak weak{state_.weakState(), this};
    state_.startMainTask([weak](TaskHandle) { return ChatArchiveBodies::broadcastList(weak); });
}

asio::awaitable<std::vector<wire::SessionSummary>> Chats::sessionSummaries() {
    using namespace asio::experimental::awaitable_operators;
    auto hold = state_.sharedState();
    // The stored records are read while the live chats are walked: neither waits for the other.
    auto walk = ChatArchiveBodies::liveRows(*this, state_.controllers());
    auto read = ChatArchiveBodies::storedRecords(state_.database(), state_.blockingExecutor());
    auto [rows, stored] = co_await (std::move(walk) && std::move(read));

    std::set<ProjectID> active;
    for (const Project& project : state_.projects())
        active.insert(project.id);
    const std::vector<ApprovalRequest> none;
    for (const Session& session : stored) {
        if (!session.movedToDeviceID || state_.controllers().contains(session.id) ||
            !active.contains(session.projectID))
            continue;
        rows.push_back(wireSummary(state_, remoteAccess_.pairedDevices(), session, none));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const wire::SessionSummary& a, const wire::SessionSummary& b) {
                         return AppStoreState::updatedNewestFirst(a, b);
                     });
    co_return rows;
}

} // namespace morvane
