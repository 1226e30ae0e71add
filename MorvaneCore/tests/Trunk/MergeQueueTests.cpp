// The merge queue on one loop the test turns by hand: the lines and their order, the refusal of a
// second live request, the statuses on the update streams, and integrators that answer late,
// are replaced, are missing or raise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <list>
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

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Trunk/MergeQueue.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

ShipRequest request(const std::string& session, const std::string& project = "project-1",
                    const std::string& target = "main") {
    return ShipRequest{SessionID(session), ProjectID(project), GitRef(target), IntegrationStrategy::squash};
}

ShipUpdate update(const std::string& session, ShipStatus status) {
    return ShipUpdate{SessionID(session), std::move(status)};
}

// The statuses published for one chat, in order.
std::vector<ShipStatus> statusesOf(const std::vector<ShipUpdate>& updates, const std::string& session) {
    std::vector<ShipStatus> statuses;
    for (const auto& u : updates)
        if (u.sessionID == SessionID(session)) statuses.push_back(u.status);
    return statuses;
}

// An integrator that holds every request until the test answers it, in the order it was called.
class HeldIntegrator {
public:
    MergeQueue::Integrator integrator() {
        return [this](ShipRequest r) { return hold(this, std::move(r)); };
    }
    void answer(std::size_t call, ShipStatus status) {
        answers_.at(call) = std::move(status);
        gates_.at(call)->set();
    }
    std::vector<std::string> sessions() const {
        std::vector<std::string> ids;
        for (const auto& r : calls)
            ids.push_back(r.sessionID.rawValue());
        return ids;
    }

    std::vector<ShipRequest> calls;

private:
    static asio::awaitable<ShipStatus> hold(HeldIntegrator* self, ShipRequest r) {
        const std::size_t call = self->calls.size();
        self->calls.push_back(std::move(r));
        self->gates_.push_back(std::make_shared<OneShotEvent>());
        self->answers_.emplace_back();
        std::shared_ptr<OneShotEvent> gate = self->gates_.back();
        co_await gate->wait();
        co_return self->answers_.at(call);
    }

    std::vector<std::shared_ptr<OneShotEvent>> gates_;
    std::vector<ShipStatus> answers_;
};

class MergeQueueTest : public ::testing::Test {
protected:
    ~MergeQueueTest() override {
        // The queue never ends a stream: the readers are stopped before the loop goes.
        for (auto& stop : stops)
            stop.emit(asio::cancellation_type::all);
        settle();
    }

    void make(MergeQueue::Integrator integrator = {}) {
        queue = std::make_shared<MergeQueue>(io.get_executor(), std::move(integrator));
    }

    // A stream opened now, whose updates land in `into`; `onUpdate` runs for each as it arrives.
    void listen(std::vector<ShipUpdate>& into,
                std::function<asio::awaitable<void>(const ShipUpdate&)> onUpdate = nullptr) {
        auto stream = std::make_shared<std::unique_ptr<MergeQueue::UpdateStream>>(result(queue->updates()));
        asio::co_spawn(io, read(stream, &into, std::move(onUpdate)),
                       asio::bind_cancellation_slot(stops.emplace_back().slot(), asio::detached));
        settle();
    }
    static asio::awaitable<void> read(std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> stream,
                                      std::vector<ShipUpdate>* into,
                                      std::function<asio::awaitable<void>(const ShipUpdate&)> onUpdate) {
        for (;;) {
            std::optional<ShipUpdate> next = co_await (*stream)->next();
            if (!next) co_return;
            into->push_back(*next);
            if (onUpdate) co_await onUpdate(*next);
        }
    }

    void settle() {
        do {
            io.restart();
        } while (io.poll() > 0);
    }
    template <class T> T result(asio::awaitable<T> work) {
        std::optional<T> value;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T answer) {
            if (error) std::rethrow_exception(error);
            value.emplace(std::move(answer));
        });
        settle();
        if (!value) throw std::logic_error("the queue's operation did not finish");
        return std::move(*value);
    }
    void run(asio::awaitable<void> work) {
        bool done = false;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            done = true;
        });
        settle();
        if (!done) throw std::logic_error("the queue's operation did not finish");
    }
    bool enqueue(ShipRequest r) { return result(queue->enqueue(std::move(r))); }
    bool live(const std::string& session) { return result(queue->isLive(SessionID(session))); }

    asio::io_context io;
    std::list<asio::cancellation_signal> stops; // one per open stream
    std::shared_ptr<MergeQueue> queue;
};

TEST_F(MergeQueueTest, ARequestForAnIdleLineIsQueuedFirstThenMergingThenFinal) {
    HeldIntegrator integrator;
    make(integrator.integrator());
    std::vector<ShipUpdate> updates;
    listen(updates);

    EXPECT_TRUE(enqueue(request("a")));
    EXPECT_TRUE(live("a"));
    ASSERT_EQ(integrator.calls.size(), 1u);
    EXPECT_EQ(integrator.calls[0], request("a"));
    integrator.answer(0, ShipStatus::merged("0123abc"));
    settle();

    EXPECT_THAT(updates, ElementsAre(update("a", ShipStatus::queued(0)), update("a", ShipStatus::merging()),
                                     update("a", ShipStatus::merged("0123abc"))));
    EXPECT_FALSE(live("a"));
}

TEST_F(MergeQueueTest, OneLineIntegratesOneRequestAtATimeOldestFirstWithPositionsAtAcceptance) {
    HeldIntegrator integrator;
    make(integrator.integrator());
    std::vector<ShipUpdate> updates;
    listen(updates);

    ASSERT_TRUE(enqueue(request("a")));
    ASSERT_TRUE(enqueue(request("b")));
    ASSERT_TRUE(enqueue(request("c")));
    EXPECT_THAT(integrator.sessions(), ElementsAre("a")) << "b and c wait while a is integrated";

    integrator.answer(0, ShipStatus::conflicted({"src/a.c", "src/b.c"}));
    settle();
    EXPECT_THAT(integrator.sessions(), ElementsAre("a", "b"));
    integrator.answer(1, ShipStatus::skipped("nothing to ship"));
    settle();
    integrator.answer(2, ShipStatus::failed("push rejected"));
    settle();

    // No second `queued` when the line moves up.
    EXPECT_THAT(updates, ElementsAre(update("a", ShipStatus::queued(0)), update("a", ShipStatus::merging()),
                                     update("b", ShipStatus::queued(1)), update("c", ShipStatus::queued(2)),
                                     update("a", ShipStatus::conflicted({"src/a.c", "src/b.c"})),
                                     update("b", ShipStatus::merging()),
                                     update("b", ShipStatus::skipped("nothing to ship")),
                                     update("c", ShipStatus::merging()),
                                     update("c", ShipStatus::failed("push rejected"))));
}

TEST_F(MergeQueueTest, LinesOfDifferentProjectsOrBranchesRunSideBySide) {
    HeldIntegrator integrator;
    make(integrator.integrator());

    ASSERT_TRUE(enqueue(request("a", "project-1", "main")));
    ASSERT_TRUE(enqueue(request("b", "project-2", "main")));
    ASSERT_TRUE(enqueue(request("c", "project-1", "release")));
    ASSERT_TRUE(enqueue(request("d", "project-1", "main")));
    EXPECT_THAT(integrator.sessions(), ElementsAre("a", "b", "c"))
        << "the same branch name in another project "
           "or another branch is another line";

    integrator.answer(1, ShipStatus::merged("b1"));
    integrator.answer(2, ShipStatus::merged("c1"));
    settle();
    EXPECT_THAT(integrator.sessions(), ElementsAre("a", "b", "c")) << "d still waits behind a";
    integrator.answer(0, ShipStatus::merged("a1"));
    settle();
    EXPECT_THAT(integrator.sessions(), ElementsAre("a", "b", "c", "d"));
    integrator.answer(3, ShipStatus::merged("d1"));
    settle();
}

TEST_F(MergeQueueTest, ASecondRequestOfALiveChatIsRefusedSilentlyUntilItsFinalUpdate) {
    HeldIntegrator integrator;
    make(integrator.integrator());
    std::vector<ShipUpdate> updates;
    listen(updates);

    ASSERT_TRUE(enqueue(request("a")));
    ASSERT_TRUE(enqueue(request("b")));
    EXPECT_FALSE(enqueue(request("a", "project-1", "release"))) << "merging, whatever the target";
    EXPECT_FALSE(enqueue(request("b"))) << "queued";
    EXPECT_EQ(updates.size(), 3u) << "a refusal publishes nothing";

    integrator.answer(0, ShipStatus::merged("a1"));
    settle();
    EXPECT_TRUE(enqueue(request("a"))) << "accepted again after its final update";
    EXPECT_EQ(updates.back(), update("a", ShipStatus::queued(1))) << "behind b";
    integrator.answer(1, ShipStatus::merged("b1"));
    settle();
    integrator.answer(2, ShipStatus::merged("a2"));
    settle();
    EXPECT_FALSE(live("a"));
    EXPECT_FALSE(live("b"));
}

TEST_F(MergeQueueTest, ASubscriberSeesTheChatNoLongerLiveWhenItsFinalUpdateArrivesAndMayShipItAgain) {
    HeldIntegrator integrator;
    make(integrator.integrator());
    std::vector<bool> liveAtFinal;
    std::vector<bool> accepted;
    bool again = true;
    auto onUpdate = [&](const ShipUpdate& u) -> asio::awaitable<void> {
        if (!u.status.isFinal()) co_return;
        const bool isLive = co_await queue->isLive(u.sessionID);
        liveAtFinal.push_back(isLive);
        if (!std::exchange(again, false)) co_return;
        const bool queued = co_await queue->enqueue(request(u.sessionID.rawValue()));
        accepted.push_back(queued);
    };
    std::vector<ShipUpdate> updates;
    listen(updates, onUpdate);

    ASSERT_TRUE(enqueue(request("a")));
    integrator.answer(0, ShipStatus::failed("network"));
    settle();
    ASSERT_EQ(integrator.calls.size(), 2u) << "the retry went into the same line";
    integrator.answer(1, ShipStatus::merged("a1"));
    settle();

    EXPECT_THAT(liveAtFinal, ElementsAre(false, false));
    EXPECT_THAT(accepted, ElementsAre(true));
    EXPECT_EQ(updates[3], update("a", ShipStatus::queued(0))) << "the line was empty again";
}

TEST_F(MergeQueueTest, WithoutAnIntegratorEveryRequestFailsAfterItsMergingUpdate) {
    make();
    std::vector<ShipUpdate> updates;
    listen(updates);

    ASSERT_TRUE(enqueue(request("a")));
    ASSERT_TRUE(enqueue(request("b", "project-2")));
    settle();

    const ShipStatus noIntegrator = ShipStatus::failed("merge queue has no integrator attached");
    EXPECT_THAT(updates, ElementsAre(update("a", ShipStatus::queued(0)), update("a", ShipStatus::merging()),
                                     update("a", noIntegrator), update("b", ShipStatus::queued(0)),
                                     update("b", ShipStatus::merging()), update("b", noIntegrator)));
    EXPECT_FALSE(live("a"));
}

TEST_F(MergeQueueTest, ANewIntegratorServesTheNextRequestWhileTheRunningOneFinishesOnTheOld) {
    HeldIntegrator first;
    HeldIntegrator second;
    make(first.integrator());
    std::vector<ShipUpdate> updates;
    listen(updates);

    ASSERT_TRUE(enqueue(request("a")));
    ASSERT_TRUE(enqueue(request("b")));
    run(queue->setIntegrator(second.integrator()));
    first.answer(0, ShipStatus::merged("a1"));
    settle();

    EXPECT_THAT(first.sessions(), ElementsAre("a"));
    EXPECT_THAT(second.sessions(), ElementsAre("b"));
    second.answer(0, ShipStatus::merged("b1"));
    settle();
    EXPECT_EQ(updates.back(), update("b", ShipStatus::merged("b1")));
}

TEST_F(MergeQueueTest, AnIntegratorThatRaisesFailsThatRequestAndTheLineGoesOn) {
    struct Case {
        const char* what;
        MergeQueue::Integrator integrator;
    };
    int calls = 0;
    const Case cases[] = {
        {"raises while integrating",
         [&calls](ShipRequest r) -> asio::awaitable<ShipStatus> {
             ++calls;
             if (r.sessionID == SessionID("a")) throw std::runtime_error("git push was rejected");
             co_return ShipStatus::merged("b1");
         }},
        {"raises before it starts",
         [&calls](ShipRequest r) -> asio::awaitable<ShipStatus> {
             ++calls;
             if (r.sessionID == SessionID("a")) throw std::runtime_error("git push was rejected");
             return [](ShipRequest) -> asio::awaitable<ShipStatus> { co_return ShipStatus::merged("b1"); }(r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls = 0;
        make(c.integrator);
        std::vector<ShipUpdate> updates;
        listen(updates);

        ASSERT_TRUE(enqueue(request("a")));
        ASSERT_TRUE(enqueue(request("b")));
        settle();

        EXPECT_EQ(calls, 2);
        EXPECT_THAT(statusesOf(updates, "a"), ElementsAre(ShipStatus::queued(0), ShipStatus::merging(),
                                                          ShipStatus::failed("git push was rejected")));
        const std::vector<ShipStatus> b = statusesOf(updates, "b");
        ASSERT_EQ(b.size(), 3u);
        EXPECT_TRUE(b[0].is<ShipStatus::Queued>());
        EXPECT_THAT(std::vector<ShipStatus>(b.begin() + 1, b.end()),
                    ElementsAre(ShipStatus::merging(), ShipStatus::merged("b1")));
        EXPECT_FALSE(live("a")) << "the chat may be shipped again";
        EXPECT_TRUE(enqueue(request("a")));
        settle();
    }
}

TEST_F(MergeQueueTest, AStreamGetsOnlyWhatIsPublishedAfterItOpensAndADroppedOneLeavesTheOthers) {
    make();
    std::vector<ShipUpdate> early;
    listen(early);
    ASSERT_TRUE(enqueue(request("a")));
    settle();

    std::vector<ShipUpdate> late;
    listen(late);
    auto dropped = result(queue->updates());
    dropped.reset();
    settle();
    ASSERT_TRUE(enqueue(request("b")));
    settle();

    EXPECT_EQ(early.size(), 6u);
    const ShipStatus noIntegrator = ShipStatus::failed(std::string(MergeQueue::noIntegratorMessage));
    EXPECT_THAT(late, ElementsAre(update("b", ShipStatus::queued(0)), update("b", ShipStatus::merging()),
                                  update("b", noIntegrator)));
}

} // namespace
} // namespace morvane
