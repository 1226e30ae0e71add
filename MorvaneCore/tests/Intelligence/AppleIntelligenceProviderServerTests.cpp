// The provider's tasks end to end: the real request road and HTTP client against a loopback
// stand-in for a local model server.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/AppleIntelligenceProvider.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/IntelligenceChoice.h"
#include "MorvaneCore/Intelligence/LocalModelServer.h"
#include "MorvaneCore/Intelligence/LocalModelSettings.h"
#include "MorvaneCore/Intelligence/RoutedModelRequestPath.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/ModelServerStandIn.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::ModelServerReply;
using testing::ModelServerStandIn;

// The provider on the engine's own road to a local server at `baseURL`, with a short time limit
// so that a held reply shows the limit without a long wait.
struct ServedProvider {
    // Declared before the members built on its executor: members are initialised in declaration
    // order and destroyed in reverse, so the queues and the provider are gone before the context
    // they run on.
    asio::io_context io;
    // Shared by the local server and the request path, so a test can change a setting after
    // construction and the same provider sees it.
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    ModelRequestQueues queues = ModelRequestQueues::create(io.get_executor());
    std::shared_ptr<AppleIntelligenceProvider> provider;

    // The default lifetime is read from a default-built options value, so a test that names none
    // gets the server's own setting and not a number copied here.
    explicit ServedProvider(
        const std::string& baseURL,
        std::chrono::milliseconds availabilityLifetime = LocalModelServer::Options{}.availabilityLifetime) {
        settings->set(LocalModelSettings::urlKey, baseURL);
        LocalModelServer::Options serverOptions;
        serverOptions.availabilityDeadline = std::chrono::milliseconds(500);
        serverOptions.availabilityLifetime = availabilityLifetime;
        // The lookup finds nothing, so a variable set on the machine that runs the tests cannot
        // reach the server through this hook.
        serverOptions.environment = [](std::string_view) { return std::optional<std::string>(); };
        auto server = LocalModelServer::create(settings, LocalModelServer::makeHTTPClient(io.get_executor()),
                                               std::move(serverOptions));
        RoutedModelRequestPath::Options roadOptions;
        roadOptions.limitSeconds = 0.5;
        // A fixed answer, so results do not depend on whether the machine running the tests is
        // plugged in.
        roadOptions.onACPower = [] { return true; };
        // The second route has no model, so an answer that is not heuristic can only have come
        // from the server at `baseURL`.
        provider = std::make_shared<AppleIntelligenceProvider>(std::make_shared<RoutedModelRequestPath>(
            io.get_executor(), queues, settings, ModelRoutes{server, unavailableLanguageModel()},
            std::move(roadOptions)));
    }

    // Runs the operation on the calling thread. `run` returns once the context has no work left,
    // so whatever the operation left running there is finished before `get`, which also rethrows
    // its exception. The context stays stopped after `run`; without `restart` the next call's
    // `run` would return at once and its `get` would wait for ever.
    template <class T> T answer(asio::awaitable<T> operation) {
        auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
        io.run();
        io.restart();
        return result.get();
    }

    std::size_t finishedRequests() { return answer(queues.shared->snapshot()).history.size(); }
};

const std::string firstMessage = "fix the login form so it submits";

TEST(AppleIntelligenceProviderServer, PlainTasksTakeTheServersAnswer) {
    ModelServerStandIn server;
    // The scripted replies go out in this order, one to each call below. The first two carry
    // wrapping that the provider has to strip: a label with curly quotes, then a code fence whose
    // content is on its second line.
    server.script(ModelServerReply::content("Title: “Fix Login Form”"));
    server.script(ModelServerReply::content("```\nRan the test suite\n```"));
    server.script(ModelServerReply::content("DONE"));
    ServedProvider served(server.baseURL());

    EXPECT_EQ(served.answer(served.provider->sessionName(firstMessage, std::nullopt)), "Fix Login Form");
    EXPECT_EQ(served.answer(served.provider->summarizeBashCommand("swift test", std::nullopt)),
              "Ran the test suite");
    EXPECT_EQ(served.answer(served.provider->classifyTurn("Should I go on?", std::nullopt)),
              TurnDisposition::completed);

    const auto completions = server.completions();
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_TRUE(completions[0].message("system").value_or("").starts_with("You generate chat titles."));
    EXPECT_TRUE(
        completions[0].message("user").value_or("").ends_with("Request: \"" + firstMessage + "\"\nTitle:"));
    EXPECT_EQ(completions[1].message("user"), "swift test");
    EXPECT_EQ(served.finishedRequests(), 3u);
}

TEST(AppleIntelligenceProviderServer, StructuredTasksReadOnlyRepliesThatMatchTheirSchema) {
    const std::vector<TriageInput> backlog{{TodoID("a"), "add dark mode"},
                                           {TodoID("b"), "fix data loss on save"}};
    ModelServerStandIn server;
    server.script(ModelServerReply::content(
        R"({"items":[{"number":2,"level":"CRITICAL","reason":"data loss"},{"number":1,"level":"LOW","reason":"cosmetic"}]})"));
    server.script(ModelServerReply::content(R"({"items":[{"number":2,"level":"CRITICAL"}]})"));
    // The verdict is in lower case and the rationale is padded with blanks and a newline; both are
    // accepted, giving `consistent` and the trimmed text.
    server.script(
        ModelServerReply::content(R"({"verdict":"consistent","rationale":"  Builds with Xcode \n"})"));
    // One of the verdict words, but bare and not a JSON object, so it counts as no answer and the
    // audit ends as not checked.
    server.script(ModelServerReply::content("CONSISTENT"));
    ServedProvider served(server.baseURL());

    const std::vector<TriageItem> ranked =
        served.answer(served.provider->triageTodos(backlog, "P1", std::nullopt));
    // A verdict's number is a to-do's place in the backlog counted from 1: number 2 is `b`, which
    // leads the result as it leads the reply.
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].id, TodoID("b"));
    EXPECT_EQ(ranked[0].level, TriageLevel::critical);
    EXPECT_EQ(ranked[0].reason, "data loss");
    // A verdict without its reason does not match the schema: the keyword triage answers.
    EXPECT_EQ(served.answer(served.provider->triageTodos(backlog, "P1", std::nullopt)),
              HeuristicTriage::triage(backlog));

    EXPECT_EQ(served.answer(served.provider->auditHostExecReason("xcodebuild", "needs Xcode", std::nullopt)),
              (HostExecReasonAudit{HostExecReasonAudit::Trust::consistent, "Builds with Xcode"}));
    EXPECT_EQ(served.answer(served.provider->auditHostExecReason("xcodebuild", "needs Xcode", std::nullopt)),
              HostExecReasonAudit::notChecked());

    const auto completions = server.completions();
    ASSERT_EQ(completions.size(), 4u);
    // All four requests carry the schema, the two whose replies were turned down included.
    for (const auto& completion : completions) {
        const std::optional<JSONValue> format = completion.responseFormat();
        ASSERT_TRUE(format.has_value());
        const JSONValue* type = (*format)["type"];
        ASSERT_NE(type, nullptr) << completion.body;
        EXPECT_EQ(*type, JSONValue("json_schema")) << completion.body;
    }
}

TEST(AppleIntelligenceProviderServer, FailuresOfTheServerGiveTheHeuristicAnswers) {
    ModelServerStandIn server;
    // Every request asks whether the server answers, so that one going away shows at the next.
    ServedProvider served(server.baseURL(), std::chrono::milliseconds(0));
    const std::string heuristicTitle = HeuristicTitle::fromMessage(firstMessage);

    server.script(ModelServerReply::failure(500));
    EXPECT_EQ(served.answer(served.provider->sessionName(firstMessage, std::nullopt)), heuristicTitle);
    server.script(ModelServerReply::malformed());
    EXPECT_EQ(served.answer(served.provider->sessionKeywords("Login form", "fixed the form", std::nullopt)),
              HeuristicSummary::keywords("Login form", "fixed the form", 12));

    // A reply past the time limit: the caller gets the heuristic at the limit, not the late text.
    const std::uint64_t hold = server.scriptHold();
    // Spawned by hand because `answer` runs the context until no work is left, and the held
    // request may still have some when the limit passes. The loop below stops as soon as the
    // caller's result is there.
    auto late = asio::co_spawn(served.io, served.provider->summarizeBashCommand("make", std::nullopt),
                               asio::use_future);
    while (late.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        served.io.run_one();
    EXPECT_EQ(late.get(), HeuristicSummary::codeSpan("make"));
    // Released only after the caller has its result. Running the context then lets the late reply
    // be dealt with before the next step, and `restart` readies the context for `answer`.
    server.release(hold, ModelServerReply::content("Built the project"));
    served.io.run();
    served.io.restart();

    server.failModels(ModelServerReply::failure(503));
    // A baseline, since the steps above have already put requests into the history.
    const std::size_t finished = served.finishedRequests();
    EXPECT_EQ(served.answer(served.provider->sessionName(firstMessage, std::nullopt)), heuristicTitle);
    EXPECT_EQ(served.finishedRequests(), finished) << "an absent server queues nothing";
}

TEST(AppleIntelligenceProviderServer, NoServerOrChoiceOffGivesHeuristicsWithoutQueueing) {
    std::string goneURL;
    {
        ModelServerStandIn gone;
        goneURL = gone.baseURL();
    }
    ServedProvider down(goneURL);
    EXPECT_EQ(down.answer(down.provider->sessionName(firstMessage, std::nullopt)),
              HeuristicTitle::fromMessage(firstMessage));
    EXPECT_EQ(down.answer(down.provider->auditHostExecReason("xcodebuild", "needs Xcode", std::nullopt)),
              HostExecReasonAudit::notChecked());
    EXPECT_EQ(down.finishedRequests(), 0u);

    ModelServerStandIn server;
    // Would show as the summary if the server were asked after all.
    server.setDefaultReply(ModelServerReply::content("Never Asked"));
    ServedProvider off(server.baseURL());
    // Set after the provider was built, so the choice has to be read when a request is made and
    // not once at construction.
    off.settings->set(IntelligenceChoices::settingsKey, std::string("off"));
    EXPECT_EQ(off.answer(off.provider->summarizeBashCommand("git status", std::nullopt)),
              HeuristicSummary::codeSpan("git status"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(off.finishedRequests(), 0u);
}

} // namespace
} // namespace morvane
