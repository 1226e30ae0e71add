/*
 * Checks the backend that hands requests to workers through a mesh queue. For each request it
 * first asks the queue whether a worker may take that priority, submits only if so, and otherwise
 * returns an empty optional so the caller can fall back. A recording queue replaces both calls,
 * notes their arguments and answers from fields that the tests change between calls. The last test
 * goes through a whole provider to show the fallback title and the worker's title.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/DelegatedIntelligenceProvider.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/MeshIntelligenceBackend.h"
#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// One loop for every case: the queue keeps the strand of the loop it was first used on, so that
// loop outlives every queue.
template <class T> T meshAnswer(asio::awaitable<T> operation) {
    static asio::io_context io;
    // run() leaves the loop stopped once it is out of work. Without restart() the next call would
    // return at once without running the coroutine, and get() would wait for a result that no one
    // produces.
    io.restart();
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// A mesh queue with one worker that takes work of the priorities it is told, answering each job
// it is given with `answer`.
class RecordingMeshQueue final : public MeshIntelligenceQueue {
public:
    RecordingMeshQueue() : MeshIntelligenceQueue(1, 2, 60.0) {}
    // The two flags work together. With anyWorker false there is no worker, whatever desktopWorker
    // says. With anyWorker alone, the worker takes priorities that allow mobile execution, and
    // with both set it takes every priority.
    bool desktopWorker = false;
    bool anyWorker = false;
    std::optional<std::string> answer;
    std::vector<std::optional<IntelligencePriority>> asked;
    std::vector<std::pair<WireIntelligenceRequest, double>> submitted;

    asio::awaitable<bool> hasEligibleWorker(std::optional<IntelligencePriority> priority) override {
        // Noted before the answer is worked out, so questions answered with no are counted too. An
        // unset priority is recorded as unset but judged as background.
        asked.push_back(priority);
        if (!anyWorker) co_return false;
        co_return desktopWorker ||
            priority.value_or(IntelligencePriority::background()).allowsMobileExecution();
    }
    asio::awaitable<std::optional<WireIntelligenceResult>> submit(WireIntelligenceRequest request,
                                                                  double deadline) override {
        // The request is copied into the record because its id is still needed for the result. It
        // is recorded even when no answer follows, so a job the queue gives up still counts as
        // submitted.
        submitted.emplace_back(request, deadline);
        if (!answer) co_return std::nullopt;
        co_return WireIntelligenceResult{.id = request.id, .outputs = {*answer}, .error = std::nullopt};
    }
};

WireIntelligenceRequest meshRequest(std::optional<IntelligencePriority> priority,
                                    std::optional<double> deadline) {
    return {.id = "M-1",
            .kind = IntelligenceRequestKind::summarizeTodo(),
            .inputs = {"x"},
            .context = std::nullopt,
            .deadlineSeconds = deadline,
            .priority = std::move(priority)};
}

TEST(MeshIntelligenceBackend, WithoutAnEligibleWorkerNothingIsQueued) {
    auto queue = std::make_shared<RecordingMeshQueue>();
    MeshIntelligenceBackend backend(queue);
    // An unset priority is among the three, so the backend has to ask about eligibility in that
    // case as well: three requests, three questions, nothing submitted.
    for (const auto& priority :
         {std::optional<IntelligencePriority>(), std::optional(IntelligencePriority::interactive()),
          std::optional(IntelligencePriority::background())})
        EXPECT_EQ(meshAnswer(backend.run(meshRequest(priority, 5))), std::nullopt);
    EXPECT_EQ(queue->asked.size(), 3u);
    EXPECT_TRUE(queue->submitted.empty());

    // A phone may take background work but not an interactive job.
    queue->anyWorker = true;
    queue->answer = "Fix it";
    // desktopWorker is still false, so the interactive request is turned down at the eligibility
    // question and the answer set above is not reached. The background request after it is the one
    // that gets submitted.
    EXPECT_EQ(meshAnswer(backend.run(meshRequest(IntelligencePriority::interactive(), 5))), std::nullopt);
    EXPECT_TRUE(queue->submitted.empty());
    EXPECT_TRUE(meshAnswer(backend.run(meshRequest(IntelligencePriority::background(), 5))));
    EXPECT_EQ(queue->submitted.size(), 1u);

    // The queue the application holds until the mesh lands has no worker at all.
    MeshIntelligenceBackend unwired(std::make_shared<MeshIntelligenceQueue>(1, 2, 60.0));
    EXPECT_EQ(meshAnswer(unwired.run(meshRequest(std::nullopt, std::nullopt))), std::nullopt);
}

TEST(MeshIntelligenceBackend, SubmitsWithTheRequestsDeadlineOrSixtySeconds) {
    auto queue = std::make_shared<RecordingMeshQueue>();
    queue->anyWorker = queue->desktopWorker = true;
    queue->answer = "Fix the login form";
    MeshIntelligenceBackend backend(queue);
    const auto result = meshAnswer(backend.run(meshRequest(IntelligencePriority::interactive(), 20)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outputs, std::vector<std::string>{"Fix the login form"});
    // Neither priority nor deadline is set. The request still goes out, and the second recorded
    // deadline must be the default of 60 instead of the 20 passed through before.
    meshAnswer(backend.run(meshRequest(std::nullopt, std::nullopt)));
    ASSERT_EQ(queue->submitted.size(), 2u);
    EXPECT_EQ(queue->submitted[0].second, 20);
    EXPECT_EQ(queue->submitted[1].second, 60);

    queue->answer.reset(); // the queue gave the job up
    // The recording queue answers at once, so the one-second deadline is not waited out. A job
    // without a result looks the same to the caller as having no worker.
    EXPECT_EQ(meshAnswer(backend.run(meshRequest(std::nullopt, 1))), std::nullopt);
}

TEST(MeshIntelligenceBackend, TheMeshProviderTitlesThroughAWorkerAndFallsBackWithoutOne) {
    auto queue = std::make_shared<RecordingMeshQueue>();
    const auto provider = DelegatedIntelligenceProvider::mesh(queue);
    // No worker exists yet, so the title is the heuristic one made from the message. The single
    // submission counted at the end shows that this first call did not reach submit().
    EXPECT_EQ(meshAnswer(provider->sessionName("fix the login form", std::nullopt)),
              HeuristicTitle::fromMessage("fix the login form"));
    queue->anyWorker = queue->desktopWorker = true;
    queue->answer = "Login Form Fix";
    EXPECT_EQ(meshAnswer(provider->sessionName("fix the login form", std::nullopt)), "Login Form Fix");
    ASSERT_EQ(queue->submitted.size(), 1u);
    EXPECT_EQ(queue->submitted[0].second, 20) << "an interactive job waits 20 seconds";
}

} // namespace
} // namespace morvane
