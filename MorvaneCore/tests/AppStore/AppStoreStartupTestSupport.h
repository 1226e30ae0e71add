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

#include "AppStoreTestSupport.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/BackendCapabilities.h"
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

// A backend for controllers that only hold a chat's state: no turn ever starts.
class IdleBackend final : public AgentBackend {
public:
    BackendID id() const override { return BackendID::claudeCode; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }
    std::unique_ptr<AgentEventStream> start(RunSpec) override { throw std::logic_error("no turn runs here"); }
    std::unique_ptr<AgentEventStream> resume(ResumeSpec) override {
        throw std::logic_error("no turn runs here");
    }
    boost::asio::awaitable<void> send(AgentInput) override { co_return; }
    boost::asio::awaitable<void> respond(ApprovalID, Decision, std::string) override { co_return; }
    boost::asio::awaitable<void> interrupt() override { co_return; }
    boost::asio::awaitable<void> shutdown() override { co_return; }

private:
    BackendCapabilities capabilities_ =
        BackendCapabilities(true, {}, true, true, true, false, true, {}, false);
};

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

    // Runs the loop until nothing is ready to run; a coroutine waiting for an event stays
    // suspended.
    void settle() {
        do {
            harness.context.restart();
        } while (harness.context.poll() > 0);
    }

    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) {
        bool done = false;
        std::exception_ptr failure;
        boost::asio::co_spawn(harness.context, std::move(work), [&](std::exception_ptr error) {
            done = true;
            failure = error;
        });
        settle();
        ASSERT_TRUE(done) << "the operation waits for something nothing will do";
        if (failure) std::rethrow_exception(failure);
    }

    template <class T> T result(boost::asio::awaitable<T> work) {
        std::optional<T> value;
        std::exception_ptr failure;
        boost::asio::co_spawn(harness.context, std::move(work), [&](std::exception_ptr error, T answer) {
            failure = error;
            if (!error) value.emplace(std::move(answer));
        });
        settle();
        if (failure) std::rethrow_exception(failure);
        if (!value) throw std::logic_error("the operation waits for something nothing will do");
        return std::move(*value);
    }

    // What `read` answers on the main thread, where the store's state may be read.
    template <class F> auto onMainValue(F read) {
        std::optional<decltype(read())> value;
        onMain([&] { value.emplace(read()); });
        return std::move(*value);
    }

    void onMain(const std::function<void()>& step) {
        boost::asio::post(harness.context, step);
        settle();
    }

    // A controller for `session`, installed in the store.
    std::shared_ptr<SessionController> addController(const Session& session,
                                                     std::optional<Project> project = std::nullopt,
                                                     std::optional<Worktree> worktree = std::nullopt,
                                                     std::shared_ptr<WorktreeManaging> manager = nullptr) {
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        auto transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(transcriptsDir(), session.id), header);
        SessionController::Arguments arguments{.session = session,
                                               .backend = std::make_shared<IdleBackend>(),
                                               .transcript = std::move(transcript),
                                               .worktreeManager = std::move(manager),
                                               .project = std::move(project),
                                               .worktree = std::move(worktree),
                                               .metadataStore = nullptr,
                                               .now = [this] { return clock(); }};
        auto executor = harness.context.get_executor();
        auto controller =
            SessionController::create(executor, executor, harness.settings, std::move(arguments));
        onMain([&] { store().modifyControllers([&](auto& all) { all[session.id] = controller; }); });
        return controller;
    }

    Date clock() const { return Date::fromReferenceSeconds(clockSeconds); }

    std::vector<std::string> calls;
    double clockSeconds = 800000000;

private:
    AppStore::Arguments arguments(std::shared_ptr<WorktreeManaging> worktrees) {
        fs::create_directories(transcriptsDir());
        AppStore::Arguments a;
        a.database = database;
        a.worktrees = std::move(worktrees);
        a.transcriptsDir = transcriptsDir();
        a.containerManager = containers;
        a.macVMManager = guests;
        a.now = [this] { return clock(); };
        return a;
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
    Session s;
    s.id = SessionID(id);
    s.projectID = ProjectID(project);
    s.title = "Chat " + id;
    s.status = SessionStatus::awaitingInput;
    s.createdAt = s.updatedAt = Date::fromReferenceSeconds(700000000);
    return s;
}

} // namespace morvane::testing
