/*
 * A test builds an IngestionRig, adds chats with addChat and feeds events to the fold with ingest,
 * then reads the store, the database, the broadcasts or the shared call list. The fakes hold a
 * reference to the rig's `calls`, so they must not outlive it. Wall time stands still at one fixed
 * date, while waits depend on the manual clock and end only when a test calls advanceMs.
 * Broadcasts are kept only from listen() onwards.
 */
#pragma once
// A store for the tests of the event fold and the open chat's display: real SQLite in a folder
// the test owns, controllers over a scripted backend that save into it, a hand-driven clock,
// and fakes of the services the fold hands work to, all writing what they are asked into one
// list so that a test sees the order of the fold's steps across them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../Session/ScriptedBackend.h"
#include "AppStoreIngestionTestAccess.h"
#include "AppStoreOpenDisplayTestAccess.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/DashboardService.h"
#include "MorvaneCore/AppStore/ProviderStatusService.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/Backends/OrchestraWorkerCoordinator.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/SpanfieldRebalancer.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/SkerrowIntegration.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "Support/ManualClock.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/TempDir.h"

namespace morvane::testing {

using Calls = std::vector<std::string>;

// Writes one entry per event with its kind and number, which shows both that the fold handed an
// event over and where that fell among the other services' calls.
class RecordingSkerrow final : public SkerrowIntegration {
public:
    explicit RecordingSkerrow(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<void> handleEvent(SessionID, std::shared_ptr<SessionController>,
                                             AgentEvent event) override {
        calls_.push_back("skerrow " + std::string(event.kind.tag()) + " " + std::to_string(event.seq));
        // The entry is written before the throw, so a failed event still shows in the list and a
        // test can see whether the events after it were handed over.
        if (failOnSeq && *failOnSeq == event.seq) throw std::runtime_error("the versioning component failed");
        co_return;
    }
    void reconsiderAutoIntegration(ProjectID project) override {
        calls_.push_back("reconsider " + project.rawValue());
    }
    // Empty means that no event fails. The number is compared without regard to the chat, so with
    // two chats an event 3 of either one would throw.
    std::optional<std::uint64_t> failOnSeq;

private:
    Calls& calls_;
};

class RecordingDashboard final : public DashboardService {
public:
    explicit RecordingDashboard(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<void> load() override {
        calls_.push_back("dashboard load");
        co_return;
    }
    boost::asio::awaitable<DashboardSnapshot> snapshot() override {
        calls_.push_back("dashboard snapshot");
        DashboardSnapshot made;
        // Numbers the snapshots through the chat count: the first reports 1 chat, the second 2, so
        // a test can tell which snapshot the store is showing.
        made.counts.chats = ++snapshots_;
        co_return made;
    }

private:
    Calls& calls_;
    std::int64_t snapshots_ = 0;
};

class RecordingProviderStatus final : public ProviderStatusService {
public:
    explicit RecordingProviderStatus(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<void> refreshSubscriptionUsage(double minIntervalSeconds) override {
        // The interval is cut to whole seconds to keep the text stable: 60.0 is written as "60",
        // and 0.5 would be written as "0".
        calls_.push_back("usage refresh " + std::to_string(static_cast<int>(minIntervalSeconds)));
        co_return;
    }
    boost::asio::awaitable<void> refreshStatusFeedOnError(StatusProvider provider) override {
        calls_.push_back("status refresh " + std::string(rawValue(provider)));
        co_return;
    }

private:
    Calls& calls_;
};

class RecordingRebalancer final : public SpanfieldRebalancer {
public:
    // Needs the rig's clock as well as the list, because a sweep is judged by when it happens.
    RecordingRebalancer(Calls& calls, std::shared_ptr<ManualClock> clock)
        : calls_(calls), clock_(std::move(clock)) {}
    boost::asio::awaitable<void> sweep() override {
        // Nanoseconds become milliseconds: at 1,500,000,000 the entry reads "sweep at 1500 ms".
        calls_.push_back("sweep at " + std::to_string(clock_->nowNanos() / 1'000'000) + " ms");
        co_return;
    }

private:
    Calls& calls_;
    std::shared_ptr<ManualClock> clock_;
};

// Only outstanding() and teardown() write to the list and answer with what the test has put in
// `state` and `workers`. The other calls give fixed answers and leave no trace, so they cannot
// disturb an expected order.
class FakeCoordinator final : public OrchestraWorkerCoordinator {
public:
    explicit FakeCoordinator(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<void> registerWorker(SessionID, std::string) override { co_return; }
    boost::asio::awaitable<void> complete(SessionID, std::optional<std::string>, std::string) override {
        co_return;
    }
    boost::asio::awaitable<void> fail(SessionID, std::string) override { co_return; }
    boost::asio::awaitable<OrchestraAskSupervisorResult> ask(SessionID, std::string) override {
        co_return OrchestraAskSupervisorResult::unavailable(std::string(endedText));
    }
    boost::asio::awaitable<OrchestraReplyResult> reply(SessionID, std::string) override {
        co_return OrchestraReplyResult::ok();
    }
    boost::asio::awaitable<OrchestraSuperviseResult> supervise() override {
        co_return OrchestraSuperviseResult{};
    }
    boost::asio::awaitable<Outstanding> outstanding() override {
        calls_.push_back("outstanding");
        // Returns a copy, so the same answer is given until the test changes `state`.
        co_return state;
    }
    boost::asio::awaitable<std::vector<SessionID>> teardown() override {
        calls_.push_back("coordinator teardown");
        co_return workers;
    }
    Outstanding state;
    std::vector<SessionID> workers;

private:
    Calls& calls_;
};

class RecordingDaveva final : public DavevaService {
public:
    explicit RecordingDaveva(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<void> tickSession(SessionInput input) override {
        calls_.push_back("daveva tick " + input.sessionID);
        co_return;
    }

private:
    Calls& calls_;
};

// Records the hold and the release separately, so a test can check that each wait that was opened
// is also closed, and for the right chat.
class HoldingContainers final : public ContainerManagerStub {
public:
    explicit HoldingContainers(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<void> holdForBackgroundWait(SessionID session) override {
        calls_.push_back("container hold " + session.rawValue());
        co_return;
    }
    boost::asio::awaitable<void> releaseBackgroundWait(SessionID session) override {
        calls_.push_back("container release " + session.rawValue());
        co_return;
    }

private:
    Calls& calls_;
};

// Its entries begin with "guest" where the container fake writes "container", which shows which
// kind of sandbox was asked.
class HoldingGuests final : public MacVMManagerStub {
public:
    explicit HoldingGuests(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<void> holdForBackgroundWait(SessionID session) override {
        calls_.push_back("guest hold " + session.rawValue());
        co_return;
    }
    boost::asio::awaitable<void> releaseBackgroundWait(SessionID session) override {
        calls_.push_back("guest release " + session.rawValue());
        co_return;
    }

private:
    Calls& calls_;
};

// The time is the same for each event and equals the rig's fixed `now`, so events differ by their
// number and not by their date.
inline AgentEvent eventOf(const SessionID& id, std::uint64_t seq, AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = id;
    e.seq = seq;
    e.at = Date::fromReferenceSeconds(800000000);
    e.kind = std::move(kind);
    return e;
}
// The reply id is made from the number, so event 7 carries "reply-7" and two texts with different
// numbers never count as one message.
inline AgentEvent textOf(const SessionID& id, std::uint64_t seq, std::string text = "Working on it.") {
    return eventOf(id, seq, kind::AssistantText{{"reply-" + std::to_string(seq), std::move(text)}});
}
// By default a completed run with nothing pending; pass `waitingOnBackground` to get a run that
// ended while background work goes on.
inline AgentEvent runEndOf(const SessionID& id, std::uint64_t seq,
                           RunFinished::Outcome outcome = RunFinished::Outcome::completed,
                           bool waitingOnBackground = false) {
    RunFinished finished;
    finished.outcome = outcome;
    finished.waitingOnBackground = waitingOnBackground;
    return eventOf(id, seq, kind::RunFinished{finished});
}

struct IngestionRigOptions {
    bool services = true; // the fakes of the later owners' services, or none of them
    // Chats the store makes itself (`createSession`) run on scripted backends, kept in
    // `backends` like those of `addChat`.
    bool scriptedBackends = false;
};

class IngestionRig {
public:
    // The initializers rely on the order of the members below: `dir` exists before the database is
    // opened in it, and `harness` before the clock takes its executor.
    explicit IngestionRig(IngestionRigOptions options = {})
        : database(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          clock(std::make_shared<ManualClock>(harness.context.get_executor())) {
        AppStore::Arguments arguments = rigArguments(database, nullptr, transcriptsDir(), containers, guests,
                                                     [] { return Date::fromReferenceSeconds(800000000); });
        arguments.monotonicClock = clock;
        if (options.scriptedBackends) {
            // Captures the rig itself, so the rig has to outlive any chat creation. A second
            // backend made for the same id replaces the first in `backends`.
            arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
                auto backend = std::make_shared<ScriptedBackend>();
                backends[session.id] = backend;
                return backend;
            };
        }
        // Made in the body because it needs the clock. It exists even without `services`, but is
        // then not given to the store.
        rebalancer = std::make_shared<RecordingRebalancer>(calls, clock);
        // Turns off just these four. The container and guest managers above and the lazily built
        // service below are installed either way.
        if (options.services) {
            arguments.skerrowIntegration = skerrow;
            arguments.dashboardService = dashboard;
            arguments.providerStatusService = providerStatus;
            arguments.spanfieldRebalancer = rebalancer;
        }
        AppStore::LazyBuilders lazy;
        // The builder returns the rig's own object, so what the store calls is the fake that
        // writes to `calls`.
        lazy.davevaService = [d = daveva]() -> std::shared_ptr<DavevaService> { return d; };
        harness.rebuild(std::move(arguments), std::move(lazy));
    }

    ~IngestionRig() {
        // The broadcast channel is ended first, then the controllers are shut down, all while the
        // members they use are still alive.
        if (channel) channel->finish();
        harness.shutdownControllers();
    }

    AppStore& store() { return *harness.store; }
    std::filesystem::path transcriptsDir() const { return dir.path / "sessions"; }

    void settle() { harness.settle(); }
    void run(boost::asio::awaitable<void> work) { harness.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return harness.result(std::move(work)); }
    // Also settles the loop after the step, so the tasks the step started have run before the next
    // line of the test.
    void onMain(const std::function<void()>& step) { harness.onMainSettled(step); }
    template <class F> auto onMainValue(F read) { return harness.onMainValue(std::move(read)); }
    // Moves the hand clock on and lets every wait it ended run.
    void advanceMs(std::uint64_t ms) {
        // The clock counts in nanoseconds: 150 ms moves it by 150,000,000.
        clock->advance(ms * 1'000'000);
        settle();
    }

    // A stored chat this computer runs, with its row and a controller over a scripted backend that
    // saves into the database; `history` is what the controller starts with.
    std::shared_ptr<SessionController> addChat(Session session, std::vector<AgentEvent> history = {}) {
        // The record numbers on from the history it comes with, as a loaded chat does.
        for (const AgentEvent& event : history)
            session.lastSeq = std::max(session.lastSeq, event.seq);
        // Saved after the loop has raised the number: a fresh record with events 1, 2 and 5 is
        // stored with lastSeq 5, while a record already at 9 stays at 9. The database, the
        // controller and the row all start from this same record.
        database->saveSession(session);
        // Kept under the chat's id so that a test can reach the backend later and script it.
        auto backend = std::make_shared<ScriptedBackend>();
        backends[session.id] = backend;
        auto controller = harness.makeController(
            transcriptsDir(), {.session = session,
                               .backend = backend,
                               .worktreeManager = nullptr,
                               .project = std::nullopt,
                               .worktree = std::nullopt,
                               .metadataStore = database,
                               .initialHistory = std::move(history),
                               .now = [] { return Date::fromReferenceSeconds(800000000); }});
        onMain([&] {
            // Controller and row are added in one step on the main thread, so no store work in
            // between can find a chat with one and not the other.
            store().modifyControllers([&](auto& all) { all[session.id] = controller; });
            store().modifySummaries([&](auto& rows) { rows.push_back(SessionSummary(session, {})); });
        });
        return controller;
    }

    // Asks the controller for its own current record, which a test can compare with the database's
    // and with the row.
    Session record(const std::shared_ptr<SessionController>& controller) {
        return result(controller->snapshot()).session;
    }

    // Goes straight to the fold, so the test decides which events form one batch and what numbers
    // they carry.
    void ingest(const SessionID& id, std::vector<AgentEvent> events) {
        run(AppStoreIngestionTestAccess::ingestUI(store(), id, std::move(events)));
    }

    // Opens the stream of broadcasts the way a sync host does and keeps what arrives.
    void listen() { harness.listen(stream, channel, broadcasts); }
    // The fold's broadcasts; the activity feed's casts, published in tasks of their own, are
    // left out.
    std::vector<std::string> broadcastTags() const {
        std::vector<std::string> tags;
        for (const auto& b : broadcasts)
            if (!b.is<HostBroadcast::Casts>()) tags.emplace_back(b.tag());
        return tags;
    }

    // Opens the chat and lets its reload from the controller finish.
    void open(const SessionID& id) {
        // Opening is only a change of the open id; the reload it sets off is finished by the
        // settling in onMain.
        onMain([&] { store().setOpenSessionID(id); });
    }

    // Declared first and so destroyed last, after the database and the controllers that write into
    // it.
    TempDir dir{"morvane-ingest"};
    // Stands before the fakes because they are built with a reference to it and must be gone
    // before it is.
    Calls calls;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<HoldingContainers> containers = std::make_shared<HoldingContainers>(calls);
    std::shared_ptr<HoldingGuests> guests = std::make_shared<HoldingGuests>(calls);
    std::shared_ptr<RecordingSkerrow> skerrow = std::make_shared<RecordingSkerrow>(calls);
    std::shared_ptr<RecordingDashboard> dashboard = std::make_shared<RecordingDashboard>(calls);
    std::shared_ptr<RecordingProviderStatus> providerStatus =
        std::make_shared<RecordingProviderStatus>(calls);
    std::shared_ptr<RecordingDaveva> daveva = std::make_shared<RecordingDaveva>(calls);
    // Declared after the services it hands to the store and before the clock, which is built on
    // its loop.
    AppStoreHarness harness;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<RecordingRebalancer> rebalancer;
    std::map<SessionID, std::shared_ptr<ScriptedBackend>> backends;
    std::unique_ptr<HostBroadcastStream> stream;
    std::shared_ptr<HostBroadcastContinuation> channel;
    std::vector<HostBroadcast> broadcasts;
};

// The calls of `calls` that begin with `prefix`, in order.
inline Calls callsStartingWith(const Calls& calls, const std::string& prefix) {
    // The match is on plain text from the first character: "container" finds both holds and
    // releases, "container hold" only the holds, and an empty prefix returns the whole list.
    Calls found;
    for (const auto& c : calls)
        if (c.starts_with(prefix)) found.push_back(c);
    return found;
}

} // namespace morvane::testing
