#pragma once

// A store for the start-up tests: real SQLite on a file in a folder the test owns, recording
// container and guest managers, a hand-driven clock, and controllers built the way the session
// load builds them, over a backend that never runs a turn.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../Session/ScriptedBackend.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/SandboxManagerStubs.h"

namespace morvane {

// The store's private start-up steps, for the tests that drive them one at a time.
struct AppStoreStartupTestAccess {
    static void beginStartupLockReconciliation(AppStore& store) { store.beginStartupLockReconciliation(); }
    static boost::asio::awaitable<void> reconcileSessionEnvironments(AppStore& store) {
        return store.reconcileSessionEnvironments();
    }
    static boost::asio::awaitable<void> sweepOrphanedOrchestraWorkers(AppStore& store,
                                                                      std::vector<Session> sessions) {
        return store.sweepOrphanedOrchestraWorkers(std::move(sessions));
    }
    static void backfillSessionKeywords(AppStore& store) { store.backfillSessionKeywords(); }
};

} // namespace morvane

namespace morvane::testing {

namespace fs = std::filesystem;

// Lets the other coroutines of the loop run before this one goes on.
inline boost::asio::awaitable<void> yieldTurn() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Each manager writes "<name> start" and "<name> end" into the shared call list around one
// turn of the loop, so that a test sees whether the two ran at the same time.
class RecordingContainers final : public ContainerManagerStub {
public:
    explicit RecordingContainers(std::vector<std::string>& calls) : calls_(calls) {}
    boost::asio::awaitable<void> reconcile(std::vector<SessionID> activeSessions) override {
        calls_.push_back("containers start");
        reconciled.push_back(std::move(activeSessions));
        co_await yieldTurn();
        calls_.push_back("containers end");
    }
    std::vector<std::vector<SessionID>> reconciled;

private:
    std::vector<std::string>& calls_;
};

class RecordingGuestEngine final : public MacVMEngine {
public:
    explicit RecordingGuestEngine(std::vector<std::string>& calls) : calls_(calls) {}
    boost::asio::awaitable<void> setEvictionRanker(EvictionRanker) override { co_return; }
    boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase base) override {
        calls_.push_back(base == MacVMBase::macOSGuest ? "reprovision macOS" : "reprovision Linux");
        co_return BaseRecipeCheck{BaseRecipeCheck::Outcome::reprovisionFailed, "no disk"};
    }

private:
    std::vector<std::string>& calls_;
};

class RecordingGuests final : public MacVMManagerStub {
public:
    explicit RecordingGuests(std::vector<std::string>& calls)
        : calls_(calls), engine_(std::make_shared<RecordingGuestEngine>(calls)) {}
    std::shared_ptr<MacVMEngine> engine() override { return engine_; }
    boost::asio::awaitable<void> reconcile(std::vector<SessionID> activeSessions) override {
        calls_.push_back("guests start");
        reconciled.push_back(std::move(activeSessions));
        co_await yieldTurn();
        calls_.push_back("guests end");
    }
    std::vector<std::vector<SessionID>> reconciled;

private:
    std::vector<std::string>& calls_;
    std::shared_ptr<RecordingGuestEngine> engine_;
};

struct StartupRigOptions {
    std::shared_ptr<WorktreeManaging> worktrees;
    bool containers = true;
    bool guests = true;
};

class StartupRig {
public:
    // `dataDir` holds the database, the transcripts ("sessions") and the scratch folder.
    explicit StartupRig(fs::path dataDir, StartupRigOptions options = {})
        : dataDir_(std::move(dataDir)), database(SQLiteMetadataStore::open(dataDir_ / "metadata.sqlite")),
          containers(options.containers ? std::make_shared<RecordingContainers>(calls) : nullptr),
          guests(options.guests ? std::make_shared<RecordingGuests>(calls) : nullptr),
          harness(arguments(options.worktrees)) {}

    AppStore& store() { return *harness.store; }
    fs::path transcriptsDir() const { return dataDir_ / "sessions"; }
    fs::path scratchDir() const { return dataDir_ / "scratch"; }

    void settle() { harness.settle(); }
    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) { harness.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return harness.result(std::move(work)); }
    template <class F> auto onMainValue(F read) { return harness.onMainValue(std::move(read)); }
    void onMain(const std::function<void()>& step) { harness.onMainSettled(step); }

    // A controller for `session`, installed in the store.
    std::shared_ptr<SessionController> addController(const Session& session,
                                                     std::optional<Project> project = std::nullopt,
                                                     std::optional<Worktree> worktree = std::nullopt,
                                                     std::shared_ptr<WorktreeManaging> manager = nullptr) {
        auto controller =
            harness.makeController(transcriptsDir(), {.session = session,
                                                      .backend = std::make_shared<IdleBackend>(),
                                                      .worktreeManager = std::move(manager),
                                                      .project = std::move(project),
                                                      .worktree = std::move(worktree),
                                                      .metadataStore = nullptr,
                                                      .now = [this] { return clock(); }});
        onMain([&] { store().modifyControllers([&](auto& all) { all[session.id] = controller; }); });
        return controller;
    }

    Date clock() const { return Date::fromReferenceSeconds(clockSeconds); }

    std::vector<std::string> calls;
    double clockSeconds = 800000000;

private:
    AppStore::Arguments arguments(std::shared_ptr<WorktreeManaging> worktrees) {
        return rigArguments(database, std::move(worktrees), transcriptsDir(), containers, guests,
                            [this] { return clock(); });
    }

    fs::path dataDir_;

public:
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<RecordingContainers> containers;
    std::shared_ptr<RecordingGuests> guests;
    AppStoreHarness harness;
};

// A stored chat of a project, as the session load would find it.
inline Session chat(const std::string& id, const std::string& project = "project-1") {
    return chatRecord(id, project);
}

} // namespace morvane::testing
