#pragma once

// The chats built alone, for the tests of the chat operations that change one chat: over the locks
// and remote access, real SQLite in a folder the test owns, controllers over a scripted backend
// that save into it, sandbox managers that record what they are asked, and the broadcasts to the
// peers the chats raise once a sync host listens.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Session/ScriptedBackend.h"
#include "../ChatOpsRigBase.h"
#include "../DomainRig.h"
#include "../RecordingPeerClient.h"
#include "../StateLookups.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane::testing {

using ChatsOpsRigOptions = ChatOpsRigOptions;

class ChatsOpsRig : public ChatOpsRigBase<ChatsOpsRig> {
public:
    explicit ChatsOpsRig(ChatsOpsRigOptions options = {})
        : ChatOpsRigBase("morvane-chats-ops", options.containers, options.guests),
          worktrees_(std::move(options.worktrees)) {
        build(false);
    }

    ~ChatsOpsRig() { end(); }

    // The chats over a fresh state whose waits are measured on `handClock`, a hand-driven clock on the
    // new state's loop, as at the application's next start over the same database.
    void rebuildWithHandClock() {
        end();
        build(true);
    }

    AppStoreState& state() { return domains->state(); }
    Chats& chats() { return domains->get<Chats>(); }
    FileLocks& fileLocks() { return domains->get<FileLocks>(); }

    void settle() { domains->loop.settle(); }
    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) { domains->loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) {
        return domains->loop.result(std::move(work));
    }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains->loop.context, step);
        settle();
    }
    template <class F> auto onMainValue(F read) { return domains->loop.onMainValue(std::move(read)); }

    // A controller on the main loop for `arguments.session`, writing a fresh transcript in
    // `transcriptsDir`; it is not put in the state.
    std::shared_ptr<SessionController> makeController(SessionController::Arguments arguments) {
        SessionHeader header;
        header.sessionID = arguments.session.id;
        header.createdAt = arguments.session.createdAt;
        arguments.transcript = std::make_shared<TranscriptWriter>(
            transcriptLocation(transcriptsDir(), arguments.session.id), header);
        auto executor = domains->loop.context.get_executor();
        return SessionController::create(executor, executor, domains->loop.settings, std::move(arguments));
    }

    // A sync host listens from now on, as when it takes the store's stream of broadcasts: the
    // broadcasts the chats raise are kept.
    void listen() {
        channel = std::make_shared<HostBroadcastContinuation>();
        onMain([&] { state().setSyncBroadcastContinuation(channel); });
        listening = true;
    }

    std::shared_ptr<HostBroadcastContinuation> channel;
    bool listening = false;
    std::vector<HostBroadcast> broadcasts;
    std::shared_ptr<ManualClock> handClock;
    std::unique_ptr<DomainRig> domains;

private:
    friend ChatOpsRigBase;
    AppStoreState& heldState() { return state(); }
    std::shared_ptr<SessionController> controllerFor(SessionController::Arguments arguments) {
        return makeController(std::move(arguments));
    }

    void build(bool byHand) {
        domains = std::make_unique<DomainRig>(arguments());
        if (byHand) {
            handClock = std::make_shared<ManualClock>(domains->loop.context.get_executor());
            AppStoreState::Arguments timed = arguments();
            timed.monotonicClock = handClock;
            domains->loop.rebuild(std::move(timed));
        }
        domains->state().events().broadcast.subscribe([this](HostBroadcast value) {
            if (listening) broadcasts.push_back(std::move(value));
        });
        domains->addRemoteAccess();
        domains->addFileLocks();
        domains->addChats(DomainRig::plainChatHooks(domains->state()));
        domains->build();
    }
    void end() {
        if (!domains) return;
        if (channel) channel->finish();
        std::vector<std::shared_ptr<SessionController>> all;
        onMain([&] {
            for (const auto& [id, controller] : state().controllers())
                all.push_back(controller);
        });
        for (auto& controller : all)
            run(controller->shutdown());
        settle();
        all.clear();
        domains.reset();
    }
    AppStoreState::Arguments arguments() {
        std::filesystem::create_directories(transcriptsDir());
        AppStoreState::Arguments a;
        a.database = database;
        a.worktrees = worktrees_;
        a.transcriptsDir = transcriptsDir();
        a.containerManager = containers;
        a.macVMManager = guests;
        a.now = [this] { return clock(); };
        return a;
    }

    std::shared_ptr<WorktreeManaging> worktrees_;
};

} // namespace morvane::testing
