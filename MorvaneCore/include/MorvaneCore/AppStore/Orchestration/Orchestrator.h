#pragma once

// Orchestration as the store runs it: the worker chats a supervisor spawns, the slots they wait
// for, their runs and reports, the supervisor's questions and replies through its coordinator,
// the blocking subagents a chat waits for, and the silent prompts that keep a supervisor going
// while its workers work. Its state is its own table (`OrchestrationState`:
// `orchestraCoordinators`, `orchestraWorkerRunTasks`, `orchestraWorkerWaiters`,
// `orchestraWorkersRunning`), read through it. Main thread, as the store is.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Orchestration/OrchestrationState.h"
#include "MorvaneCore/AppStore/State/CreateSessionOptions.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Backends/OrchestrationCallbacks.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class Chats;
class MainExecutor;
class OrchestraWorkerCoordinator;
class SessionController;

class Orchestrator {
public:
    // `state` and `chats` (which make the workers' and subagents' chats, raising the failure of the
    // step that failed, and archive them as the sidebar's archive does) outlive the orchestration:
    // the store owns all three.
    Orchestrator(AppStoreState& state, Chats& chats);
    Orchestrator(const Orchestrator&) = delete;
    Orchestrator& operator=(const Orchestrator&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Orchestration/OrchestrationProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    OrchestrationState& stateForTesting() { return table_; }

    // A worker chat's title from its task: white space collapsed to single blanks, "Radodedov
    // worker" for a blank task, at most 64 characters (61 and "..." when longer).
    static std::string orchestraWorkerTitle(std::string_view task);
    // The silent prompt a supervisor gets when its run completed while its workers still work.
    static constexpr std::string_view automaticContinuationPrompt =
        "[Morvane automatic continuation] Worker activity is still pending. Continue the supervise loop "
        "now: call `morvane_supervise`, handle every event, and do not finish until it reports that no "
        "workers remain running and you have incorporated their results.";
    // The note a supervisor's chat gets instead of one prompt too many.
    static constexpr std::string_view automaticContinuationStoppedNote =
        "Stopped continuing this supervisor automatically: its workers' state has not changed over 5 "
        "automatic continuations. Send it a message to go on.";

    // Main thread, as are all below; each answers the calling agent with a result, never raises.
    // Creates the worker chat, registers it with the supervisor's coordinator and starts its run
    // task, which waits for a worker slot; answers at once.
    boost::asio::awaitable<OrchestraSubagentResult> spawnOrchestraSubagent(OrchestraSubagentRequest request,
                                                                           Session parent, Project project);
    // Creates a subagent chat and runs it to its end, without a coordinator or a slot; `self` is
    // the caller's task, whose cancellation interrupts the subagent.
    boost::asio::awaitable<OrchestraSubagentResult>
    runBlockingSubagent(OrchestraSubagentRequest request, Session parent, Project project,
                        std::optional<TaskHandle> self = std::nullopt);
    boost::asio::awaitable<OrchestraSuperviseResult> superviseOrchestra(SessionID supervisor);
    boost::asio::awaitable<OrchestraReplyResult> replyToOrchestraWorker(SessionID supervisor,
                                                                        OrchestraReplyRequest request);
    boost::asio::awaitable<OrchestraAskSupervisorResult>
    askOrchestraSupervisor(SessionID worker, SessionID supervisor, std::string question);

    // The five tools' handlers of a chat's controller, holding the store weakly.
    struct Handlers {
        OrchestraSubagentSpawner spawner;
        OrchestraSubagentSpawner blockingSpawner;
        OrchestraSuperviseHandler supervise;
        OrchestraReplyToWorkerHandler replyToWorker;
        OrchestraAskSupervisorHandler askSupervisor; // only for a chat spawned by a supervisor
    };
    Handlers orchestraHandlers(const Session& session, const Project& project);

    // What a run end means for a chat that supervises workers: it is prompted to go on while
    // worker work is outstanding, else torn down.
    boost::asio::awaitable<void> superviseAfterRun(SessionID id,
                                                   std::shared_ptr<SessionController> controller,
                                                   RunFinished::Outcome outcome);
    // The user wrote to the chat: a supervisor among them may be prompted again.
    void userWrote(const SessionID& id);

private:
    friend struct OrchestratorBodies;
    // The orchestration tests end a supervision and count its prompts through it.
    friend struct OrchestratorTestAccess;

    // Drops the supervisor's coordinator, ends it and stops its workers' runs.
    boost::asio::awaitable<void> teardownOrchestra(SessionID supervisor);
    // The supervisor's coordinator, made empty and kept on its first use.
    std::shared_ptr<OrchestraWorkerCoordinator> orchestraCoordinator(const SessionID& supervisor);
    // The body of a worker's run task `self`, from its slot to its report.
    boost::asio::awaitable<void> runOrchestraWorker(SessionID workerID,
                                                    std::shared_ptr<SessionController> controller,
                                                    std::shared_ptr<OrchestraWorkerCoordinator> coordinator,
                                                    std::string task, std::string prompt, TaskHandle self);
    // True once a slot is taken; false when `self` was cancelled first.
    boost::asio::awaitable<bool> acquireOrchestraWorkerSlot(TaskHandle self);
    void cancelOrchestraWorkerWaiter(const std::string& waiterID);
    void wakeNextOrchestraWorkerWaiter();
    // Starts the chat's first turn and waits for its run to end (a cancellation of `self`
    // interrupts it), then archives it unless it is open. Gives its model and its history.
    boost::asio::awaitable<std::pair<std::optional<std::string>, std::vector<AgentEvent>>>
    runWorkerChat(SessionID id, std::shared_ptr<SessionController> controller, std::string prompt,
                  std::optional<TaskHandle> self);

    // A supervisor that ends its turns while its workers' state stays the same would be prompted
    // for ever: the prompts in a row are counted per supervisor against the state they saw, and
    // the count starts again when that state changes or the user writes to the supervisor.
    struct AutomaticContinuations {
        std::uint64_t revision = 0; // of the coordinator's state the last prompt was sent for
        int sent = 0;
        bool stopped = false; // the chat was told that no more prompts follow
    };
    static constexpr int maxAutomaticContinuations = 5;

    AppStoreState& state_;
    Chats& chats_;
    OrchestrationState table_;
    boost::asio::any_io_executor mainAsio_;
    std::map<SessionID, AutomaticContinuations> automaticContinuations_;
};

} // namespace morvane
