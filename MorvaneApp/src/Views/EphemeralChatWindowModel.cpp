/*
 * Follows one chat in a coroutine on the state's main executor and turns what arrives into change
 * signals. A run subscribes, reads the history and a snapshot, marks the model loaded, then waits
 * for events one at a time. The model and its run share a Follow flag, which stop sets; after a
 * wait the run checks that flag and the model's existence before it touches the model. The state
 * is held only weakly while waiting for an event, so an idle window does not keep it alive.
 */
#include "Views/EphemeralChatWindowModel.h"

#include <QPointer>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

// One run of following; `stop` marks it cancelled, and the run takes nothing after that.
struct EphemeralChatModel::Follow {
    bool cancelled = false;
};

// Nested in the model to reach its private setters. The coroutines are static and carry a QPointer
// instead of `this`, because the model can be deleted while they are suspended.
class EphemeralChatModel::Task {
public:
    // The flag is needed besides the pointer: after stop and a new start the model still exists,
    // but the earlier run must not write to it.
    static bool live(const QPointer<EphemeralChatModel>& model, const std::shared_ptr<Follow>& follow) {
        return model && !follow->cancelled;
    }

    // Called with the state held, which keeps the open chat there.
    static asio::awaitable<void> refreshSnapshot(OpenChat& openChat, QPointer<EphemeralChatModel> model,
                                                 std::shared_ptr<Follow> follow, SessionID id) {
        // An absent snapshot leaves the last known session and approvals in place.
        std::optional<SessionController::Snapshot> snapshot = co_await openChat.liveSnapshot(std::move(id));
        if (!live(model, follow) || !snapshot) co_return;
        model->setSession(std::move(snapshot->session));
        model->setPendingApprovals(std::move(snapshot->pendingApprovals));
    }

    // The open chat is the store's: reached only while the state could be held.
    static asio::awaitable<void> run(std::weak_ptr<AppStoreState> weak, OpenChat& openChat,
                                     QPointer<EphemeralChatModel> model, std::shared_ptr<Follow> follow,
                                     SessionID id) {
        // Declared outside the block so the stream outlives the strong reference to the state,
        // which is given up before the wait for events begins.
        std::optional<std::unique_ptr<AgentEventStream>> stream;
        {
            const std::shared_ptr<AppStoreState> state = weak.lock();
            if (!state) co_return;
            // Subscribed before the history is read, so that no event falls between the two;
            // the events the history already holds are told apart by their `seq`.
            stream = co_await openChat.subscribeLive(id);
            if (!live(model, follow)) co_return;
            std::vector<AgentEvent> history = co_await openChat.liveTranscript(id);
            if (!live(model, follow)) co_return;
            model->setHistory(shareEvents(std::move(history)));
            co_await refreshSnapshot(openChat, model, follow, id);
            if (!live(model, follow)) co_return;
            model->setLoaded();
        }
        // Without a stream the run ends here, with the history and the first snapshot already
        // shown.
        if (!stream || !*stream) co_return;
        while (std::optional<AgentEvent> event = co_await (*stream)->next()) {
            if (!live(model, follow)) co_return;
            // If the history held seq 1 to 5 and the stream delivers 5 and then 6, the model
            // refuses 5 and appends 6.
            model->appendEvent(std::make_shared<const AgentEvent>(std::move(*event)));
            // Every delivered event refreshes the record, a repeated one too.
            const std::shared_ptr<AppStoreState> state = weak.lock();
            // The state is locked again for each event and let go at the end of the pass, before
            // the next wait.
            if (!state) co_return;
            co_await refreshSnapshot(openChat, model, follow, id);
        }
    }
};

EphemeralChatModel::EphemeralChatModel(SessionID sessionID, QObject* parent)
    : QObject(parent), sessionID_(std::move(sessionID)) {}

EphemeralChatModel::~EphemeralChatModel() {
    stop();
}

void EphemeralChatModel::start(const std::shared_ptr<AppStoreState>& state, OpenChat& openChat) {
    // A run that ends by itself leaves follow_ set, so stop has to come before another start.
    if (follow_ || !state) return;
    follow_ = std::make_shared<Follow>();
    // The shared pointer becomes a weak one as it is passed to the run. An exception that leaves
    // the run ends up in the log, not with the caller.
    asio::co_spawn(state->mainExecutor()->asioExecutor(),
                   Task::run(state, openChat, QPointer<EphemeralChatModel>(this), follow_, sessionID_),
                   [](std::exception_ptr error) {
                       if (error)
                           logDroppedError(LogCategory::store, "Following a scratch chat failed", error);
                   });
}

// The run is not interrupted: it holds its own reference to the flag and finds it set when it next
// resumes. Dropping follow_ here lets a later start make a fresh flag.
void EphemeralChatModel::stop() {
    if (!follow_) return;
    follow_->cancelled = true;
    follow_.reset();
}

// Replaces the whole list, but signals only if the set of seq values or the number of events
// differs. Reading an empty history into a new model therefore emits nothing.
void EphemeralChatModel::setHistory(std::vector<SharedAgentEvent> events) {
    std::set<std::uint64_t> seen;
    for (const SharedAgentEvent& event : events)
        if (event) seen.insert(event->seq);
    const bool same = seen == seen_ && events.size() == events_.size();
    events_ = std::move(events);
    seen_ = std::move(seen);
    if (!same) Q_EMIT eventsChanged();
}

bool EphemeralChatModel::appendEvent(SharedAgentEvent event) {
    // The insert both tests and records the seq, so a repeated event is refused before it reaches
    // the list.
    if (!event || !seen_.insert(event->seq).second) return false;
    events_.push_back(std::move(event));
    Q_EMIT eventsChanged();
    return true;
}

void EphemeralChatModel::setSession(std::optional<Session> session) {
    if (session == session_) return;
    session_ = std::move(session);
    Q_EMIT sessionChanged();
}

void EphemeralChatModel::setPendingApprovals(std::vector<ApprovalRequest> approvals) {
    if (approvals == pendingApprovals_) return;
    pendingApprovals_ = std::move(approvals);
    Q_EMIT pendingApprovalsChanged();
}

void EphemeralChatModel::setLoaded() {
    if (loaded_) return;
    loaded_ = true;
    Q_EMIT loadedChanged();
}

} // namespace morvane
