#pragma once

// A domain above the chats built alone, for tests of what it does with real chats: a real
// repository with one commit, the real worktree manager, real SQLite in a folder the test owns,
// controllers on scripted backends (one per chat, kept for the test to look at) and a language
// model the test answers for. The test registers its domain and those below it in `addDomains`,
// and gives the chats' controllers in `chatHooks`; no event pipeline runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../LiveControllers.h"
#include "../ScriptedIntelligence.h"
#include "../StateLookups.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane::testing {

// The chats over the real repository, worktrees and database, with no language model: the domains
// are the test's to register in `addDomains`.
class ChatsOverRealRepository : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        data = tmp / "data";
        std::filesystem::create_directories(data / "sessions");
        repo = makeRepo(tmp / "repo");
        database = SQLiteMetadataStore::open((data / "metadata.sqlite").string());
        worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        makeRig();
    }

    void TearDown() override {
        endRig();
        GitTest::TearDown();
    }

    // The domains over a fresh state.
    void makeRig() {
        rig = newRig();
        addDomains(*rig);
        rig->build();
    }
    // The controllers shut down (each to its end, a blocking pool working meanwhile), then the
    // domains and their state.
    void endRig() {
        if (!rig) return;
        shutDownControllers(rig->loop.context, state());
        rig.reset();
    }

    // The domains' rig over `arguments`, none registered yet.
    virtual std::unique_ptr<DomainRig> newRig() { return std::make_unique<DomainRig>(arguments()); }
    // The remote access, the locks and the chats over `chatHooks`; a test adds its own domain.
    virtual void addDomains(DomainRig& domains) {
        domains.addRemoteAccess();
        domains.addFileLocks();
        domains.addChats(chatHooks(domains));
    }
    virtual Chats::Hooks chatHooks(DomainRig& domains) { return DomainRig::plainChatHooks(domains.state()); }

    virtual AppStoreState::Arguments arguments() {
        AppStoreState::Arguments a;
        a.database = database;
        a.worktrees = worktrees;
        a.transcriptsDir = data / "sessions";
        a.now = [this] { return Date::fromReferenceSeconds(clockSeconds); };
        a.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<ScriptedBackend>();
            backends[session.id] = backend;
            return backend;
        };
        return a;
    }

    AppStoreState& state() { return rig->state(); }
    Chats& chats() { return rig->get<Chats>(); }

    Project project(const std::string& id = "project-1", std::optional<std::filesystem::path> root = {}) {
        Project p;
        p.id = ProjectID(id);
        p.name = "Notes " + id;
        p.rootPath = (root ? *root : repo).string();
        p.defaultBranch = "main";
        p.createdAt = Date::fromReferenceSeconds(100);
        return p;
    }
    // Makes the project one the state lists, as the store's load of the projects does.
    void addProject(const Project& p) {
        onMain([&] {
            state().modifyProjects([&](auto& all) { all.push_back(p); });
            state().modifyProjectsByID([&](auto& all) { all[p.id] = p; });
        });
    }

    void settle() { rig->loop.settle(); }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(rig->loop.context, step);
        rig->loop.settle();
    }
    template <class F> auto onMainValue(F read) { return rig->loop.onMainValue(std::move(read)); }
    void run(boost::asio::awaitable<void> work) { rig->loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return rig->loop.result(std::move(work)); }

    SessionID create(const Project& p, Chats::CreateSessionOptions options) {
        return result(chats().createSession(p, std::move(options)));
    }
    std::shared_ptr<SessionController> controller(const SessionID& id) {
        return onMainValue([&] { return controllerIn(state(), id); });
    }
    Session record(const SessionID& id) { return result(controller(id)->snapshot()).session; }
    std::optional<SessionSummary> row(const SessionID& id) {
        return onMainValue([&] { return rowIn(state(), id); });
    }

    double clockSeconds = 800000000;
    std::filesystem::path data, repo;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<GitWorktreeManager> worktrees;
    std::map<SessionID, std::shared_ptr<ScriptedBackend>> backends;
    std::unique_ptr<DomainRig> rig;
};

class ChatDomainTest : public ChatsOverRealRepository {
protected:
    void SetUp() override {
        ChatsOverRealRepository::SetUp();
        intelligence = std::make_shared<ScriptedIntelligence>();
        onMain([&] { state().setIntelligence(intelligence); });
    }

    std::shared_ptr<ScriptedIntelligence> intelligence;
};

} // namespace morvane::testing
