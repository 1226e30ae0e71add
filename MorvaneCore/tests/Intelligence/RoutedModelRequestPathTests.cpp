#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/IntelligenceChoice.h"
#include "MorvaneCore/Intelligence/LocalModelServer.h"
#include "MorvaneCore/Intelligence/LocalModelSettings.h"
#include "MorvaneCore/Intelligence/RoutedModelRequestPath.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/ManualClock.h"
#include "Support/ModelServerStandIn.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using RoadPriority = AFMRequestQueue::Priority;
using testing::ModelServerReply;
using testing::ModelServerStandIn;

// The smallest ranking the tests accept as valid; it decodes to one item {1, "HIGH", "Blocks
// users"}. The failure cases leave out its reason to get a reply outside the schema.
const char* const validRanking = R"({"items":[{"number":1,"level":"HIGH","reason":"Blocks users"}]})";

class RoutedModelRequestPathTest : public ::testing::Test {
protected:
    // Declared first because the members below take its executor, and so destroyed last, after
    // them.
    asio::io_context io;
    ModelServerStandIn standIn;
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    ModelRequestQueues queues = ModelRequestQueues::create(io.get_executor());
    // Read through the onACPower callback when a route is chosen, so a test changes the power
    // source by assigning it between requests.
    bool onAC = true;
    // What the server's availability answers are kept on; the time limit runs on the steady clock.
    std::shared_ptr<testing::ManualClock> serverClock =
        std::make_shared<testing::ManualClock>(io.get_executor());
    std::shared_ptr<LanguageModel> local;
    std::shared_ptr<RoutedModelRequestPath> path;

    void SetUp() override {
        // The URL is read from these settings again later: tests that replace it after SetUp see
        // the next request go to the new address.
        settings->set(LocalModelSettings::urlKey, standIn.baseURL());
        LocalModelServer::Options serverOptions;
        // Answers that no variable is set, so the environment of the machine running the tests
        // cannot influence the server's configuration.
        serverOptions.environment = [](std::string_view) { return std::nullopt; };
        serverOptions.clock = serverClock;
        local = LocalModelServer::create(settings, LocalModelServer::makeHTTPClient(io.get_executor()),
                                         serverOptions);
        RoutedModelRequestPath::Options options;
        // Short enough to keep the time limit test quick, and well below the 2000 ms delay of its
        // late reply.
        options.limitSeconds = 0.4;
        options.onACPower = [this] { return onAC; };
        // The remote slot gets a model that is never available, so in tests that keep this path an
        // answer can come from the local server alone.
        path = std::make_shared<RoutedModelRequestPath>(
            io.get_executor(), queues, settings, ModelRoutes{local, unavailableLanguageModel()}, options);
    }

    // Runs handlers until the condition holds or ten real seconds have passed. It gives up
    // silently, so callers check the condition again or look at the result. The condition is
    // evaluated between handlers, not inside one, which lets it pump io itself.
    void pumpUntil(const std::function<bool()>& done) {
        // An io_context that ran out of work stays stopped and would run nothing more until
        // restarted.
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(10));
    }
    // A zero wait only polls the state, so asking never blocks the thread that has to run the
    // handlers.
    template <class T> static bool ready(const std::future<T>& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Starts the coroutine on io and pumps until its future is ready. Calling get() straight away
    // would wait for work that no thread is running. An exception thrown by the coroutine comes
    // out of get() and fails the test.
    template <class T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        pumpUntil([&] { return ready(future); });
        return future.get();
    }
    // The absent second argument is the key under which a newer request replaces a waiting one, so
    // requests made here never supersede one another.
    std::optional<std::string> generate(std::string prompt = "The prompt") {
        return run(path->generate(RoadPriority::interactive, std::nullopt, "Chat name", "The instructions",
                                  std::move(prompt), AFMSessionRef{SessionID(), "A chat"}));
    }
    AFMRequestQueue::Snapshot snapshot(const std::shared_ptr<AFMRequestQueue>& queue) {
        return run(queue->snapshot());
    }
};

TEST_F(RoutedModelRequestPathTest, AnswersUnwrappedAndRecordsTheTrimmedResult) {
    // The blanks inside the fence show that the text is trimmed after unwrapping; the same trimmed
    // string has to reach both the caller and the history.
    standIn.script(ModelServerReply::content("```\n  Fix the login form  \n```"));
    EXPECT_EQ(generate("Name this chat"), "Fix the login form");

    const auto sent = standIn.completions().at(0);
    EXPECT_EQ(sent.message("system"), "The instructions");
    EXPECT_EQ(sent.message("user"), "Name this chat");
    const auto shared = snapshot(queues.shared);
    ASSERT_EQ(shared.history.size(), 1u);
    EXPECT_EQ(shared.history[0].label, "Chat name");
    EXPECT_EQ(shared.history[0].detail, "Name this chat");
    EXPECT_EQ(shared.history[0].result, "Fix the login form");
    ASSERT_TRUE(shared.history[0].session);
    EXPECT_EQ(shared.history[0].session->title, "A chat");
    EXPECT_TRUE(snapshot(queues.sharedCloud).history.empty());

    // Sent as structured JSON, whereas the verdict below arrives as text content holding JSON;
    // both forms have to decode.
    standIn.script(ModelServerReply::json(JSONValue::parse(validRanking)));
    EXPECT_EQ(run(path->rankTriage(RoadPriority::background, "backlog-triage:g", "Backlog triage", "Rank",
                                   "1. a", std::nullopt)),
              (TriageRanking{{{1, "HIGH", "Blocks users"}}}));
    standIn.script(ModelServerReply::content(R"({"verdict":"CONSISTENT","rationale":"It builds."})"));
    EXPECT_EQ(run(path->checkReason("Check", "cmd", std::nullopt)),
              (ReasonCheckVerdict{"CONSISTENT", "It builds."}));
    // Three entries: the chat name, the ranking and the reason check. The last one is at index 0,
    // and since checkReason takes neither label nor priority, the values seen here are supplied by
    // the path.
    const auto afterStructured = snapshot(queues.shared);
    ASSERT_EQ(afterStructured.history.size(), 3u);
    EXPECT_EQ(afterStructured.history[0].label, "Host reason check");
    EXPECT_EQ(afterStructured.history[0].priority, RoadPriority::interactive);
    // Structured answers record no result text.
    EXPECT_EQ(afterStructured.history[0].result, std::nullopt);
    EXPECT_EQ(afterStructured.history[1].result, std::nullopt);
}

TEST_F(RoutedModelRequestPathTest, EveryFailureOnTheRoadIsNoAnswer) {
    struct Case {
        const char* name;
        ModelServerReply reply;
    };
    // The first three fail at the transport or in the response body. The last three are
    // well-formed completions that unwrap to nothing, for example both lines of the scaffolding
    // case are dropped, and they must be reported as absent, not as an empty string.
    const Case plain[] = {
        {"a server error", ModelServerReply::failure(500)},
        {"a body that is not JSON", ModelServerReply::malformed()},
        {"a closed connection", ModelServerReply::closeConnection()},
        {"only whitespace", ModelServerReply::content(" \n\t ")},
        {"JSON without prose", ModelServerReply::content(R"({"count": 3, "ok": true})")},
        {"only scaffolding", ModelServerReply::content("Here is the title:\n[Thinking]")},
    };
    for (const auto& c : plain) {
        standIn.script(c.reply);
        EXPECT_EQ(generate(), std::nullopt) << c.name;
    }
    // The first reply is valid JSON and lacks just the reason field, which separates a schema
    // mismatch from a parse failure.
    const Case structured[] = {
        {"a reply outside the schema",
         ModelServerReply::content(R"({"items":[{"number":1,"level":"HIGH"}]})")},
        {"content that is not JSON", ModelServerReply::content("1. HIGH")},
        {"a server error", ModelServerReply::failure(500)},
    };
    for (const auto& c : structured) {
        standIn.script(c.reply);
        EXPECT_EQ(run(path->rankTriage(RoadPriority::background, std::nullopt, "Backlog triage", "I", "P",
                                       std::nullopt)),
                  std::nullopt)
            << c.name;
    }
    // Each was admitted and finished without a result.
    const auto shared = snapshot(queues.shared);
    // Six plain and three structured cases make nine entries. The total also shows that a failure
    // does not keep the following request from being admitted.
    ASSERT_EQ(shared.history.size(), std::size(plain) + std::size(structured));
    for (const auto& entry : shared.history)
        EXPECT_EQ(entry.result, std::nullopt);
}

TEST_F(RoutedModelRequestPathTest, TimeLimitEndsTheWaitAndTheNextRequestRunsAtOnce) {
    // Replies are consumed in the order they are scripted: the first request gets the one held
    // back for 2 s against a limit of 0.4 s, the second gets the prompt one.
    standIn.script(ModelServerReply::content("Too late").after(std::chrono::milliseconds(2000)));
    standIn.script(ModelServerReply::content("In time"));
    // Without the limit the late reply would be the answer.
    EXPECT_EQ(generate(), std::nullopt);
    EXPECT_EQ(generate(), "In time");
    const auto shared = snapshot(queues.shared);
    ASSERT_EQ(shared.history.size(), 2u);
    // The timed-out request is the older entry, at index 1. It is closed without a result, and the
    // late text is never filled in.
    EXPECT_EQ(shared.history[1].result, std::nullopt);
    EXPECT_EQ(shared.history[0].result, "In time");
}

TEST_F(RoutedModelRequestPathTest, RouteIsChosenPerRequestAndANamedRouteNeverFallsBack) {
    struct Case {
        const char* name;
        const char* choice;
        bool onAC;
        bool answered;
    };
    // With the local server up throughout, the second case proves that naming the remote route
    // does not quietly end up on the local one. Energy aware on battery does move on to the local
    // model, because there the route is a preference and not a named choice.
    const Case cases[] = {
        {"off", "off", true, false},
        {"the remote service Linux lacks", "privateCloudCompute", true, false},
        {"energy aware on battery, where the remote route does not answer", "energyAware", false, true},
        {"energy aware on external power", "energyAware", true, true},
        {"on device", "onDevice", false, true},
    };
    for (const auto& c : cases) {
        settings->set(IntelligenceChoices::settingsKey, std::string(c.choice));
        onAC = c.onAC;
        const std::size_t before = standIn.requests().size();
        const std::size_t historyBefore = snapshot(queues.shared).history.size();
        // A reply is scripted only where it will be consumed; one left over would be handed to a
        // later case.
        if (c.answered) standIn.script(ModelServerReply::content("Answer"));
        EXPECT_EQ(generate(), c.answered ? std::optional<std::string>("Answer") : std::nullopt) << c.name;
        // Nothing asked of the local server, nothing queued anywhere, for a route that yields none.
        if (!c.answered) {
            EXPECT_EQ(standIn.requests().size(), before) << c.name;
            EXPECT_EQ(snapshot(queues.shared).history.size(), historyBefore) << c.name;
        }
        EXPECT_TRUE(snapshot(queues.sharedCloud).history.empty()) << c.name;
    }
}

// A remote model that answers whenever the test lets it.
class RoutedCloudStandIn final : public LanguageModel {
public:
    // Governs availability alone: respond does not look at it, so a change of route in the test
    // comes from the path asking isAvailable first.
    bool answers = true;
    asio::awaitable<bool> isAvailable() override { co_return answers; }
    asio::awaitable<std::string> respond(std::string, std::string) override { co_return "From the cloud"; }
    // Structured answers are not what this stand-in is for: null matches no schema.
    asio::awaitable<JSONValue> respond(std::string, std::string, const GenerationSchema&) override {
        co_return JSONValue();
    }
};

// On battery the remote route is taken while it answers; external power, or a remote model
// that stops answering, puts the next request back on the local one.
TEST_F(RoutedModelRequestPathTest, EnergyAwareTakesTheRemoteRouteOnBatteryOnlyWhileItAnswers) {
    auto cloud = std::make_shared<RoutedCloudStandIn>();
    RoutedModelRequestPath::Options options;
    options.onACPower = [this] { return onAC; };
    // Replaces the fixture's path but keeps its queues, settings and local model, so the snapshots
    // still describe this path. The short limit is not carried over; the default applies.
    path = std::make_shared<RoutedModelRequestPath>(io.get_executor(), queues, settings,
                                                    ModelRoutes{local, cloud}, options);
    settings->set(IntelligenceChoices::settingsKey, std::string("energyAware"));
    // Serves whenever nothing is scripted, so the number of local requests need not be known
    // beforehand.
    standIn.setDefaultReply(ModelServerReply::content("From this computer"));
    struct Step {
        const char* name;
        bool onAC;
        bool cloudAnswers;
        const char* answer;
    };
    // The third step returns to the remote route after a local one, so the choice does not stick.
    // The fourth changes just the remote model's availability, with the power source as before.
    const Step steps[] = {
        {"on battery", false, true, "From the cloud"},
        {"plugged in", true, true, "From this computer"},
        {"on battery again", false, true, "From the cloud"},
        {"on battery, the remote model gone", false, false, "From this computer"},
    };
    std::size_t cloudRuns = 0, localRuns = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        onAC = step.onAC;
        cloud->answers = step.cloudAnswers;
        EXPECT_EQ(generate(), std::optional<std::string>(step.answer));
        (std::string_view(step.answer) == "From the cloud" ? cloudRuns : localRuns) += 1;
        EXPECT_EQ(snapshot(queues.sharedCloud).history.size(), cloudRuns);
        EXPECT_EQ(snapshot(queues.shared).history.size(), localRuns);
        EXPECT_EQ(standIn.completions().size(), localRuns);
    }
}

TEST_F(RoutedModelRequestPathTest, ServerDownQueuesNothingAndGoesNowhereElse) {
    std::string downURL;
    {
        // Exists just long enough to yield a well-formed local URL; leaving the scope destroys the
        // server behind it.
        ModelServerStandIn gone;
        downURL = gone.baseURL();
    }
    settings->set(LocalModelSettings::urlKey, downURL);
    EXPECT_EQ(generate(), std::nullopt);
    EXPECT_EQ(run(path->checkReason("I", "P", std::nullopt)), std::nullopt);
    // The entry count separates this from the failures above, which were admitted first: here the
    // request ends before it reaches a queue.
    EXPECT_TRUE(snapshot(queues.shared).history.empty());
    EXPECT_TRUE(snapshot(queues.sharedCloud).history.empty());
}

TEST_F(RoutedModelRequestPathTest, ServerIsAskedWhetherItAnswersOncePerLifetimeAndAfterAFailure) {
    // Taken from the default options, which the fixture leaves untouched for this field, so the
    // test follows if the default changes. Converted to nanoseconds, the unit the manual clock is
    // advanced by.
    const auto lifetime = static_cast<std::uint64_t>(
        std::chrono::nanoseconds(LocalModelServer::Options{}.availabilityLifetime).count());
    standIn.setDefaultReply(ModelServerReply::content("Answer"));
    EXPECT_EQ(generate(), "Answer");
    // One nanosecond short of the lifetime the remembered answer still holds; the single step
    // further below reaches it exactly and makes it expire.
    serverClock->advance(lifetime - 1);
    EXPECT_EQ(generate(), "Answer");
    // No model is named: the one the check listed first is asked for without another list.
    EXPECT_EQ(standIn.modelsRequestCount(), 1u);
    EXPECT_EQ(standIn.completions().back().model(), standIn.completions().front().model());

    serverClock->advance(1);
    EXPECT_EQ(generate(), "Answer");
    EXPECT_EQ(standIn.modelsRequestCount(), 2u) << "an answer past its lifetime is asked again";

    // The completion fails while the server is still remembered as available. That failure
    // discards the memory, so the next request asks again although the clock has not moved.
    standIn.script(ModelServerReply::failure(500));
    EXPECT_EQ(generate(), std::nullopt);
    EXPECT_EQ(generate(), "Answer");
    EXPECT_EQ(standIn.modelsRequestCount(), 3u) << "a failed request makes the next one ask again";

    // An absent server is remembered as absent: nothing is queued for it meanwhile.
    serverClock->advance(lifetime);
    standIn.failModels(ModelServerReply::failure(503));
    const std::size_t historyBefore = snapshot(queues.shared).history.size();
    EXPECT_EQ(generate(), std::nullopt);
    // The server is healthy again from here, yet the request still gives nothing: a negative
    // answer is kept for a lifetime as well, and the count stays at 4.
    standIn.restoreModels();
    EXPECT_EQ(generate(), std::nullopt);
    EXPECT_EQ(standIn.modelsRequestCount(), 4u);
    EXPECT_EQ(snapshot(queues.shared).history.size(), historyBefore);

    // Another URL is another server, whatever was found for the last one.
    serverClock->advance(lifetime);
    EXPECT_EQ(generate(), "Answer");
    std::string downURL;
    {
        ModelServerStandIn gone;
        downURL = gone.baseURL();
    }
    // No time passes after the last good answer, so a memory not tied to the URL would still
    // report the server as present. The history grows by one, for the answer just before the
    // switch.
    settings->set(LocalModelSettings::urlKey, downURL);
    EXPECT_EQ(generate(), std::nullopt);
    EXPECT_EQ(snapshot(queues.shared).history.size(), historyBefore + 1);
}

TEST_F(RoutedModelRequestPathTest, NewerTriageSupersedesTheWaitingOneWhileTheModelIsBusy) {
    // Makes the server keep this reply until release is called, so the model stays occupied for as
    // long as the test needs.
    const std::uint64_t busy = standIn.scriptHold();
    auto first = asio::co_spawn(
        io, path->generate(RoadPriority::interactive, std::nullopt, "Chat name", "I", "busy", std::nullopt),
        asio::use_future);
    pumpUntil([&] { return standIn.waitingAt(busy); });
    ASSERT_TRUE(standIn.waitingAt(busy));

    auto older = asio::co_spawn(io,
                                path->rankTriage(RoadPriority::background, "backlog-triage:g",
                                                 "Backlog triage", "Rank", "older", std::nullopt),
                                asio::use_future);
    // Waits until the older ranking is really in the queue; otherwise the newer one could arrive
    // with nothing to replace. The condition takes a snapshot, which pumps io in its turn.
    pumpUntil([&] { return snapshot(queues.shared).waiting.size() == 1; });
    auto newer = asio::co_spawn(io,
                                path->rankTriage(RoadPriority::background, "backlog-triage:g",
                                                 "Backlog triage", "Rank", "newer", std::nullopt),
                                asio::use_future);
    // The busy reply is still held here, so the older request ends because it was replaced, not
    // because its turn came.
    pumpUntil([&] { return ready(older); });
    ASSERT_TRUE(ready(older));
    EXPECT_EQ(older.get(), std::nullopt);

    // Scripted before the release, since finishing the busy request lets the newer ranking go out
    // at once.
    standIn.script(ModelServerReply::json(JSONValue::parse(validRanking)));
    standIn.release(busy, ModelServerReply::content("Busy answer"));
    pumpUntil([&] { return ready(first) && ready(newer); });
    EXPECT_EQ(first.get(), "Busy answer");
    EXPECT_EQ(newer.get(), (TriageRanking{{{1, "HIGH", "Blocks users"}}}));

    const auto completions = standIn.completions();
    // Two completions, the busy one and the newer ranking: the older prompt never reached the
    // server. The prefix check allows for text that follows the prompt in the message sent.
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_TRUE(completions[1].message("user")->starts_with("newer"));
    // The superseded request leaves no history entry.
    const auto shared = snapshot(queues.shared);
    ASSERT_EQ(shared.history.size(), 2u);
    EXPECT_EQ(shared.history[0].detail, "newer");
}

} // namespace
} // namespace morvane
