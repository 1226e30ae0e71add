#pragma once

// What the rigs for the chat operations that change one chat share, whether they build the whole
// store or a domain alone: real SQLite in a folder the test owns, sandbox managers that record
// what they are asked, a clock the test sets, and the chats, projects and open chat they put in
// the state. `Rig` runs the main loop (`onMain`, `onMainValue`, `result`), holds the state
// (`heldState`) and makes the controllers (`controllerFor`).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../Session/ScriptedBackend.h"
#include "ChatOpsDoubles.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "StateLookups.h"
#include "Support/TempDir.h"

namespace morvane::testing {

struct ChatOpsRigOptions {
    std::shared_ptr<WorktreeManaging> worktrees;
    bool containers = true;
    bool guests = true;
};

template <class Rig> class ChatOpsRigBase {
public:
    ChatOpsRigBase(const std::string& folderPrefix, bool withContainers, bool withGuests)
        : dir(folderPrefix), database(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          containers(withContainers ? std::make_shared<TeardownContainers>(calls) : nullptr),
          guests(withGuests ? std::make_shared<TeardownGuests>(calls) : nullptr) {}
    ChatOpsRigBase(const ChatOpsRigBase&) = delete;
    ChatOpsRigBase& operator=(const ChatOpsRigBase&) = delete;

    std::filesystem::path transcriptsDir() const { return dir.path / "sessions"; }

    // A project the state knows (its list and its lookup) and the database holds.
    void addProject(const Project& project) {
        database->saveProject(project);
        rig().onMain([&] {
            AppStoreState& state = rig().heldState();
            state.modifyProjects([&](auto& all) { all.push_back(project); });
            state.modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
    }

    // A chat this computer runs: stored, with its row and a controller that saves into the database.
    std::shared_ptr<SessionController> addChat(const Session& session,
                                               std::optional<Project> project = std::nullopt) {
        database->saveSession(session);
        auto controller = rig().controllerFor({.session = session,
                                               .backend = std::make_shared<ScriptedBackend>(),
                                               .worktreeManager = nullptr,
                                               .project = std::move(project),
                                               .worktree = std::nullopt,
                                               .metadataStore = database,
                                               .now = [this] { return clock(); }});
        rig().onMain([&] {
            AppStoreState& state = rig().heldState();
            state.modifyControllers([&](auto& all) { all[session.id] = controller; });
            state.modifySummaries([&](auto& rows) { rows.push_back(rowOf(session)); });
        });
        return controller;
    }

    Session record(const std::shared_ptr<SessionController>& controller) {
        return rig().result(controller->snapshot()).session;
    }

    // The chat shown in the main window: `host` for another computer's chat.
    void open(const Session& session, std::optional<std::string> host = std::nullopt) {
        rig().onMain([&] {
            AppStoreState& state = rig().heldState();
            state.setOpenSessionID(session.id);
            state.setOpenHostID(host);
            state.setOpenSession(session);
        });
    }

    std::optional<SessionSummary> row(const SessionID& id) {
        return rig().onMainValue([&] { return rowIn(rig().heldState(), id); });
    }

    Date clock() const { return Date::fromReferenceSeconds(clockSeconds); }

    TempDir dir;
    std::vector<std::string> calls;
    double clockSeconds = 800000000;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<TeardownContainers> containers;
    std::shared_ptr<TeardownGuests> guests;

private:
    Rig& rig() { return static_cast<Rig&>(*this); }
};

} // namespace morvane::testing
