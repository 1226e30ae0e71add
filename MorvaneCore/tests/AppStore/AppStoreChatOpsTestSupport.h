#pragma once
// A store for the tests of the chat operations that change one chat: real SQLite in a folder the
// test owns, controllers over a scripted backend that save into it, sandbox managers and a peer
// client that record what they are asked, and a reader of the broadcasts to the peers.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "../Session/ScriptedBackend.h"
#include "AppStoreOperationsTestAccess.h"
#include "AppStoreTestSupport.h"
#include "ChatOpsDoubles.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "RecordingPeerClient.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/TempDir.h"

namespace morvane::testing {

namespace fs = std::filesystem;

struct ChatOpsRigOptions {
    std::shared_ptr<WorktreeManaging> worktrees;
    bool containers = true;
    bool guests = true;
};

class ChatOpsRig {
public:
    explicit ChatOpsRig(ChatOpsRigOptions options = {})
        : database(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          containers(options.containers ? std::make_shared<TeardownContainers>(calls) : nullptr),
          guests(options.guests ? std::make_shared<TeardownGuests>(calls) : nullptr),
          harness(arguments(std::move(options.worktrees))) {}

    ~ChatOpsRig() {
        if (channel) channel->finish();
        harness.shutdownControllers();
    }

    AppStore& store() { return *harness.store; }
    fs::path transcriptsDir() const { return dir.path / "sessions"; }

    void settle() { harness.settle(); }
    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) { harness.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return harness.result(std::move(work)); }
    void onMain(const std::function<void()>& step) { harness.onMainSettled(step); }
    template <class F> auto onMainValue(F read) { return harness.onMainValue(std::move(read)); }

    // A project the store knows (its list and its lookup) and the database holds.
    void addProject(const Project& project) {
        database->saveProject(project);
        onMain([&] {
            store().modifyProjects([&](auto& all) { all.push_back(project); });
            store().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
    }

    // A chat this computer runs: stored, with its row and a controller that saves into the database.
    std::shared_ptr<SessionController> addChat(const Session& session,
                                               std::optional<Project> project = std::nullopt) {
        database->saveSession(session);
        auto controller =
            harness.makeController(transcriptsDir(), {.session = session,
                                                      .backend = std::make_shared<ScriptedBackend>(),
                                                      .worktreeManager = nullptr,
                                                      .project = std::move(project),
                                                      .worktree = std::nullopt,
                                                      .metadataStore = database,
                                                      .now = [this] { return clock(); }});
        onMain([&] {
            store().modifyControllers([&](auto& all) { all[session.id] = controller; });
            store().modifySummaries([&](auto& rows) { rows.push_back(rowOf(session)); });
        });
        return controller;
    }

    Session record(const std::shared_ptr<SessionController>& controller) {
        return result(controller->snapshot()).session;
    }

    // Opens the stream of broadcasts the way a sync host does and keeps what arrives.
    void listen() { harness.listen(stream, channel, broadcasts); }

    // The chat shown in the main window: `host` for another Mac's chat.
    void open(const Session& session, std::optional<std::string> host = std::nullopt) {
        onMain([&] {
            store().setOpenSessionID(session.id);
            store().setOpenHostID(host);
            store().setOpenSession(session);
        });
    }

    std::optional<SessionSummary> row(const SessionID& id) {
        return onMainValue([&]() -> std::optional<SessionSummary> {
            for (const auto& row : store().summaries())
                if (row.id == id) return row;
            return std::nullopt;
        });
    }

    Date clock() const { return Date::fromReferenceSeconds(clockSeconds); }

    TempDir dir{"morvane-chatops"};
    std::vector<std::string> calls;
    double clockSeconds = 800000000;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<TeardownContainers> containers;
    std::shared_ptr<TeardownGuests> guests;
    AppStoreHarness harness;
    std::unique_ptr<HostBroadcastStream> stream;
    std::shared_ptr<HostBroadcastContinuation> channel;
    std::vector<HostBroadcast> broadcasts;

private:
    AppStore::Arguments arguments(std::shared_ptr<WorktreeManaging> worktrees) {
        return rigArguments(database, std::move(worktrees), transcriptsDir(), containers, guests,
                            [this] { return clock(); });
    }
};

} // namespace morvane::testing
