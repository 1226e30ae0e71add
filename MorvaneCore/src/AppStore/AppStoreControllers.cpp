// A chat's controller as the store rebuilds it, the pipeline that carries its events to the
// main thread in batches (folded by AppStoreIngestion.cpp), the chat's row, and the mesh
// messaging the chat's agent is offered.

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/State/MainHop.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SessionUIProjector.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

// A chat's events until its controller ends them or the pipeline is stopped, whichever comes
// first. The read races the stop where the projector reads, on its strand, so stopping the
// pipeline never sends a cancellation across to that strand.
class StoppableEvents final : public AgentEventStream {
public:
    StoppableEvents(std::unique_ptr<AgentEventStream> events, std::shared_ptr<OneShotEvent> stop)
        : events_(std::move(events)), stop_(std::move(stop)) {}

    asio::awaitable<std::optional<AgentEvent>> next() override {
        using namespace asio::experimental::awaitable_operators;
        const bool stopped = stop_->isSet();
        if (stopped) co_return std::nullopt;
        auto reading = events_->next();
        auto stopping = stop_->wait();
        std::variant<std::optional<AgentEvent>, std::monostate> first =
            co_await (std::move(reading) || std::move(stopping));
        if (first.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    }

private:
    std::unique_ptr<AgentEventStream> events_;
    std::shared_ptr<OneShotEvent> stop_;
};

} // namespace

struct AppStoreBodies {
    static asio::awaitable<void> ingestOnMain(std::weak_ptr<AppStore> weak, SessionID id,
                                              std::vector<AgentEvent> events) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->ingestUI(std::move(id), std::move(events));
    }

    static asio::awaitable<void> deliver(MainHop hop, std::weak_ptr<AppStore> weak, SessionID id,
                                         std::vector<AgentEvent> events) {
        try {
            co_await runOn(hop.executor, ingestOnMain(std::move(weak), std::move(id), std::move(events)));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not fold a chat's events into the store");
        }
    }

    // Runs on the main thread and ends when the chat's events do. Cancelling the task sets the
    // stop instead of reaching the hops below: a cancellation sent from here to the controller's
    // or the projector's strand can arrive after the hop back has been queued, and Asio's co_spawn
    // then emits into the hop's freed cancellation handler.
    static asio::awaitable<void> pump(std::shared_ptr<SessionController> controller,
                                      std::shared_ptr<SessionUIProjector> projector, TaskHandle task) {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto stop = std::make_shared<OneShotEvent>();
        task.onCancel([stop] { stop->set(); });
        const asio::any_io_executor main = co_await asio::this_coro::executor;

        auto subscribing = controller->subscribe();
        auto unstoppable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        std::unique_ptr<AgentEventStream> events =
            co_await asio::co_spawn(main, std::move(subscribing), std::move(unstoppable));
        auto stream = std::make_unique<StoppableEvents>(std::move(events), std::move(stop));
        // `run` delivers everything it took before it returns, also when stopped.
        auto running = projector->run(std::move(stream));
        auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        co_await asio::co_spawn(main, std::move(running), std::move(uncancelled));
    }

    // On the main thread: the chat shows the output as a note, and its agent gets it as a turn
    // that is not echoed as the user's. A chat without a controller here gets nothing.
    static asio::awaitable<void> deliverMonitorOutput(std::weak_ptr<AppStore> weak, SessionID session,
                                                      std::string label, std::string text) {
        std::shared_ptr<SessionController> controller;
        if (auto store = weak.lock()) {
            const auto found = store->controllers().find(session);
            if (found != store->controllers().end()) controller = found->second;
        }
        if (!controller) co_return;
        const std::string message = "[Monitor: " + label + "]\n" + text;
        try {
            co_await controller->note(message, std::string("binoculars"));
            co_await controller->sendInput(AgentInput::ofText(message), std::nullopt, false);
        } catch (...) {
            logDroppedError(LogCategory::store, "A monitor's output could not reach its chat");
        }
    }

    static asio::awaitable<void> monitorEvent(MainHop hop, std::weak_ptr<AppStore> weak, SessionID session,
                                              std::string label, std::string text) {
        co_await runOn(hop.executor, deliverMonitorOutput(std::move(weak), std::move(session),
                                                          std::move(label), std::move(text)));
    }
};

std::shared_ptr<SessionController> AppStore::reconstructController(const Session& session,
                                                                   const Project& project,
                                                                   std::vector<SharedAgentEvent> events,
                                                                   std::shared_ptr<TranscriptWriter> writer) {
    if (!writer) return nullptr;

    std::optional<Worktree> worktree;
    if (session.worktreePath && session.branch && session.baseSHA)
        worktree =
            Worktree{session.id, *session.worktreePath, *session.branch, *session.baseSHA, session.createdAt};

    return makeController(session, project, std::move(writer), std::move(worktree), std::move(events));
}

std::shared_ptr<SessionController> AppStore::makeController(const Session& session, const Project& project,
                                                            std::shared_ptr<TranscriptWriter> transcript,
                                                            std::optional<Worktree> worktree,
                                                            std::vector<SharedAgentEvent> history) {
    Orchestrator::Handlers orchestra = orchestrator_->orchestraHandlers(session, project);
    SessionController::Arguments arguments{
        .session = session,
        .backend = backendFactory() ? backendFactory()(session) : nullptr,
        .transcript = std::move(transcript),
        .worktreeManager = worktrees(),
        .project = project,
        .worktree = std::move(worktree),
        .metadataStore = database(),
        .conversational = true,
        .orchestraSubagentSpawner = std::move(orchestra.spawner),
        .blockingSubagentSpawner = std::move(orchestra.blockingSpawner),
        .orchestraSuperviseHandler = std::move(orchestra.supervise),
        .orchestraReplyToWorkerHandler = std::move(orchestra.replyToWorker),
        .orchestraAskSupervisorHandler = std::move(orchestra.askSupervisor),
        .meshMessagingHandlers = meshMessenger_->meshMessagingHandlers(session.id),
        .monitorEventSink = monitorEventSink(session.id),
        .signInWaitNews = signInWaitNews(session.id),
        .claudeCredentialBroker = claudeCredentialBroker(),
        .secrets = secrets_,
        .sharedHistory = std::move(history),
        .now = now(),
    };
    return SessionController::create(engineExecutor(), blockingExecutor(), userDefaults(),
                                     std::move(arguments));
}

void AppStore::observe(std::shared_ptr<SessionController> controller, SessionID id) {
    if (auto it = observers().find(id); it != observers().end()) it->second.cancel();

    const bool isOpen = openSessionID() == id;
    MainHop hop{mainExecutor_, mainAsio_};
    std::weak_ptr<AppStore> weak = weak_from_this();
    SessionUIProjector::Deliver deliver = [hop, weak, id](std::vector<AgentEvent> batch) {
        return AppStoreBodies::deliver(hop, weak, id, std::move(batch));
    };
    auto projector = SessionUIProjector::create(
        engineExecutor(),
        isOpen ? SessionUIProjector::Cadence::open : SessionUIProjector::Cadence::background,
        SessionUIProjector::openIntervalNanos, SessionUIProjector::backgroundIntervalNanos,
        std::move(deliver), monotonicClock_);
    modifyProjectors([&](auto& projectors) { projectors[id] = projector; });

    TaskHandle task = startMainTask([controller = std::move(controller), projector](TaskHandle self) {
        return AppStoreBodies::pump(controller, projector, std::move(self));
    });
    modifyObservers([&](auto& observers) { observers.insert_or_assign(id, task); });
}

// One row changes in place: the list is neither copied nor compared as a whole, and an equal
// row leaves it untouched, so its observers hear nothing.
void AppStore::upsertSummary(SessionSummary row) {
    const std::vector<SessionSummary>& rows = summaries();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const SessionSummary& r) { return r.id == row.id; });
    if (found == rows.end()) {
        modifySummaries([&](auto& all) { all.push_back(row); });
    } else if (!valueEquals(*found, row)) {
        const auto at = static_cast<std::size_t>(found - rows.begin());
        modifySummaries([&](auto& all) { all[at] = row; });
    }
    chats_->announceChatCue(row);
}

void AppStore::upsertSummaries(std::vector<SessionSummary> rows) {
    if (rows.empty()) return;
    std::vector<SessionSummary> next = summaries();
    std::map<SessionID, std::size_t> position;
    for (std::size_t i = 0; i < next.size(); ++i)
        position.try_emplace(next[i].id, i); // the first of two rows of one chat is the one replaced
    for (auto& row : rows) {
        if (auto it = position.find(row.id); it != position.end()) {
            next[it->second] = row;
        } else {
            position.emplace(row.id, next.size());
            next.push_back(row);
        }
        chats_->announceChatCue(row);
    }
    setSummaries(std::move(next));
}

// Awaited by the monitor until the chat has taken the output, so one monitor's batches reach the
// chat in the order they were taken.
MonitorEventSink AppStore::monitorEventSink(const SessionID& session) {
    MainHop hop{mainExecutor_, mainAsio_};
    std::weak_ptr<AppStore> weak = weak_from_this();
    return [hop, weak, session](std::string label, std::string text) {
        return AppStoreBodies::monitorEvent(hop, weak, session, std::move(label), std::move(text));
    };
}

SignInWaitNews AppStore::signInWaitNews(const SessionID& session) {
    std::weak_ptr<AppStore> weak = weak_from_this();
    return [main = mainAsio_, weak, session](bool waiting) {
        asio::post(main, [weak, session, waiting] {
            if (auto store = weak.lock()) store->openChat().signInWaitChanged(session, waiting);
        });
    };
}

} // namespace morvane
