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
#include "../ChatOpsDoubles.h"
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

struct ChatsOpsRigOptions {
    std::shared_ptr<WorktreeManaging> worktrees;
    bool containers = true;
    bool guests = true;
};

class ChatsOpsRig {
public:
    explicit ChatsOpsRig(ChatsOpsRigOptions options = {})
        : database(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          containers(options.containers ? std::make_shared<TeardownContainers>(calls) : nullptr),
          guests(options.guests ? std::make_shared<TeardownGuests>(calls) : nullptr),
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
    fs::path transcriptsDir() const { return dir.path / "sessions"; }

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

    // A project the state knows (its list and its lookup) and the database holds.
    void addProject(const Project& project) {
        database->saveProject(project);
        onMain([&] {
            state().modifyProjects([&](auto& all) { all.push_back(project); });
            state().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
    }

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

    // A chat this computer runs: stored, with its row and a controller that saves into the database.
    std::shared_ptr<SessionController> addChat(const Session& session,
                                               std::optional<Project> project = std::nullopt) {
        database->saveSession(session);
        auto controller = makeController({.session = session,
                                          .backend = std::make_shared<ScriptedBackend>(),
                                          .worktreeManager = nullptr,
                                          .project = std::move(project),
                                          .worktree = std::nullopt,
                                          .metadataStore = database,
                                          .now = [this] { return clock(); }});
        onMain([&] {
            state().modifyControllers([&](auto& all) { all[session.id] = controller; });
            state().modifySummaries([&](auto& rows) { rows.push_back(rowOf(session)); });
        });
        return controller;
    }

    Session record(const std::shared_ptr<SessionController>& controller) {
        return result(controller->snapshot()).session;
    }

    // A sync host listens from now on, as when it takes the store's stream of broadcasts: the
    // broadcasts the chats raise are kept.
    void listen() {
        channel = std::make_shared<HostBroadcastContinuation>();
        onMain([&] { state().setSyncBroadcastContinuation(channel); });
        listening = true;
    }

    // The chat shown in the main window: `host` for another Mac's chat.
    void open(const Session& session, std::optional<std::string> host = std::nullopt) {
        onMain([&] {
            state().setOpenSessionID(session.id);
            state().setOpenHostID(host);
            state().setOpenSession(session);
        });
    }

    std::optional<SessionSummary> row(const SessionID& id) {
        return onMainValue([&] { return rowIn(state(), id); });
    }

    Date clock() const { return Date::fromReferenceSeconds(clockSeconds); }

    TempDir dir{"morvane-chats-ops"};
    std::vector<std::string> calls;
    double clockSeconds = 800000000;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<TeardownContainers> containers;
    std::shared_ptr<TeardownGuests> guests;
    std::shared_ptr<HostBroadcastContinuation> channel;
    bool listening = false;
    std::vector<HostBroadcast> broadcasts;
    std::shared_ptr<ManualClock> handClock;
    std::unique_ptr<DomainRig> domains;

private:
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
