/*
 * Forwards calls from tests to steps inside the store and returns their results unchanged. Each
 * function takes the store first, picks the part that owns the step (the chats, the open chat or
 * the project registry) and hands the other arguments on; one goes to the store itself. No state
 * is kept here, so effects and failures are those of the step called.
 */
#pragma once

// The private steps of the store's chat operations, as the tests call them.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"

namespace morvane {

// C++ opens private members only to a named friend, so renaming this struct or moving it to
// another namespace breaks access to the private steps.
struct AppStoreOperationsTestAccess {
    using SessionChange = AppStore::SessionChange;

    // Like the other wrappers that return an awaitable, this is a plain function and no coroutine:
    // it passes on the step's own awaitable, which the test has to co_await or spawn for the work
    // to run. The store must outlive that.
    static boost::asio::awaitable<void> mutateSession(AppStore& store, SessionID id, SessionChange change) {
        return store.chats().mutateSession(std::move(id), std::move(change));
    }
    // The message is built from a session id handed to the callback, so the test need not put the
    // id in itself.
    static boost::asio::awaitable<bool>
    sendToOpenSessionOwner(AppStore& store, std::function<ClientMsg(const SessionID&)> message,
                           std::function<void(Session&)> onSent) {
        return store.chats().sendToOpenSessionOwner(std::move(message), std::move(onSent));
    }
    static void maybeNameSession(AppStore& store, const SessionID& id, std::string firstMessage) {
        store.chats().maybeNameSession(id, std::move(firstMessage));
    }
    static boost::asio::awaitable<AppStore::AugmentedMessage>
    augmentWithAttachments(AppStore& store, std::string text, std::vector<PendingAttachment> attachments,
                           std::optional<std::string> worktree) {
        return store.chats().augmentWithAttachments(std::move(text), std::move(attachments),
                                                    std::move(worktree));
    }
    static void reportSandboxCleanupFailures(AppStore& store, std::vector<std::string> names) {
        store.projectRegistry().reportSandboxCleanupFailures(std::move(names));
    }
    static boost::asio::awaitable<void> reapSharedControlContainerIfUnused(AppStore& store) {
        return store.projectRegistry().reapSharedControlContainerIfUnused();
    }
    // There is no default for waitForActive, so each test states which behaviour it wants.
    static boost::asio::awaitable<void> cleanupProjectContainers(AppStore& store, ProjectID project,
                                                                 bool waitForActive) {
        return store.projectRegistry().cleanupProjectContainers(std::move(project), waitForActive);
    }
    static boost::asio::awaitable<void> refreshDiffStat(AppStore& store, SessionID id,
                                                        std::shared_ptr<SessionController> controller) {
        return store.openChat().refreshDiffStat(std::move(id), std::move(controller));
    }
    static boost::asio::awaitable<void> suspendVMIfCompleted(AppStore& store, SessionID id) {
        return store.chats().suspendVMIfCompleted(std::move(id));
    }
    static boost::asio::awaitable<void> restoreReclaimedWorktree(AppStore& store, SessionID id) {
        return store.chats().restoreReclaimedWorktree(std::move(id));
    }
    static boost::asio::awaitable<void> cascadeChildren(AppStore& store, SessionID parent) {
        return store.chats().cascadeChildren(std::move(parent));
    }
    static void broadcastSessionListChanged(AppStore& store) { store.chats().broadcastSessionListChanged(); }
    // Looks up by branch, not by session id; the caller has to handle an empty result.
    static boost::asio::awaitable<std::optional<Session>> liveSession(AppStore& store, std::string branch) {
        return store.chats().liveSession(std::move(branch));
    }
    static boost::asio::awaitable<std::pair<AgentInput, std::optional<QueuedMessage>>>
    materializeRemoteAttachments(AppStore& store, AgentInput input, SessionID session) {
        return store.chats().materializeRemoteAttachments(std::move(input), std::move(session));
    }
    static void upsertSummary(AppStore& store, SessionSummary row) { store.upsertSummary(std::move(row)); }
};

} // namespace morvane
