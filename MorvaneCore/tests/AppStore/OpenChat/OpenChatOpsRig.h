#pragma once
// The open chat built alone over the domains below it, for the tests of what it does to one chat:
// real SQLite in a folder the test owns, controllers over a scripted backend that save into it,
// sandbox managers that record what they are asked, and what the domains broadcast to the peers
// collected.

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
#include "../ChatRecord.h"
#include "../DomainRig.h"
#include "../StateLookups.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "OpenChatRig.h"
#include "Support/TempDir.h"

namespace morvane::testing {

struct OpenChatOpsRigOptions {
    std::shared_ptr<WorktreeManaging> worktrees;
    bool containers = true;
    bool guests = true;
};

class OpenChatOpsRig {
public:
    explicit OpenChatOpsRig(OpenChatOpsRigOptions options = {})
        : database(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          containers(options.containers ? std::make_shared<TeardownContainers>(calls) : nullptr),
          guests(options.guests ? std::make_shared<TeardownGuests>(calls) : nullptr),
          domains(arguments(std::move(options.worktrees))) {
        domains.state().events().broadcast.subscribe(
            [this](HostBroadcast value) { broadcasts.push_back(std::move(value)); });
        addOpenChatWithItsDomains(domains);
        domains.build();
    }
    ~OpenChatOpsRig() {
        std::vector<std::shared_ptr<SessionController>> all;
        onMain([&] {
            for (const auto& [id, controller] : state().controllers())
                all.push_back(controller);
        });
        for (auto& controller : all)
            run(controller->shutdown());
        settle();
    }

    OpenChat& openChat() { return domains.get<OpenChat>(); }
    DomainTestState& state() { return domains.state(); }
    std::filesystem::path transcriptsDir() const { return dir.path / "sessions"; }

    void settle() { domains.loop.settle(); }
    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) { domains.loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) {
        return domains.loop.result(std::move(work));
    }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains.loop.context, step);
        settle();
    }
    template <class F> auto onMainValue(F read) { return domains.loop.onMainValue(std::move(read)); }

    // A project the state knows (its list and its lookup) and the database holds.
    void addProject(const Project& project) {
        database->saveProject(project);
        onMain([&] {
            state().modifyProjects([&](auto& all) { all.push_back(project); });
            state().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
    }
    // A controller on the loop for `arguments.session`, writing a fresh transcript in
    // `transcriptsDir`; it is not installed in the state.
    std::shared_ptr<SessionController> makeController(const std::filesystem::path& folder,
                                                      SessionController::Arguments arguments) {
        SessionHeader header;
        header.sessionID = arguments.session.id;
        header.createdAt = arguments.session.createdAt;
        arguments.transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(folder, arguments.session.id), header);
        auto executor = domains.loop.context.get_executor();
        return SessionController::create(executor, executor, domains.loop.settings, std::move(arguments));
    }
    // A chat this computer runs: stored, with its row and a controller that saves into the database.
    std::shared_ptr<SessionController> addChat(const Session& session,
                                               std::optional<Project> project = std::nullopt) {
        database->saveSession(session);
        auto controller = makeController(transcriptsDir(), {.session = session,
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

    TempDir dir{"morvane-chatops"};
    std::vector<std::string> calls;
    double clockSeconds = 800000000;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<TeardownContainers> containers;
    std::shared_ptr<TeardownGuests> guests;
    std::vector<HostBroadcast> broadcasts;
    DomainRig domains;

private:
    AppStoreState::Arguments arguments(std::shared_ptr<WorktreeManaging> worktrees) {
        std::filesystem::create_directories(transcriptsDir());
        AppStoreState::Arguments a;
        a.database = database;
        a.worktrees = std::move(worktrees);
        a.transcriptsDir = transcriptsDir();
        a.containerManager = containers;
        a.macVMManager = guests;
        a.now = [this] { return clock(); };
        return a;
    }
};

} // namespace morvane::testing
