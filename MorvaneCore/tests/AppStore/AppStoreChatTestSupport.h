/*
 * SetUp builds the parts in the order they need each other: folders and repository, database and
 * worktree manager, then the harness from arguments(), and last the language model, handed over on
 * the main loop. Tests reach the store through onMain, onMainValue, run and result, which forward
 * to the harness, and the lookups and create() are built on those. When the store asks for a
 * backend, the factory also files it under the chat's id for the test to find. TearDown shuts the
 * controllers down while the store and its context still exist.
 */
#pragma once

// A store for the chat operation tests: a real repository with one commit, the real worktree
// manager, real SQLite in a folder the test owns, controllers on scripted backends (one per chat,
// kept for the test to look at) and a language model the test answers for.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "../Git/GitTestSupport.h"
#include "../Session/ScriptedBackend.h"
#include "AppStoreOperationsTestAccess.h"
#include "AppStoreTestSupport.h"
#include "LiveControllers.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/Session.h"
#include "ScriptedIntelligence.h"
#include "StateLookups.h"

namespace morvane::testing {

class ChatStoreTest : public gittest::GitTest {
protected:
    using Access = AppStoreOperationsTestAccess;

    void SetUp() override {
        GitTest::SetUp();
        data = tmp / "data";
        // Creates the data folder along with its child. SQLite makes a missing database file but
        // not a missing folder, so this comes before the open.
        std::filesystem::create_directories(data / "sessions");
        repo = makeRepo(tmp / "repo");
        database = SQLiteMetadataStore::open((data / "metadata.sqlite").string());
        worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        // arguments() copies the database and worktree pointers, so both must be set by now. It is
        // virtual, and an override also runs at this point, before the language model exists.
        harness = std::make_unique<AppStoreHarness>(arguments());
        intelligence = std::make_shared<ScriptedIntelligence>();
        onMain([&] { store().setIntelligence(intelligence); });
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp failed, and then there may be no harness to
        // take apart.
        if (harness) {
            shutDownControllers(harness->context, store());
            harness.reset();
        }
        GitTest::TearDown();
    }

    virtual AppStore::Arguments arguments() {
        AppStore::Arguments a;
        a.database = database;
        a.worktrees = worktrees;
        a.transcriptsDir = data / "sessions";
        // Reads the member at each call, so a test moves the store's time by assigning
        // clockSeconds.
        a.now = [this] { return Date::fromReferenceSeconds(clockSeconds); };
        // A second backend for the same chat takes the first one's place in the map, so a lookup
        // gives the latest. The lambda uses the fixture, which must outlive the store.
        a.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<ScriptedBackend>();
            backends[session.id] = backend;
            return backend;
        };
        return a;
    }

    AppStore& store() { return *harness->store; }

    // Only builds the value; the store does not list it until addProject(). By default it is
    // "project-1", named "Notes project-1", rooted at the test's repository.
    Project project(const std::string& id = "project-1", std::optional<std::filesystem::path> root = {}) {
        Project p;
        p.id = ProjectID(id);
        p.name = "Notes " + id;
        p.rootPath = (root ? *root : repo).string();
        p.defaultBranch = "main";
        p.createdAt = Date::fromReferenceSeconds(100);
        return p;
    }
    // Makes the project one the store lists.
    void addProject(const Project& p) {
        // The list and the index by id describe the same projects, so both change in one step on
        // the main loop. Adding a project twice would list it twice but index it once.
        onMain([&] {
            store().modifyProjects([&](auto& all) { all.push_back(p); });
            store().modifyProjectsByID([&](auto& all) { all[p.id] = p; });
        });
    }

    void settle() { harness->settle(); }
    void onMain(const std::function<void()>& step) { harness->onMainSettled(step); }
    template <class F> auto onMainValue(F read) { return harness->onMainValue(std::move(read)); }
    void run(boost::asio::awaitable<void> work) { harness->run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return harness->result(std::move(work)); }

    SessionID create(const Project& p, Chats::CreateSessionOptions options) {
        return result(store().chats().createSession(p, std::move(options)));
    }
    std::shared_ptr<SessionController> controller(const SessionID& id) {
        return onMainValue([&] { return controllerIn(store(), id); });
    }
    // Asks the controller, not the store's list, so the chat must have a live controller. For a
    // chat that may be gone, use row(), which answers with an empty optional.
    Session record(const SessionID& id) { return result(controller(id)->snapshot()).session; }
    std::optional<SessionSummary> row(const SessionID& id) {
        return onMainValue([&] { return rowIn(store(), id); });
    }
    // Everything in `folder`, relative, sorted, for "nothing was left behind" checks.
    static std::vector<std::string> listing(const std::filesystem::path& folder) {
        // Folders are listed as well as files: a file a/b.txt gives "a" and "a/b.txt".
        std::vector<std::string> names;
        // With the error code, a folder that does not exist gives an empty list instead of an
        // exception.
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            names.push_back(std::filesystem::relative(it->path(), folder).string());
        // Directory iteration has no fixed order, so the names are sorted to be comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    double clockSeconds = 800000000;
    std::filesystem::path data, repo;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<GitWorktreeManager> worktrees;
    std::map<SessionID, std::shared_ptr<ScriptedBackend>> backends;
    std::shared_ptr<ScriptedIntelligence> intelligence;
    // Declared last so that it is destroyed first: the store's callbacks use the members above.
    std::unique_ptr<AppStoreHarness> harness;
};

} // namespace morvane::testing
