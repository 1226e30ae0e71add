// One supervisor's worker bookkeeping: what supervise waits for and returns, questions and their
// answers, the ends that answer them, and the teardown that lets everything go.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Backends/OrchestraWorkerCoordinator.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// A coordinator on a loop the test turns; `start` keeps a call's answer until the test looks.
class CoordinatorLoop {
public:
    template <class T> struct Call {
        std::shared_ptr<std::optional<T>> answer = std::make_shared<std::optional<T>>();
        bool done() const { return answer->has_value(); }
        const T& value() const { return **answer; }
    };

    template <class T> Call<T> start(asio::awaitable<T> work, asio::cancellation_slot slot = {}) {
        Call<T> call;
        asio::co_spawn(context, keep(std::move(work), call.answer),
                       asio::bind_cancellation_slot(slot, asio::detached));
        settle();
        return call;
    }
    template <class T> T now(asio::awaitable<T> work) {
        Call<T> call = start(std::move(work));
        if (!call.done()) throw std::logic_error("the call waits for something nothing will do");
        return call.value();
    }
    void now(asio::awaitable<void> work) {
        bool done = false;
        asio::co_spawn(context, std::move(work), [&](std::exception_ptr) { done = true; });
        settle();
        EXPECT_TRUE(done);
    }
    void settle() {
        do {
            context.restart();
        } while (context.poll() > 0);
    }

    asio::io_context context;
    std::shared_ptr<OrchestraWorkerCoordinator> coordinator =
        OrchestraWorkerCoordinator::make(context.get_executor());

private:
    // Asio's co_spawn needs a default value of what it hands on, which these results lack.
    template <class T>
    static asio::awaitable<void> keep(asio::awaitable<T> work, std::shared_ptr<std::optional<T>> into) {
        into->emplace(co_await std::move(work));
    }
};

const SessionID alpha("worker-alpha");
const SessionID beta("worker-beta");
const OrchestraAskSupervisorResult endedAnswer =
    OrchestraAskSupervisorResult::unavailable(std::string(OrchestraWorkerCoordinator::endedText));

std::string unknownReply(const SessionID& worker) {
    return "No worker " + worker.rawValue() + " is currently waiting for a reply.";
}

TEST(OrchestraWorkerCoordinator, SuperviseWaitsForAnEndThenForgetsTheWorker) {
    CoordinatorLoop loop;
    auto& c = *loop.coordinator;
    // Nothing known, nothing pending: no wait at all.
    EXPECT_EQ(loop.now(c.supervise()), (OrchestraSuperviseResult{{}, 0}));
    EXPECT_FALSE(loop.now(c.needsSupervision()));

    loop.now(c.registerWorker(alpha, "audit"));
    loop.now(c.registerWorker(beta, "docs"));
    auto waiting = loop.start(c.supervise());
    EXPECT_FALSE(waiting.done());
    EXPECT_TRUE(loop.now(c.needsSupervision()));

    loop.now(c.complete(alpha, std::string("model-a"), "Found two faults."));
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.value(),
              (OrchestraSuperviseResult{
                  {OrchestraWorkerEvent::completed(alpha, "audit", "model-a", "Found two faults.")}, 1}));
    // Reported, so forgotten: no reply reaches it any more.
    EXPECT_EQ(loop.now(c.reply(alpha, "thanks")), OrchestraReplyResult::unknown(unknownReply(alpha)));

    // The end of a worker never registered is still queued, with an empty task; `finish` takes
    // the registered task, not the event's.
    const SessionID stranger("worker-stranger");
    loop.now(c.finish(stranger, OrchestraWorkerEvent::failed(stranger, "ignored", "boom")));
    loop.now(c.finish(beta, OrchestraWorkerEvent::failed(beta, "ignored", "crashed")));
    EXPECT_EQ(loop.now(c.supervise()),
              (OrchestraSuperviseResult{{OrchestraWorkerEvent::failed(stranger, "", "boom"),
                                         OrchestraWorkerEvent::failed(beta, "docs", "crashed")},
                                        0}));
    EXPECT_FALSE(loop.now(c.needsSupervision()));
}

TEST(OrchestraWorkerCoordinator, AQuestionIsAnsweredByTheReplyOrByTheWorkersEnd) {
    CoordinatorLoop loop;
    auto& c = *loop.coordinator;
    loop.now(c.registerWorker(alpha, "audit"));
    loop.now(c.registerWorker(beta, "docs"));

    auto asked = loop.start(c.ask(alpha, "Which branch?"));
    EXPECT_FALSE(asked.done());
    EXPECT_EQ(
        loop.now(c.supervise()),
        (OrchestraSuperviseResult{{OrchestraWorkerEvent::question(alpha, "audit", "Which branch?")}, 2}));
    EXPECT_EQ(loop.now(c.reply(alpha, "main")), OrchestraReplyResult::ok());
    ASSERT_TRUE(asked.done());
    EXPECT_EQ(asked.value(), OrchestraAskSupervisorResult::answered("main"));
    // One reply per question.
    EXPECT_EQ(loop.now(c.reply(alpha, "again")), OrchestraReplyResult::unknown(unknownReply(alpha)));

    // A worker that ends with its question open is let go with the worker-ended text, and the
    // supervisor sees the question before the end.
    auto stranded = loop.start(c.ask(beta, "Keep the old API?"));
    loop.now(c.fail(beta, "out of tokens"));
    ASSERT_TRUE(stranded.done());
    EXPECT_EQ(stranded.value(), OrchestraAskSupervisorResult::unavailable(
                                    std::string(OrchestraWorkerCoordinator::workerEndedText)));
    EXPECT_EQ(loop.now(c.supervise()),
              (OrchestraSuperviseResult{{OrchestraWorkerEvent::question(beta, "docs", "Keep the old API?"),
                                         OrchestraWorkerEvent::failed(beta, "docs", "out of tokens")},
                                        1}));
}

TEST(OrchestraWorkerCoordinator, NoAskIsLeftWaitingByANewerQuestionOrItsOwnCancellation) {
    CoordinatorLoop loop;
    auto& c = *loop.coordinator;
    loop.now(c.registerWorker(alpha, "audit"));

    auto first = loop.start(c.ask(alpha, "first?"));
    auto second = loop.start(c.ask(alpha, "second?"));
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.value(), endedAnswer);
    EXPECT_FALSE(second.done());

    asio::cancellation_signal cancel;
    auto third = loop.start(c.ask(beta, "third?"), cancel.slot());
    cancel.emit(asio::cancellation_type::all);
    loop.settle();
    ASSERT_TRUE(third.done());
    EXPECT_EQ(third.value(), endedAnswer);
    // The cancelled question is gone; the newer one of alpha still takes the reply.
    EXPECT_EQ(loop.now(c.reply(beta, "late")), OrchestraReplyResult::unknown(unknownReply(beta)));
    EXPECT_EQ(loop.now(c.reply(alpha, "yes")), OrchestraReplyResult::ok());
    ASSERT_TRUE(second.done());
    EXPECT_EQ(second.value(), OrchestraAskSupervisorResult::answered("yes"));
}

TEST(OrchestraWorkerCoordinator, TeardownAnswersEveryQuestionAndEndsTheCoordinationForGood) {
    CoordinatorLoop loop;
    auto& c = *loop.coordinator;
    loop.now(c.registerWorker(alpha, "audit"));
    loop.now(c.registerWorker(beta, "docs"));
    auto askedAlpha = loop.start(c.ask(alpha, "a?"));
    auto askedBeta = loop.start(c.ask(beta, "b?"));
    EXPECT_EQ(loop.now(c.supervise()).events.size(), 2u);
    auto waiting = loop.start(c.supervise());
    EXPECT_FALSE(waiting.done());

    std::vector<SessionID> workers = loop.now(c.teardown());
    std::sort(workers.begin(), workers.end());
    EXPECT_EQ(workers, (std::vector<SessionID>{alpha, beta}));
    ASSERT_TRUE(askedAlpha.done() && askedBeta.done());
    EXPECT_EQ(askedAlpha.value(), endedAnswer);
    EXPECT_EQ(askedBeta.value(), endedAnswer);
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.value(), (OrchestraSuperviseResult{{}, 0}));

    // Afterwards: questions are answered at once, ends are ignored, supervise never waits.
    EXPECT_EQ(loop.now(c.ask(alpha, "still there?")), endedAnswer);
    loop.now(c.complete(alpha, std::nullopt, "done"));
    loop.now(c.registerWorker(beta, "again"));
    EXPECT_EQ(loop.now(c.supervise()), (OrchestraSuperviseResult{{}, 1}));
}

} // namespace
} // namespace morvane
