// The queue of model jobs handed to the mesh's worker devices: which worker gets which job and
// when, deadlines on a clock the test moves, jobs moved off workers that go, and results taken
// only from the device that holds the job.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"
#include "Support/ManualClock.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using Outcome = std::optional<WireIntelligenceResult>;

// Nanoseconds in a second, the unit in which the manual clock is moved: advance(4.9) becomes
// 4'900'000'000.
constexpr std::uint64_t meshQueueSecond = 1'000'000'000ULL;

// Every job a worker was sent, as (device, request id), in order.
struct MeshQueueSends {
    std::vector<std::pair<std::string, std::string>> log;
};

// The device and request are taken by value because the coroutine starts when it is awaited,
// possibly after the caller's own objects are gone. For the same reason the log shows sends that
// really ran, not sends that were merely prepared.
asio::awaitable<void> meshQueueRecordSend(std::shared_ptr<MeshQueueSends> sends, std::string device,
                                          WireIntelligenceRequest request) {
    sends->log.emplace_back(std::move(device), request.id);
    co_return;
}

// An empty deadline leaves the choice to the queue, which then applies its default. An empty
// priority is passed on as it is, so tests can see how the queue treats a request that names none.
WireIntelligenceRequest meshQueueRequest(std::string id, std::optional<IntelligencePriority> priority,
                                         std::optional<double> deadline = std::nullopt) {
    return {.id = std::move(id),
            .kind = IntelligenceRequestKind::sessionName(),
            .inputs = {"fix the login form"},
            .context = std::nullopt,
            .deadlineSeconds = deadline,
            .priority = std::move(priority)};
}

class MeshIntelligenceQueueTest : public ::testing::Test {
protected:
    // Runs every handler that is ready, and what they make ready, without moving the clock.
    void settle() {
        // poll() returns how many handlers it ran, and a handler may post others, so the loop ends
        // at the first pass that finds nothing ready. A coroutine asleep on the manual clock does
        // not keep it going.
        while (io.poll() > 0) {
        }
    }

    // Runs an operation that must finish without the clock moving and returns its value. The
    // handler shares ownership of the slot, so it can still write there if the operation ends
    // after this call has returned. An exception from the operation is rethrown inside poll() and
    // so reaches the test. T needs a default constructor for the fallback below.
    template <class T> T now(asio::awaitable<T> work) {
        auto slot = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(work), [slot](std::exception_ptr error, T value) {
            if (error) std::rethrow_exception(error);
            *slot = std::move(value);
        });
        settle();
        EXPECT_TRUE(slot->has_value()) << "the operation did not end without the clock moving";
        return slot->value_or(T{});
    }
    // The same for operations without a value, where a flag takes the place of the filled slot.
    void now(asio::awaitable<void> work) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, std::move(work), [done](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            *done = true;
        });
        settle();
        EXPECT_TRUE(*done) << "the operation did not end without the clock moving";
    }

    // Registers a device whose send callback writes to the shared log. Registration has run to its
    // end on return, so a waiting job that it released is already in the log.
    void worker(const std::string& device, const std::string& connection, IntelligenceDeviceClass deviceClass,
                std::optional<std::string> chip = std::nullopt) {
        MeshIntelligenceQueue::SendRequest send = [sends = sends, device](WireIntelligenceRequest request) {
            return meshQueueRecordSend(sends, device, std::move(request));
        };
        now(queue->registerWorker(device, connection, IntelligenceWorkerProfile(deviceClass, std::move(chip)),
                                  std::move(send)));
    }
    // For tests that do not care about the link. Those that replace or end a particular link call
    // worker() and name it themselves.
    void desktop(const std::string& device, std::optional<std::string> chip = std::nullopt) {
        worker(device, "link-" + device, IntelligenceDeviceClass::desktop(), std::move(chip));
    }

    // The submitter's outcome once it has one.
    std::shared_ptr<std::optional<Outcome>> submit(WireIntelligenceRequest request) {
        // Two levels of optional keep three states apart: outer empty means the job is still open,
        // outer set with inner empty means it ended with nothing, and both set means it has a
        // result. Hence has_value() asks whether the job ended, and **outcome or value() asks with
        // what.
        auto slot = std::make_shared<std::optional<Outcome>>();
        asio::co_spawn(io, queue->submit(std::move(request)),
                       [slot](std::exception_ptr error, Outcome value) {
                           if (error) std::rethrow_exception(error);
                           *slot = std::move(value);
                       });
        // Settling here means the job has been sent, queued or refused when submit() returns, so
        // jobs reach the queue in the order of the calls.
        settle();
        return slot;
    }
    // The outputs are filled in even when an error is given, so a test with an error also shows
    // that the outputs beside it are ignored.
    void answer(const std::string& id, const std::string& from,
                std::optional<std::string> error = std::nullopt) {
        WireIntelligenceResult result{id, {"Login Form Fix"}, std::move(error)};
        now(queue->receiveResult(std::move(result), from));
    }
    // The clock's sleepers that fall due run in settle(), so expired jobs have ended, and the jobs
    // that follow them have gone out, by the time this returns.
    void advance(double seconds) {
        clock->advance(static_cast<std::uint64_t>(seconds * meshQueueSecond));
        settle();
    }
    std::vector<std::string> sentIDs() const {
        std::vector<std::string> ids;
        for (const auto& [device, id] : sends->log)
            ids.push_back(id);
        return ids;
    }

    asio::io_context io;
    // Without this guard the context would stop as soon as it ran out of work, and later poll()
    // calls would run nothing until a restart.
    asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
    // The clock uses the same context as the queue, so settle() runs the handlers of both on the
    // test's thread. It is declared before the queue, which is built with it.
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(io.get_executor());
    // The tests rely on what these limits give: one job at a time on a worker, at most two sends
    // of a job, and 60 seconds for a request that names no deadline.
    std::shared_ptr<MeshIntelligenceQueue> queue =
        std::make_shared<MeshIntelligenceQueue>(io.get_executor(), 1, 2, 60.0, clock);
    std::shared_ptr<MeshQueueSends> sends = std::make_shared<MeshQueueSends>();
};

TEST_F(MeshIntelligenceQueueTest, AJobNoRegisteredWorkerMayTakeEndsAtOnceAndQueuesNothing) {
    struct Case {
        bool mobileWorker;
        std::optional<IntelligencePriority> priority;
        bool queued;
    };
    // With no worker, a job is refused whatever its priority. A phone is refused interactive and
    // bash-summary work but takes completion and background work, a job without a priority, and
    // one whose priority this build does not know.
    const Case cases[] = {
        {false, std::nullopt, false},
        {false, IntelligencePriority::background(), false},
        {false, IntelligencePriority::interactive(), false},
        {true, IntelligencePriority::interactive(), false},
        {true, IntelligencePriority::bashSummary(), false},
        {true, IntelligencePriority::completion(), true},
        {true, IntelligencePriority::background(), true},
        {true, std::nullopt, true},
        {true, IntelligencePriority("someNewerPriority"), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "job-" + std::to_string(++n);
        const std::string label = c.priority ? c.priority->rawValue() : "none";
        if (c.mobileWorker) worker("phone", "link-" + id, IntelligenceDeviceClass::mobile(), "Apple A17 Pro");
        // The eligibility query has to agree with what submit() then does, since the same expected
        // value decides both checks.
        EXPECT_EQ(now(queue->hasEligibleWorker(c.priority)), c.queued) << label;
        auto outcome = submit(meshQueueRequest(id, c.priority));
        if (!c.queued) {
            ASSERT_TRUE(outcome->has_value()) << label << ": a refused job ends without the clock moving";
            EXPECT_FALSE(**outcome) << label;
            // The refusal has to come before a deadline is armed; otherwise a sleeper would stay
            // on a clock that nobody moves.
            EXPECT_EQ(clock->sleeperCount(), 0u) << label << ": no deadline armed";
            EXPECT_TRUE(sends->log.empty()) << label;
        } else {
            EXPECT_FALSE(outcome->has_value()) << label;
            ASSERT_EQ(sends->log.size(), 1u) << label;
            EXPECT_EQ(sends->log.back(), std::pair(std::string("phone"), id)) << label;
            answer(id, "phone");
            ASSERT_TRUE(outcome->has_value()) << label;
            ASSERT_TRUE(**outcome) << label;
            EXPECT_EQ((**outcome)->outputs, std::vector<std::string>{"Login Form Fix"});
            // Emptied so that the next case can again expect exactly one entry.
            sends->log.clear();
        }
        // The link name must match the one used at registration, because the end of another link
        // leaves the worker in place.
        if (c.mobileWorker) now(queue->unregisterWorker("phone", "link-" + id));
    }
    EXPECT_EQ(now(queue->workerCount()), 0u);
}

// Each case runs twice, with its workers registered in table order and then reversed, so a choice
// that merely followed registration order would fail one of the two passes.
TEST_F(MeshIntelligenceQueueTest, TheStrongestIdleEligibleWorkerGetsTheJobWhateverTheOrderOfRegistration) {
    struct Worker {
        std::string device;
        IntelligenceDeviceClass deviceClass;
        std::optional<std::string> chip;
    };
    struct Case {
        std::string what;
        std::vector<Worker> workers;
        std::optional<IntelligencePriority> priority;
        std::string expected;
    };
    const auto desktopClass = IntelligenceDeviceClass::desktop();
    const auto mobileClass = IntelligenceDeviceClass::mobile();
    // In the first case M2 Max beats the newer M4, so the generation number alone does not decide.
    // In the third, "a" would win by device ID, but having no chip puts it behind "z". The last
    // two cases use the same pair of devices: the priority first rules the phone out, then lets
    // its higher score win.
    const std::vector<Case> cases = {
        {"the higher chip score",
         {{"m4", desktopClass, "Apple M4"}, {"m2max", desktopClass, "Apple M2 Max"}},
         IntelligencePriority::interactive(),
         "m2max"},
        {"equal scores: the smaller device ID",
         {{"b", desktopClass, "Apple M3"}, {"a", desktopClass, "Apple M3"}},
         std::nullopt,
         "a"},
        {"no chip ranks below any known one",
         {{"a", desktopClass, std::nullopt}, {"z", desktopClass, "Apple M1"}},
         std::nullopt,
         "z"},
        {"a stronger phone is not a desktop",
         {{"phone", mobileClass, "Apple M4 Max"}, {"mac", desktopClass, "Apple M1"}},
         IntelligencePriority::bashSummary(),
         "mac"},
        {"background work goes to the stronger phone",
         {{"phone", mobileClass, "Apple M4 Max"}, {"mac", desktopClass, "Apple M1"}},
         IntelligencePriority::background(),
         "phone"},
    };
    int n = 0;
    for (const auto& c : cases)
        for (bool reversed : {false, true}) {
            std::vector<Worker> order = c.workers;
            if (reversed) std::reverse(order.begin(), order.end());
            for (const auto& w : order)
                worker(w.device, "link", w.deviceClass, w.chip);
            const std::string id = "job-" + std::to_string(++n);
            auto outcome = submit(meshQueueRequest(id, c.priority));
            ASSERT_EQ(sends->log.size(), 1u) << c.what;
            EXPECT_EQ(sends->log.front().first, c.expected) << c.what << (reversed ? " (reversed)" : "");
            // The answer comes from the expected device, so if the job had gone elsewhere it would
            // be dropped and the outcome check below would fail too.
            answer(id, c.expected);
            EXPECT_TRUE(outcome->has_value() && outcome->value()) << c.what;
            // Both workers are withdrawn before the next pass, which would otherwise choose among
            // leftovers as well.
            for (const auto& w : order)
                now(queue->unregisterWorker(w.device, "link"));
            sends->log.clear();
        }
}

// The first job occupies the single worker while four more queue up in an order that differs from
// their urgency. The last of them names no priority and still goes out behind the older background
// job.
TEST_F(MeshIntelligenceQueueTest, AFreedWorkerTakesTheMostUrgentWaitingJobAndEqualOnesInSubmissionOrder) {
    desktop("mac");
    auto first = submit(meshQueueRequest("first", IntelligencePriority::background()));
    auto olderBackground = submit(meshQueueRequest("older-background", IntelligencePriority::background()));
    auto completion = submit(meshQueueRequest("completion", IntelligencePriority::completion()));
    auto interactive = submit(meshQueueRequest("interactive", IntelligencePriority::interactive()));
    auto newerBackground = submit(meshQueueRequest("newer-background", std::nullopt));
    EXPECT_EQ(sentIDs(), std::vector<std::string>{"first"}) << "one job per worker at a time";

    // Each answer frees the worker, and the next job is sent before the loop goes on, so every
    // answer after the first is for the job just sent. Had another job been sent, the answer would
    // be dropped and the sequence would stop there.
    for (const std::string id : {"first", "interactive", "completion", "older-background"})
        answer(id, "mac");
    EXPECT_EQ(sentIDs(), (std::vector<std::string>{"first", "interactive", "completion", "older-background",
                                                   "newer-background"}));
    for (const auto& outcome : {first, interactive, completion, olderBackground})
        EXPECT_TRUE(outcome->has_value() && outcome->value());
    // The fifth job was sent but not answered, so it is still open.
    EXPECT_FALSE(newerBackground->has_value());
}

TEST_F(MeshIntelligenceQueueTest, OnlyTheDeviceHoldingAJobCanEndItAndAnErrorEndsItWithNothing) {
    // The M4 outranks the M1, which fixes who holds what: "job" goes to mac, "next" to studio, and
    // "third" has to wait.
    desktop("mac", "Apple M4");
    desktop("studio", "Apple M1");
    auto job = submit(meshQueueRequest("job", std::nullopt));
    auto next = submit(meshQueueRequest("next", std::nullopt));
    auto third = submit(meshQueueRequest("third", std::nullopt));
    ASSERT_EQ(sends->log.size(), 2u);
    EXPECT_EQ(sends->log[0], std::pair(std::string("mac"), std::string("job")));
    EXPECT_EQ(sends->log[1], std::pair(std::string("studio"), std::string("next")));

    answer("job", "studio"); // a device that does not hold it
    answer("job", "phone");  // nor a device that is no worker
    answer("unknown", "mac");
    EXPECT_FALSE(job->has_value());
    // Had one of the three answers freed a worker, "third" would have gone out as a third entry.
    EXPECT_EQ(sends->log.size(), 2u) << "no worker was freed";

    answer("job", "mac");
    ASSERT_TRUE(job->has_value());
    EXPECT_TRUE(job->value());
    // studio still holds "next", so mac is the one free worker for "third".
    EXPECT_EQ(sends->log.back(), std::pair(std::string("mac"), std::string("third")));

    // An error ends the job with nothing and frees its worker for the next one.
    answer("next", "studio", "The model refused");
    ASSERT_TRUE(next->has_value());
    // The answer carried outputs as well, but the error decides and the submitter gets no result.
    EXPECT_FALSE(next->value());
    answer("third", "mac");
    answer("third", "mac"); // a second answer for a finished job is dropped
    ASSERT_TRUE(third->has_value());
    EXPECT_TRUE(third->value());
    // Both workers are idle by now, so the stronger chip decides again and mac gets the job, even
    // after the repeated answer.
    auto fourth = submit(meshQueueRequest("fourth", std::nullopt));
    EXPECT_EQ(sends->log.back(), std::pair(std::string("mac"), std::string("fourth")));
}

// All three jobs are submitted at second 0, so they expire at 5, 8 and 60 on the test's clock. The
// steps below stop at 4.9, 5, 8, 59.9 and 60.
TEST_F(MeshIntelligenceQueueTest, ADeadlineRunsFromSubmissionWhetherTheJobWaitsOrIsOnAWorker) {
    desktop("mac");
    auto onWorker = submit(meshQueueRequest("on-worker", std::nullopt, 5));
    auto waiting = submit(meshQueueRequest("waiting", std::nullopt, 8));
    auto unnamed = submit(meshQueueRequest("unnamed", std::nullopt)); // the default 60 seconds

    advance(4.9);
    EXPECT_FALSE(onWorker->has_value()) << "5 seconds, not 60";
    advance(0.1);
    ASSERT_TRUE(onWorker->has_value());
    EXPECT_FALSE(onWorker->value());
    // The expired job's worker is free again: the next job goes out.
    EXPECT_EQ(sentIDs(), (std::vector<std::string>{"on-worker", "waiting"}));

    // A result that comes after its job expired is dropped and frees nothing.
    answer("on-worker", "mac");
    // Had the late answer freed mac, "unnamed" would already have been sent here.
    EXPECT_EQ(sentIDs(), (std::vector<std::string>{"on-worker", "waiting"}));

    // "waiting" was queued behind the first: its 8 seconds ran while it waited.
    advance(3);
    // The job spent 3 seconds on the worker. A deadline counted from sending would have run until
    // second 13.
    ASSERT_TRUE(waiting->has_value());
    EXPECT_FALSE(waiting->value());
    EXPECT_EQ(sentIDs(), (std::vector<std::string>{"on-worker", "waiting", "unnamed"}));

    // Brings the clock to 59.9. "unnamed" went out at second 8, yet it ends at 60 and not at 68.
    advance(51.9);
    EXPECT_FALSE(unnamed->has_value());
    advance(0.1);
    ASSERT_TRUE(unnamed->has_value());
    EXPECT_FALSE(unnamed->value());

    // A job queued behind a busy worker expires there, and is then never sent.
    auto busy = submit(meshQueueRequest("busy", std::nullopt, 10));
    // mac took "busy" when "unnamed" expired, so this job waits. It ends after 2 seconds, while
    // "busy" still has 8 left.
    auto behind = submit(meshQueueRequest("behind", std::nullopt, 2));
    advance(2);
    ASSERT_TRUE(behind->has_value());
    EXPECT_FALSE(behind->value());
    answer("busy", "mac");
    EXPECT_TRUE(busy->has_value() && busy->value());
    // Freeing mac would have sent "behind" had it still been in the queue.
    EXPECT_EQ(sentIDs().back(), "busy");
    // Every deadline ended: a finished job leaves no timer behind.
    settle();
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(MeshIntelligenceQueueTest, AJobWhoseWorkerGoesIsSentOnceMoreThenEndsWithNothing) {
    worker("mac", "link-1", IntelligenceDeviceClass::desktop());
    auto job = submit(meshQueueRequest("job", std::nullopt, 30));
    ASSERT_EQ(sentIDs(), std::vector<std::string>{"job"});

    // The same device over a new link: its job goes back to the queue and out again.
    worker("mac", "link-2", IntelligenceDeviceClass::desktop());
    EXPECT_EQ(now(queue->workerCount()), 1u);
    // The new registration takes the job back from the old link and sends it again, which uses up
    // its second attempt.
    ASSERT_EQ(sends->log.size(), 2u);
    EXPECT_EQ(sends->log[1], std::pair(std::string("mac"), std::string("job")));

    // A late end of the old link leaves the new registration and its job alone.
    now(queue->unregisterWorker("mac", "link-1"));
    // A worker is withdrawn by device and link together. Matching the device alone would remove
    // the live registration when the old link's end is reported late.
    EXPECT_EQ(now(queue->workerCount()), 1u);
    EXPECT_FALSE(job->has_value());

    // Lost after its second attempt: ended at once, not at its deadline, and its timer goes.
    now(queue->unregisterWorker("mac", "link-2"));
    ASSERT_TRUE(job->has_value());
    EXPECT_FALSE(job->value());
    EXPECT_EQ(clock->sleeperCount(), 0u);
    EXPECT_EQ(now(queue->workerCount()), 0u);

    // A first-attempt job of a worker that goes with nobody to take it waits in the queue for
    // the next worker, under its deadline.
    worker("mac", "link-3", IntelligenceDeviceClass::desktop());
    // This differs from a job submitted when there is no worker, which is refused at once: a job
    // already accepted goes back to the queue when its worker leaves.
    auto waits = submit(meshQueueRequest("waits", std::nullopt, 30));
    now(queue->unregisterWorker("mac", "link-3"));
    EXPECT_FALSE(waits->has_value());
    worker("studio", "link-4", IntelligenceDeviceClass::desktop());
    // The second attempt need not go to the device that had the first.
    EXPECT_EQ(sends->log.back(), std::pair(std::string("studio"), std::string("waits")));
    answer("waits", "studio");
    EXPECT_TRUE(waits->has_value() && waits->value());
}

// Results are matched to jobs by identifier, so two live jobs with the same one could not be told
// apart. The later one ends with nothing, and the first keeps its worker.
TEST_F(MeshIntelligenceQueueTest, AJobWhoseIDIsStillLiveIsRefusedAndTheFirstRunsOn) {
    desktop("mac");
    auto first = submit(meshQueueRequest("same", std::nullopt));
    auto second = submit(meshQueueRequest("same", std::nullopt));
    ASSERT_TRUE(second->has_value());
    EXPECT_FALSE(second->value());
    answer("same", "mac");
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(first->value());
    // Once it ended, the identifier may be used again.
    auto again = submit(meshQueueRequest("same", std::nullopt));
    // Two entries for three submissions: the refused one was not sent.
    EXPECT_EQ(sentIDs(), (std::vector<std::string>{"same", "same"}));
    EXPECT_FALSE(again->has_value());
}

} // namespace
} // namespace morvane
