#include "MorvaneCore/Backends/OrchestraWorkerCoordinator.h"

#include <map>
#include <utility>
#include <variant>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {
namespace asio = boost::asio;

// Out of line so that the interface's type information lives in one object.
OrchestraWorkerCoordinator::~OrchestraWorkerCoordinator() = default;

asio::awaitable<void> OrchestraWorkerCoordinator::finish(SessionID workerID, OrchestraWorkerEvent event) {
    if (const auto* completed = event.as<OrchestraWorkerEvent::Completed>()) {
        co_await complete(std::move(workerID), completed->model, completed->output);
    } else if (const auto* failed = event.as<OrchestraWorkerEvent::Failed>()) {
        co_await fail(std::move(workerID), failed->message);
    }
}

asio::awaitable<bool> OrchestraWorkerCoordinator::needsSupervision() {
    const Outstanding state = co_await outstanding();
    co_return state.any();
}

namespace {

// One asked question: set once with its answer. The asker waits for it off the strand, so it
// is shared between the handle and the waiting call.
struct CoordinatorQuestion {
    OneShotEvent answered;
    std::optional<OrchestraAskSupervisorResult> answer; // written on the strand before `answered`

    void resolve(OrchestraAskSupervisorResult result) {
        if (answered.isSet()) return;
        answer.emplace(std::move(result));
        answered.set();
    }
};

enum class CoordinatorWorkerState { running, done };

struct CoordinatorWorkerHandle {
    std::string task;
    CoordinatorWorkerState state = CoordinatorWorkerState::running;
    std::shared_ptr<CoordinatorQuestion> pendingQuestion;
};

// What one look at the events gives `supervise`: its result, or the wake-up to wait for.
struct CoordinatorSuperviseStep {
    std::optional<OrchestraSuperviseResult> result;
    std::shared_ptr<OneShotEvent> wakeup;
};

OrchestraAskSupervisorResult coordinatorEnded() {
    return OrchestraAskSupervisorResult::unavailable(std::string(OrchestraWorkerCoordinator::endedText));
}

class StrandWorkerCoordinator final : public OrchestraWorkerCoordinator,
                                      public std::enable_shared_from_this<StrandWorkerCoordinator> {
public:
    explicit StrandWorkerCoordinator(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}

    asio::awaitable<void> registerWorker(SessionID workerID, std::string task) override {
        co_await onStrand(strand_, &Bodies::registerWorker, self(), std::move(workerID), std::move(task));
    }
    asio::awaitable<void> complete(SessionID workerID, std::optional<std::string> model,
                                   std::string output) override {
        auto event = OrchestraWorkerEvent::completed(workerID, {}, std::move(model), std::move(output));
        co_await onStrand(strand_, &Bodies::end, self(), std::move(workerID), std::move(event));
    }
    asio::awaitable<void> fail(SessionID workerID, std::string message) override {
        auto event = OrchestraWorkerEvent::failed(workerID, {}, std::move(message));
        co_await onStrand(strand_, &Bodies::end, self(), std::move(workerID), std::move(event));
    }

    asio::awaitable<OrchestraAskSupervisorResult> ask(SessionID workerID, std::string question) override {
        std::shared_ptr<CoordinatorQuestion> asked =
            co_await onStrand(strand_, &Bodies::beginAsk, self(), workerID, std::move(question));
        co_await asked->answered.waitUnlessCancelled();
        if (!asked->answered.isSet()) {
            // The asking task was cancelled: the question leaves the worker's handle, answered
            // as if the supervisor had gone, so that nothing is left to answer later.
            co_await asio::this_coro::reset_cancellation_state();
            co_await onStrand(strand_, &Bodies::withdraw, self(), std::move(workerID), asked);
        }
        co_return *asked->answer;
    }

    asio::awaitable<OrchestraReplyResult> reply(SessionID workerID, std::string reply) override {
        // Optional on the hop: Asio makes a default value for a cancelled one, which results lack.
        std::optional<OrchestraReplyResult> answer =
            co_await onStrand(strand_, &Bodies::reply, self(), std::move(workerID), std::move(reply));
        co_return std::move(*answer);
    }

    asio::awaitable<OrchestraSuperviseResult> supervise() override {
        for (;;) {
            CoordinatorSuperviseStep step = co_await onStrand(strand_, &Bodies::superviseStep, self());
            if (step.result) co_return std::move(*step.result);
            co_await step.wakeup->wait();
        }
    }

    asio::awaitable<Outstanding> outstanding() override {
        co_return co_await onStrand(strand_, &Bodies::outstanding, self());
    }

    asio::awaitable<std::vector<SessionID>> teardown() override {
        co_return co_await onStrand(strand_, &Bodies::teardown, self());
    }

private:
    using Ptr = std::shared_ptr<StrandWorkerCoordinator>;
    Ptr self() { return shared_from_this(); }

    // On the strand only.
    void wakeSupervisors() {
        std::vector<std::shared_ptr<OneShotEvent>> waiters;
        waiters.swap(superviseWaiters_);
        for (const auto& waiter : waiters)
            waiter->set();
    }
    void queue(OrchestraWorkerEvent event) {
        pendingEvents_.push_back(std::move(event));
        ++revision_;
        wakeSupervisors();
    }

    struct Bodies {
        static asio::awaitable<void> registerWorker(Ptr c, SessionID workerID, std::string task) {
            auto found = c->handles_.find(workerID);
            if (found != c->handles_.end()) {
                found->second.state = CoordinatorWorkerState::running;
            } else {
                c->handles_.emplace(std::move(workerID), CoordinatorWorkerHandle{std::move(task)});
                ++c->revision_;
            }
            co_return;
        }

        // `event` carries the end's case; the task is filled in here.
        static asio::awaitable<void> end(Ptr c, SessionID workerID, OrchestraWorkerEvent event) {
            if (c->tornDown_) co_return;
            std::string task;
            auto found = c->handles_.find(workerID);
            if (found != c->handles_.end()) {
                task = found->second.task;
                if (auto question = std::exchange(found->second.pendingQuestion, nullptr))
                    question->resolve(
                        OrchestraAskSupervisorResult::unavailable(std::string(workerEndedText)));
                found->second.state = CoordinatorWorkerState::done;
            }
            if (const auto* completed = event.as<OrchestraWorkerEvent::Completed>()) {
                c->queue(OrchestraWorkerEvent::completed(std::move(workerID), std::move(task),
                                                         completed->model, completed->output));
            } else if (const auto* failed = event.as<OrchestraWorkerEvent::Failed>()) {
                c->queue(OrchestraWorkerEvent::failed(std::move(workerID), std::move(task), failed->message));
            }
        }

        static asio::awaitable<std::shared_ptr<CoordinatorQuestion>> beginAsk(Ptr c, SessionID workerID,
                                                                              std::string question) {
            auto asked = std::make_shared<CoordinatorQuestion>();
            if (c->tornDown_) {
                asked->resolve(coordinatorEnded());
                co_return asked;
            }
            auto [handle, added] = c->handles_.try_emplace(workerID);
            if (added) ++c->revision_;
            // One pending question per worker: an earlier one still waiting is let go.
            if (auto earlier = std::exchange(handle->second.pendingQuestion, asked))
                earlier->resolve(coordinatorEnded());
            c->queue(OrchestraWorkerEvent::question(std::move(workerID), handle->second.task,
                                                    std::move(question)));
            co_return asked;
        }

        static asio::awaitable<void> withdraw(Ptr c, SessionID workerID,
                                              std::shared_ptr<CoordinatorQuestion> asked) {
            auto found = c->handles_.find(workerID);
            if (found != c->handles_.end() && found->second.pendingQuestion == asked)
                found->second.pendingQuestion = nullptr;
            asked->resolve(coordinatorEnded());
            co_return;
        }

        static asio::awaitable<std::optional<OrchestraReplyResult>> reply(Ptr c, SessionID workerID,
                                                                          std::string text) {
            auto found = c->handles_.find(workerID);
            if (found == c->handles_.end() || !found->second.pendingQuestion)
                co_return OrchestraReplyResult::unknown("No worker " + workerID.rawValue() +
                                                        " is currently waiting for a reply.");
            std::exchange(found->second.pendingQuestion, nullptr)
                ->resolve(OrchestraAskSupervisorResult::answered(std::move(text)));
            co_return OrchestraReplyResult::ok();
        }

        static asio::awaitable<CoordinatorSuperviseStep> superviseStep(Ptr c) {
            if (c->pendingEvents_.empty() && !c->tornDown_ && c->runningCount() > 0) {
                auto wakeup = std::make_shared<OneShotEvent>();
                c->superviseWaiters_.push_back(wakeup);
                co_return CoordinatorSuperviseStep{std::nullopt, std::move(wakeup)};
            }
            std::vector<OrchestraWorkerEvent> events = std::exchange(c->pendingEvents_, {});
            for (const OrchestraWorkerEvent& event : events) {
                if (const auto* completed = event.as<OrchestraWorkerEvent::Completed>()) {
                    c->handles_.erase(completed->workerID);
                } else if (const auto* failed = event.as<OrchestraWorkerEvent::Failed>()) {
                    c->handles_.erase(failed->workerID);
                }
            }
            if (!events.empty()) ++c->revision_;
            OrchestraSuperviseResult result{std::move(events), c->runningCount()};
            co_return CoordinatorSuperviseStep{std::move(result), nullptr};
        }

        static asio::awaitable<Outstanding> outstanding(Ptr c) {
            co_return Outstanding{c->handles_.size(), c->pendingEvents_.size(), c->revision_};
        }

        static asio::awaitable<std::vector<SessionID>> teardown(Ptr c) {
            c->tornDown_ = true;
            std::vector<SessionID> workers;
            std::vector<std::shared_ptr<CoordinatorQuestion>> questions;
            for (auto& [id, handle] : c->handles_) {
                workers.push_back(id);
                if (handle.pendingQuestion) questions.push_back(std::move(handle.pendingQuestion));
            }
            if (!c->handles_.empty()) ++c->revision_;
            c->handles_.clear();
            for (const auto& question : questions)
                question->resolve(coordinatorEnded());
            c->wakeSupervisors();
            co_return workers;
        }
    };

    int runningCount() const {
        int running = 0;
        for (const auto& [id, handle] : handles_)
            if (handle.state == CoordinatorWorkerState::running) ++running;
        return running;
    }

    asio::strand<asio::any_io_executor> strand_;
    std::map<SessionID, CoordinatorWorkerHandle> handles_;
    std::vector<OrchestraWorkerEvent> pendingEvents_;
    std::vector<std::shared_ptr<OneShotEvent>> superviseWaiters_;
    bool tornDown_ = false;
    std::uint64_t revision_ = 0;
};

} // namespace

std::shared_ptr<OrchestraWorkerCoordinator> OrchestraWorkerCoordinator::make(asio::any_io_executor executor) {
    return std::make_shared<StrandWorkerCoordinator>(std::move(executor));
}

} // namespace morvane
