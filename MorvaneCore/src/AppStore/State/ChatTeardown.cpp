/*
 * Takes a chat apart in separate steps: its running controller and the objects around it, its
 * container, and its stored record. Each step does nothing when its part is absent. Failures in
 * the first two are logged and swallowed so that a caller can go on, while a failed record
 * deletion is returned as text.
 */
#include "MorvaneCore/AppStore/State/ChatTeardown.h"

#include <exception>
#include <memory>
#include <utility>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane::chat_teardown {

namespace asio = boost::asio;

// The observer is cancelled before its entry is erased. The maps are checked first, so a chat that
// has no entry causes no mutation.
void dropPipeline(AppStoreState& state, const SessionID& id) {
    if (auto observer = state.observers().find(id); observer != state.observers().end()) {
        observer->second.cancel();
        state.modifyObservers([&](auto& all) { all.erase(id); });
    }
    if (state.projectors().contains(id)) state.modifyProjectors([&](auto& all) { all.erase(id); });
    if (state.controllers().contains(id)) state.modifyControllers([&](auto& all) { all.erase(id); });
}

asio::awaitable<void> dropController(AppStoreState& state, SessionID id) {
    auto found = state.controllers().find(id);
    if (found == state.controllers().end()) co_return;
    // This copy keeps the controller alive through the shutdown, whatever happens to the map
    // meanwhile.
    std::shared_ptr<SessionController> controller = found->second;
    try {
        co_await controller->shutdown();
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not shut down the chat " + id.rawValue());
    }
    // Reached after a failed shutdown too, so a chat that will not stop cleanly still leaves the
    // maps.
    dropPipeline(state, id);
}

// Passes on what the container manager reports. An empty answer may also mean that there is no
// manager or that the teardown threw.
asio::awaitable<std::optional<std::string>> teardownContainer(AppStoreState& state, SessionID id) {
    std::shared_ptr<ContainerManager> containers = state.containerManager();
    if (!containers) co_return std::nullopt;
    try {
        std::optional<std::string> left = co_await containers->teardown(id, false);
        co_return left;
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not remove the container of the chat " + id.rawValue());
    }
    co_return std::nullopt;
}

// Empty means deleted, or no database to delete from; otherwise the text describes the error.
asio::awaitable<std::optional<std::string>> deleteStoredRecord(AppStoreState& state, SessionID id) {
    std::shared_ptr<SessionMetadataStore> database = state.database();
    if (!database) co_return std::nullopt;
    std::exception_ptr failure;
    try {
        // Owns the database and the id, since it runs on the blocking executor.
        auto remove = [database, id] { database->deleteSession(id); };
        co_await callOn(state.blockingExecutor(), std::move(remove));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return describe(failure);
    co_return std::nullopt;
}

} // namespace morvane::chat_teardown
