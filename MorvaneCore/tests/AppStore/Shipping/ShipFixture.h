#pragma once

// Shipping finished chats through the state's merge queue, on real parts: a Control project over
// a real repository under the test's HOME, chats on real worktrees of it, real SQLite, the state's
// own merge queue and lock manager, and the shipping's observer of the queue's updates; the
// domains are built alone, the shipping and those below it by default.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../AppStoreShippingTestAccess.h"
#include "../DomainRig.h"
#include "../LiveControllers.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "ShippingRig.h"

namespace morvane::testing {

struct ShipChatSetup {
    std::optional<std::string> uncommitted; // a.txt left in the worktree
    std::optional<std::string> committed;   // b.txt committed on the chat's branch
    std::function<void(Session&)> edit;
    std::shared_ptr<WorktreeManaging> manager; // the fixture's real one by default
    const Project* project = nullptr;          // the fixture's Control project by default
    bool ownBlockingThread = false;
};

class ShipDomainTest : public gittest::GitTest {
protected:
    // The shipping and what is below it; a test of a domain above it registers that as well.
    virtual void addDomains(DomainRig& domains) { registerShippingWithItsDomains(domains); }

    AppStoreState& state() { return rig->state(); }
    Shipping& shipping() { return rig->get<Shipping>(); }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(rig->loop.context, step);
        rig->loop.settle();
    }
    template <class F> auto onMainValue(F read) { return rig->loop.onMainValue(std::move(read)); }

    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(home / ".morvane" / "control" / "app");
        commitFile(root, "x.txt", "base\n", "x");
        git(root, {"branch", "release"});
        project = testing::projectRecord("project-1", root);
        database = SQLiteMetadataStore::open(tmp / "metadata.sqlite");
        AppStoreState::Arguments arguments;
        arguments.database = database;
        arguments.worktrees = worktrees;
        arguments.transcriptsDir = tmp / "sessions";
        std::filesystem::create_directories(arguments.transcriptsDir);
        arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
        rig = std::make_unique<DomainRig>(std::move(arguments));
        addDomains(*rig);
        rig->build();
        addProject(project);
    }

    void TearDown() override {
        if (rig) {
            std::optional<TaskHandle> observer =
                onMainValue([&] { return AppStoreShippingTestAccess::observer(shipping()); });
            if (observer) observer->cancel();
            // The queue never ends a stream: its reader is stopped.
            stopReading.emit(boost::asio::cancellation_type::all);
            rig->loop.settle();
            // The reader tells the queue on its loop when it goes: it goes while the loop runs.
            stream.reset();
            rig->loop.settle();
            // Some controllers do their git work on the pool: their ends are waited for.
            shutDownControllers(rig->loop.context, state());
            rig->loop.settle();
            rig.reset();
        }
        pool.join();
        GitTest::TearDown();
    }

    void addProject(const Project& p) {
        database->saveProject(p);
        onMain([&] {
            state().modifyProjects([&](auto& all) { all.push_back(p); });
            state().modifyProjectsByID([&](auto& all) { all[p.id] = p; });
        });
    }

    // A chat of this computer whose turn has just finished, shipping on its own, on a worktree cut
    // from main.
    std::shared_ptr<SessionController> addChat(const std::string& id, ShipChatSetup setup = {}) {
        const Project& in = setup.project ? *setup.project : project;
        Session session = testing::chatRecord(id, in.id.rawValue());
        session.autoShip = true;
        session.lastTurnDisposition = TurnDisposition::completed;
        Worktree worktree = worktrees->create(session.id, in, GitRef("main"), id);
        session.worktreePath = worktree.path;
        session.branch = worktree.branch;
        session.baseSHA = worktree.baseSHA;
        if (setup.committed) commitFile(worktree.path, "b.txt", *setup.committed, "chat work");
        if (setup.uncommitted)
            gittest::writeFile(std::filesystem::path(worktree.path) / "a.txt", *setup.uncommitted);
        if (setup.edit) setup.edit(session);
        database->saveSession(session);
        SessionController::Arguments arguments{.session = session,
                                               .backend = std::make_shared<ScriptedBackend>(),
                                               .worktreeManager = setup.manager ? setup.manager : worktrees,
                                               .project = in,
                                               .worktree = worktree,
                                               .metadataStore = database,
                                               .now = [] { return Date::fromReferenceSeconds(800000000); }};
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        arguments.transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(tmp / "sessions", session.id), header);
        // Some on a blocking thread of their own, the rest on the loop.
        const boost::asio::any_io_executor blocking =
            setup.ownBlockingThread ? boost::asio::any_io_executor(pool.get_executor())
                                    : boost::asio::any_io_executor(rig->loop.context.get_executor());
        std::shared_ptr<SessionController> controller = SessionController::create(
            rig->loop.context.get_executor(), blocking, rig->loop.settings, std::move(arguments));
        onMain([&] {
            state().modifyControllers([&](auto& all) { all[session.id] = controller; });
            state().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(session, std::vector<ApprovalRequest>{})); });
        });
        return controller;
    }

    void activate() { rig->loop.run(rig->get<FileLocks>().activateConflictArbitration()); }

    ShipStatus performShip(const std::string& id, const ProjectID& in = ProjectID("project-1")) {
        return rig->loop.result(AppStoreShippingTestAccess::performShip(
            shipping(), ShipRequest{SessionID(id), in, GitRef("main"), IntegrationStrategy::squash}));
    }
    void handle(const std::string& id, ShipStatus status) {
        rig->loop.run(AppStoreShippingTestAccess::handleShipUpdate(
            shipping(), ShipUpdate{SessionID(id), std::move(status)}));
    }

    // Every update of the store's merge queue from now on.
    void followShips() {
        std::shared_ptr<MergeQueue> queue = onMainValue([&] { return state().mergeQueue(); });
        stream =
            std::make_shared<std::unique_ptr<MergeQueue::UpdateStream>>(rig->loop.result(queue->updates()));
        boost::asio::co_spawn(rig->loop.context, readShips(stream, &updates),
                              boost::asio::bind_cancellation_slot(stopReading.slot(), boost::asio::detached));
        rig->loop.settle();
    }
    static boost::asio::awaitable<void>
    readShips(std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> from,
              std::vector<ShipUpdate>* into) {
        while (std::optional<ShipUpdate> next = co_await (*from)->next())
            into->push_back(std::move(*next));
    }
    std::vector<ShipStatus> statusesOf(const std::string& id) const {
        std::vector<ShipStatus> all;
        for (const auto& update : updates)
            if (update.sessionID == SessionID(id)) all.push_back(update.status);
        return all;
    }

    // One after another, before the first has got far.
    static boost::asio::awaitable<void> enqueueAll(std::shared_ptr<MergeQueue> queue,
                                                   std::vector<ShipRequest> requests) {
        for (auto& request : requests) {
            const bool accepted = co_await queue->enqueue(request);
            EXPECT_TRUE(accepted);
        }
    }

    std::vector<std::string> notes(const std::shared_ptr<SessionController>& controller) {
        std::vector<std::string> texts;
        for (const AgentEvent& e : rig->loop.result(controller->transcriptSoFar()))
            if (const auto* note = e.kind.payloadIf<kind::Note>()) texts.push_back(note->text);
        return texts;
    }
    std::vector<std::string> stepNotes(const std::shared_ptr<SessionController>& controller) {
        std::vector<std::string> texts = notes(controller);
        std::erase(texts, "Autoship: merging into main\u2026");
        return texts;
    }
    Session record(const std::shared_ptr<SessionController>& controller) {
        return rig->loop.result(controller->snapshot()).session;
    }
    std::optional<std::string> lastError() {
        return onMainValue([&] { return state().lastError(); });
    }
    std::optional<SessionID> lastErrorSession() {
        return onMainValue([&] { return state().lastErrorSessionID(); });
    }
    std::optional<ShipStatus> statusIn(const std::string& id) {
        return onMainValue([&]() -> std::optional<ShipStatus> {
            auto found = state().shipStatuses().find(SessionID(id));
            if (found == state().shipStatuses().end()) return std::nullopt;
            return found->second;
        });
    }
    std::string head(const std::string& ref) { return git(root, {"rev-parse", ref}); }

    // Runs the loop until `done` holds, for work that finishes on another thread.
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting";
            rig->loop.context.restart();
            rig->loop.context.run_one_for(std::chrono::milliseconds(10));
        }
    }

    std::filesystem::path root;
    Project project;
    std::shared_ptr<GitWorktreeManager> worktrees = std::make_shared<GitWorktreeManager>(GitRunner());
    std::shared_ptr<SQLiteMetadataStore> database;
    std::unique_ptr<DomainRig> rig;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> stream;
    boost::asio::cancellation_signal stopReading;
    std::vector<ShipUpdate> updates;
};

} // namespace morvane::testing
