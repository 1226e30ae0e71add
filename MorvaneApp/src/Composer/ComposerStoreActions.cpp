/*
 * Adapts the application's store to the interface the new-chat composer works against, and bundles
 * that adapter with the other parts the composer is built from. Reads are forwarded straight to
 * the store with nothing cached here, so the answers follow its present state. The calls that
 * start a chat or list branches are coroutines that move their arguments into the store's matching
 * call and await it. Attachments take a different path: their files are read on the blocking
 * executor, and the converted result comes back to the awaiting task.
 */
#include "Composer/ComposerStoreActions.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerStart.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/ScratchChats/ScratchChats.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Views/EphemeralChatWindowController.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// Takes the list by value so that the coroutine frame owns it. An asio awaitable starts suspended,
// so calling this reads nothing yet; the files are read on whichever executor later runs it.
asio::awaitable<ConvertedAttachments> readOnBlocking(std::vector<ComposerAttachment> attachments) {
    co_return readAttachments(attachments);
}

// The store pointer is dereferenced without a check throughout, so it must not be null.
class AppStoreComposerActions final : public ComposerStoreActions {
public:
    explicit AppStoreComposerActions(std::shared_ptr<AppStore> store) : store_(std::move(store)) {}

    asio::any_io_executor mainExecutor() const override { return store_->mainExecutor()->asioExecutor(); }
    std::vector<ProjectSummary> sidebarProjects() const override { return store_->sidebarProjects(); }
    std::optional<Project> currentProject() const override { return store_->chats().currentProject(); }
    std::optional<Project> project(const ProjectID& id) const override { return store_->project(id); }
    bool isControlled(const Project& project) const override { return isMorvaneControlled(project); }
    bool meshDispatchPossible(const Project& project) const override {
        return store_->runners().meshDispatchPossible(project);
    }
    // Replaces the interface's default answer of false, and asks the settings again on each call.
    bool containerServiceEnabled() const override {
        return ContainerServiceSettings::serviceEnabled(store_->userDefaults());
    }
    ComposerDefaults defaults() const override {
        // A snapshot by value: later changes to the store's defaults do not reach a struct already
        // handed out.
        return ComposerDefaults{
            .model = store_->defaultModel(),
            .effort = store_->defaultEffort(),
            .supervisorModel = store_->defaultSupervisorModel(),
            .autoApprove = store_->defaultAuto(),
            .autoShip = store_->defaultAutoShip(),
        };
    }
    void setLastError(std::string message) override { store_->setLastError(std::move(message)); }

    asio::awaitable<std::vector<std::string>> branches(Project project) override {
        // The local copy lives in the coroutine frame and keeps the store alive while the call is
        // suspended, even if this adapter is destroyed meanwhile. The adapter must still exist
        // when the coroutine first runs, because the copy is made only then. The other coroutines
        // that take such a copy rely on the same rule.
        auto store = store_;
        std::vector<std::string> names = co_await store->openChat().branches(std::move(project));
        co_return names;
    }
    asio::awaitable<ConvertedAttachments>
    convertAttachments(std::vector<ComposerAttachment> attachments) override {
        // The completion comes back through the awaiting task's executor: the main thread.
        asio::any_io_executor blocking = store_->blockingExecutor();
        // Only creates the coroutine; the reading begins once runOn starts it on the blocking
        // executor. After the suspension only locals are touched, not the adapter's members.
        asio::awaitable<ConvertedAttachments> reading = readOnBlocking(std::move(attachments));
        ConvertedAttachments converted = co_await runOn(blocking, std::move(reading));
        co_return converted;
    }
    asio::awaitable<std::optional<SessionID>> startEphemeralChat(std::string message,
                                                                 std::optional<std::string> model,
                                                                 std::optional<std::string> effort,
                                                                 bool autoApprove) override {
        auto store = store_;
        // An empty id is passed on as it is. No window opens here; the caller hands the id to
        // openScratchWindow for that.
        std::optional<SessionID> id = co_await store->scratchChats().startEphemeralChat(
            std::move(message), std::move(model), std::move(effort), autoApprove);
        co_return id;
    }
    void openScratchWindow(const SessionID& id) override {
        EphemeralChatWindowController::shared().open(
            id, {store_, store_->openChat(), store_->scratchChats(), store_->signIns()});
    }
    asio::awaitable<void> startRemoteChat(ProjectSummary in, std::string message,
                                          std::optional<std::string> model, std::optional<std::string> effort,
                                          bool autoApprove) override {
        auto store = store_;
        co_await store->startRemoteChat(std::move(in), std::move(message), std::move(model),
                                        std::move(effort), autoApprove);
    }
    asio::awaitable<void> dispatchChatToMesh(Project project, std::string message,
                                             std::optional<std::string> model,
                                             std::optional<std::string> effort, bool autoApprove) override {
        auto store = store_;
        // The outcome is dropped because the interface returns nothing, so a caller learns only
        // that the call finished. An exception still reaches it through the co_await.
        auto placed = co_await store->runners().dispatchChatToMesh(
            std::move(project), std::move(message), std::move(model), std::move(effort), autoApprove);
        (void)placed;
    }
    asio::awaitable<std::optional<SessionID>> startChat(Project in, std::string message,
                                                        Chats::StartChatOptions options) override {
        auto store = store_;
        std::optional<SessionID> id =
            co_await store->chats().startChat(std::move(in), std::move(message), std::move(options));
        co_return id;
    }

private:
    // Shared ownership: the store lives at least as long as this adapter. A store that held its
    // own adapter would form a cycle and never be freed.
    std::shared_ptr<AppStore> store_;
};

} // namespace

std::shared_ptr<ComposerStoreActions> makeComposerStoreActions(std::shared_ptr<AppStore> store) {
    return std::make_shared<AppStoreComposerActions>(std::move(store));
}

// Each call builds a new adapter over the same store. The store must not be null, since its
// members are read right here.
NewChatComposerParts newChatComposerParts(const std::shared_ptr<AppStore>& store) {
    return NewChatComposerParts{makeComposerStoreActions(store), store->mainExecutor(), store,
                                store->dashboards(), store->projectRegistry()};
}

} // namespace morvane
