// Shipping a finished chat through the merge queue: the domain attaches itself to the queue and
// the lock manager at start-up, ships one chat when the queue calls it (commit, integrate, a note
// for each git step), and queues again at start-up what the last run's queue lost.

#include "MorvaneCore/AppStore/Shipping/Shipping.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Git/IntegrationResult.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::string autoshipNote(std::string_view rest) {
    return std::string(NoteEvent::autoshipPrefix) + std::string(rest);
}

// A note of one git step of a ship, added on the chat's controller while it still exists. The
// controller awaits each before its next step, so the notes keep the order of the steps.
asio::awaitable<void> shipNote(std::weak_ptr<SessionController> weak, std::string text, std::string icon) {
    std::shared_ptr<SessionController> controller = weak.lock();
    if (!controller) co_return;
    co_await controller->note(std::move(text), std::move(icon), false, false, std::nullopt, std::nullopt);
}

// What a merged ship left for the user to look at, as the end of a sentence; none when it left
// nothing.
std::optional<std::string> leftAsideNotice(const IntegrationResult& result, const std::string& label) {
    std::vector<std::string> parts;
    if (const auto& left = result.checkoutLeft) {
        std::string part = "left " + text::joined(left->paths, ", ") + " in " + left->folder +
                           " as they were, since they have local changes: " + label +
                           "'s new versions are in the index, not in those files";
        if (left->stash) part += "; what was staged there is kept in the stash as " + *left->stash;
        parts.push_back(std::move(part));
    }
    if (const auto& unrestored = result.unrestored)
        parts.push_back("the local changes set aside in " + label +
                        " could not be put back; they are kept in the stash as \u201c" +
                        unrestored->stashMessage + "\u201d");
    if (parts.empty()) return std::nullopt;
    return text::joined(parts, "; ") + ".";
}

} // namespace

struct ShippingMergeQueueBodies {
    // The queue's integrator: the store may be gone by the time a request reaches the head of its
    // line, and the ship itself runs on the main thread. The domain lives as long as the state.
    static asio::awaitable<ShipStatus> integrate(std::weak_ptr<AppStoreState> weak, Shipping* self,
                                                 ShipRequest request) {
        std::shared_ptr<AppStoreState> alive = weak.lock();
        if (!alive) co_return ShipStatus::failed("app store gone");
        asio::any_io_executor main = self->main_;
        auto shipping = runOn(main, ship(std::move(alive), self, std::move(request)));
        ShipStatus status = co_await std::move(shipping);
        co_return status;
    }

    static asio::awaitable<ShipStatus> ship(std::shared_ptr<AppStoreState> alive, Shipping* self,
                                            ShipRequest request) {
        ShipStatus status = co_await self->performShip(std::move(request));
        co_return status;
    }

    // The queue's updates, one after another: the next waits until the domain has dealt with
    // this one, its lock release included.
    static asio::awaitable<void> observe(std::weak_ptr<AppStoreState> weak, Shipping* self,
                                         std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> stream,
                                         TaskHandle handle) {
        for (;;) {
            std::optional<ShipUpdate> next;
            try {
                next = co_await (*stream)->next();
            } catch (const boost::system::system_error& error) {
                // Cancelled with the store's other tasks: the end of the observer, not a fault.
                if (error.code() == asio::error::operation_aborted) co_return;
                throw;
            }
            if (!next || handle.isCancelled()) co_return;
            std::shared_ptr<AppStoreState> alive = weak.lock();
            if (!alive) co_return;
            co_await self->handleShipUpdate(std::move(*next));
        }
    }
};

Shipping::Shipping(AppStoreState& state, FileLocks& fileLocks, Chats& chats)
    : state_(state), fileLocks_(fileLocks), chats_(chats), table_(state.mainExecutor()),
      main_(state.mainExecutor()->asioExecutor()) {}

asio::awaitable<void> Shipping::activateMergeQueue() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    std::shared_ptr<MergeQueue> queue = state_.mergeQueue();
    MergeQueue::Integrator integrator = [weak, self = this](ShipRequest request) {
        return ShippingMergeQueueBodies::integrate(weak, self, std::move(request));
    };
    co_await queue->setIntegrator(std::move(integrator));
    co_await fileLocks_.installLockManagerCallbacks();

    if (table_.mergeQueueObserver()) co_return;
    std::unique_ptr<MergeQueue::UpdateStream> updates = co_await queue->updates();
    auto stream = std::make_shared<std::unique_ptr<MergeQueue::UpdateStream>>(std::move(updates));
    // Another activation may have started the observer while this one waited for the stream.
    if (table_.mergeQueueObserver()) co_return;
    table_.setMergeQueueObserver(state_.startMainTask([weak, self = this, stream](TaskHandle handle) {
        return ShippingMergeQueueBodies::observe(weak, self, stream, std::move(handle));
    }));
}

asio::awaitable<void> Shipping::acquireShipGate(ProjectID project) {
    // A gate stays in the map while anyone holds it or waits on it, so the reference does too.
    co_await shipGates_[project].acquire();
}

void Shipping::releaseShipGate(const ProjectID& project) {
    auto found = shipGates_.find(project);
    if (found == shipGates_.end()) return;
    found->second.release();
    if (found->second.idle()) shipGates_.erase(found);
}

asio::awaitable<ShipStatus> Shipping::performShip(ShipRequest request) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const SessionID id = request.sessionID;
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return ShipStatus::skipped("session no longer exists");
    std::shared_ptr<SessionController> controller = found->second;

    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session& session = snapshot.session;
    const bool eligible = session.autoShip && !session.archived &&
                          session.status == SessionStatus::awaitingInput &&
                          session.lastTurnDisposition == TurnDisposition::completed;
    if (!eligible) co_return ShipStatus::skipped("session no longer eligible to ship");

    const auto project = state_.projectsByID().find(session.projectID);
    if (project == state_.projectsByID().end() || !ProjectCloner::isControlled(project->second.rootPath))
        co_return ShipStatus::skipped("autoship requires Morvane Control");
    const ProjectID projectID = project->second.id;

    bool hasWork = false;
    try {
        const std::vector<std::string> files = co_await controller->shippableFiles();
        hasWork = !files.empty();
    } catch (...) {
        logDroppedError(LogCategory::store,
                        "Could not list the shippable files of " + id.rawValue() + "; its diff stat decides");
        hasWork = session.diffStat && session.diffStat->filesChanged > 0;
    }
    if (!hasWork) co_return ShipStatus::skipped("nothing to ship");

    const std::string label = co_await shipTargetLabel(id);
    const std::weak_ptr<SessionController> weakController = controller;
    SessionController::GitMomentCallback onCommit = [weakController] {
        return shipNote(weakController, autoshipNote(" committed changes"), "checkmark.circle");
    };
    SessionController::GitMomentCallback onStash = [weakController, label] {
        return shipNote(weakController,
                        autoshipNote(" set aside local changes in " + label + " before merging"),
                        "archivebox");
    };
    SessionController::GitMomentCallback onSync = [weakController, label] {
        return shipNote(weakController, autoshipNote(" synced this chat's branch from " + label),
                        "arrow.triangle.2.circlepath");
    };
    SessionController::SignedCommitCallback onSigned = [weakController](std::string commit) {
        return shipNote(weakController, autoshipNote(" signed commit " + commit.substr(0, 7)), "signature");
    };

    // Lines of one project whose targets share a folder must not integrate there at once.
    co_await acquireShipGate(projectID);
    std::optional<IntegrationResult> outcome;
    std::optional<std::string> failure;
    try {
        auto integration = controller->integrate(request.strategy, std::nullopt, std::move(onCommit),
                                                 std::move(onStash), std::move(onSync), std::move(onSigned));
        outcome = co_await std::move(integration);
    } catch (...) {
        failure = describe(std::current_exception());
    }
    releaseShipGate(projectID);

    if (failure) co_return ShipStatus::failed(*failure);
    if (const auto* clean = std::get_if<IntegrationResult::Clean>(&outcome->outcome)) {
        // A merged ship that left the user's files or work aside says so where it is seen.
        if (std::optional<std::string> left = leftAsideNotice(*outcome, label)) {
            co_await shipNote(weakController, autoshipNote(" merged, but " + *left),
                              "exclamationmark.triangle");
            const std::string chat = co_await shipErrorLabel(id);
            // The message first: setting it clears the chat it belongs to.
            state_.setLastError("Autoship for " + chat + " merged into " + label + ", but " + *left);
            state_.setLastErrorSessionID(id);
        }
        co_return ShipStatus::merged(clean->commit);
    }
    std::vector<std::string> paths;
    for (const ConflictedPath& conflicted : std::get<IntegrationResult::Conflicted>(outcome->outcome).paths)
        paths.push_back(conflicted.path);
    co_return ShipStatus::conflicted(std::move(paths));
}

asio::awaitable<void> Shipping::requeueCompletedShips() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // A copy: a chat removed while an earlier one is looked at stays in this walk, harmlessly.
    const auto walk = state_.controllers();
    for (const auto& [id, controller] : walk) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        // Only a finished turn was shipped; a conflict already had its outcome and waits for
        // the chat's next turn.
        if (session.status != SessionStatus::awaitingInput ||
            session.lastTurnDisposition != TurnDisposition::completed || session.autoShipConflict)
            continue;
        co_await state_.events().unshippedTurnFound(id);
    }
}

asio::awaitable<void> Shipping::settleInterruptedShips(std::filesystem::path journals) {
    if (journals.empty()) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::vector<ShipJournal::Failure> failures;
    try {
        auto settle = [journals, git = GitRunner("git")] { return ShipJournal::settle(journals, git); };
        failures = co_await callOn(state_.blockingExecutor(), std::move(settle));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not settle the interrupted ships in " + journals.string());
        co_return;
    }
    if (failures.empty()) co_return;
    std::vector<std::string> messages;
    for (const auto& failure : failures)
        messages.push_back(failure.message);
    state_.setLastError(text::joined(messages, "\n"));
}

} // namespace morvane
