// Jobs other devices delegate to this one, answered on a provider that scripts free text.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/IntelligenceDelegate.h"
#include "MorvaneCore/Intelligence/IntelligenceDelegateExecutor.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// Runs one job to its end on a context of its own and returns its result. The provider is taken by
// reference and has to live until this returns, which a temporary in the call does.
WireIntelligenceResult executed(WireIntelligenceRequest request, const IntelligenceProviding& provider) {
    asio::io_context io;
    auto result = asio::co_spawn(io, IntelligenceDelegateExecutor::execute(std::move(request), provider),
                                 asio::use_future);
    // Has to come before get: the coroutine runs on this thread, so waiting for the future first
    // would block for good. Once run returns, the result is ready, and get rethrows an exception
    // that escaped the job.
    io.run();
    return result.get();
}

// A provider whose generateText gives a scripted answer and records each question. Set answer and
// throws before running a job; the other two overrides return nothing useful.
class FreeTextProvider final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;
    asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                           std::optional<AFMSessionRef>) const override {
        co_return std::string();
    }
    // Overriding one function hides others of the same name in the base, which is why the class
    // starts with a using declaration for it.
    asio::awaitable<std::optional<std::string>> sessionName(std::string,
                                                            std::optional<AFMSessionRef>) const override {
        co_return std::nullopt;
    }
    struct Asked {
        std::string instructions;
        std::string prompt;
        AFMRequestQueue::Priority priority;
    };
    // Left empty, it plays a provider that has no model to answer with.
    std::optional<std::string> answer;
    bool throws = false;
    // Mutable because generateText is const and the jobs see the provider through a const
    // reference.
    mutable std::vector<Asked> asked;

    asio::awaitable<std::optional<std::string>> generateText(std::string instructions, std::string prompt,
                                                             AFMRequestQueue::Priority priority,
                                                             std::optional<AFMSessionRef>) const override {
        // Recorded before the throw, so that a call that fails still counts as a question asked.
        asked.push_back({instructions, prompt, priority});
        // The function is a coroutine, so the exception reaches whoever awaits it and not the code
        // that merely creates it.
        if (throws) throw std::runtime_error("model crashed");
        co_return answer;
    }
};

// The id is fixed, and the results are compared with it, which checks that an answer carries the
// id of its request.
WireIntelligenceRequest executorRequest(std::string kind, std::vector<std::string> inputs,
                                        std::optional<IntelligencePriority> priority,
                                        std::optional<std::string> context = std::nullopt) {
    return {.id = "JOB-1",
            .kind = IntelligenceRequestKind(std::move(kind)),
            .inputs = std::move(inputs),
            .context = std::move(context),
            .deadlineSeconds = 30,
            .priority = std::move(priority)};
}

TEST(IntelligenceDelegateExecutor, RunsEveryKindsJobOnTheProviderAtTheWirePriority) {
    using Priority = AFMRequestQueue::Priority;
    struct Case {
        const char* kind;
        std::vector<std::string> inputs;
        std::optional<std::string> context;
        std::optional<IntelligencePriority> priority;
        // The priority the provider must see. A request without one, or with a word that is not
        // known, such as "soon", runs at background.
        Priority queued;
    };
    const std::vector<Case> cases = {
        {"classifyTurn",
         {"Shall I?"},
         std::nullopt,
         IntelligencePriority::completion(),
         Priority::completion},
        {"sessionName", {"fix it"}, "did things", IntelligencePriority::interactive(), Priority::interactive},
        {"summarizeSession", {"digest"}, std::nullopt, std::nullopt, Priority::background},
        {"summarizeTodos",
         {"a", "b"},
         std::nullopt,
         IntelligencePriority::background(),
         Priority::background},
        {"summarizeTodo", {"a"}, std::nullopt, IntelligencePriority("soon"), Priority::background},
        {"triageTodos", {"a", "b"}, std::nullopt, IntelligencePriority::background(), Priority::background},
        {"summarizeBashCommand",
         {"ls"},
         std::nullopt,
         IntelligencePriority::bashSummary(),
         Priority::bashSummary},
        {"mergeBashSummaries",
         {"x", "y"},
         std::nullopt,
         IntelligencePriority::bashSummary(),
         Priority::bashSummary},
        {"summarizeToolFamily", {"read a"}, "Read", IntelligencePriority::background(), Priority::background},
        {"updateTrunkSummary",
         {"", "Add"},
         std::nullopt,
         IntelligencePriority::background(),
         Priority::background},
        {"auditHostExecReason",
         {"xcodebuild", "Xcode"},
         std::nullopt,
         IntelligencePriority::interactive(),
         Priority::interactive},
    };
    for (const Case& c : cases) {
        FreeTextProvider provider;
        // The blanks around the text are there to show that it is not trimmed on the way back.
        provider.answer = "  The answer\n";
        const WireIntelligenceRequest request = executorRequest(c.kind, c.inputs, c.priority, c.context);
        const WireIntelligenceResult result = executed(request, provider);
        EXPECT_EQ(result, (WireIntelligenceResult{
                              .id = "JOB-1", .outputs = {"  The answer\n"}, .error = std::nullopt}))
            << c.kind << ": the text goes back as the provider gave it";
        // Exactly one question for each job; the assertion also guards the uses of asked[0] below.
        ASSERT_EQ(provider.asked.size(), 1u) << c.kind;
        // Built again from the same request, so instructions and prompt are compared with what
        // IntelligenceDelegate makes of it and its wording is not repeated here. If it made no
        // job, value would throw and fail the test.
        const IntelligenceDelegate::Job job = IntelligenceDelegate::job(request).value();
        EXPECT_EQ(provider.asked[0].instructions, job.instructions) << c.kind;
        EXPECT_EQ(provider.asked[0].prompt, job.prompt) << c.kind;
        EXPECT_EQ(provider.asked[0].priority, c.queued) << c.kind;
    }
}

TEST(IntelligenceDelegateExecutor, AnswersEveryFailureWithItsErrorAndNoOutput) {
    struct Case {
        const char* label;
        WireIntelligenceRequest request;
        std::optional<std::string> answer;
        bool throws;
        const char* error;
        // False where the request is refused before the provider is reached, as for an unknown
        // kind or an oversized job.
        bool asksProvider;
    };
    // No answer, a blank answer and an exception all end in the same message, so "model crashed"
    // does not reach the device that asked. An unknown kind is named in its error, even when it is
    // empty and nothing follows the colon. The oversized job has inputs of 200 and 60 KiB,
    // together 266,240 bytes.
    const std::vector<Case> cases = {
        {"unknown kind", executorRequest("renameProject", {"x"}, std::nullopt), "text", false,
         "unsupported kind: renameProject", false},
        {"empty kind", executorRequest("", {}, std::nullopt), "text", false, "unsupported kind: ", false},
        {"no model", executorRequest("summarizeTodo", {"x"}, std::nullopt), std::nullopt, false,
         "no local model available", true},
        {"blank text", executorRequest("summarizeTodo", {"x"}, std::nullopt), " \n\t", false,
         "no local model available", true},
        {"provider throws", executorRequest("summarizeTodo", {"x"}, std::nullopt), "text", true,
         "no local model available", true},
        {"oversized job",
         executorRequest("summarizeTodos", {std::string(200 * 1024, 'a'), std::string(60 * 1024, 'b')},
                         std::nullopt),
         "text", false, "job too large", false},
    };
    for (const Case& c : cases) {
        FreeTextProvider provider;
        provider.answer = c.answer;
        provider.throws = c.throws;
        const WireIntelligenceResult result = executed(c.request, provider);
        // Comparing the whole result also proves that no output goes along with an error, even
        // where the provider had "text" ready.
        EXPECT_EQ(result,
                  (WireIntelligenceResult{.id = "JOB-1", .outputs = {}, .error = std::string(c.error)}))
            << c.label;
        EXPECT_EQ(provider.asked.size(), c.asksProvider ? 1u : 0u) << c.label;
    }
}

TEST(IntelligenceDelegateExecutor, AStoreWithoutAModelAnswersNoLocalModel) {
    // HeuristicIntelligence is used as it comes, with no scripted text, and the device that asks
    // gets the same error as from a provider with an empty answer.
    const WireIntelligenceResult result =
        executed(executorRequest("classifyTurn", {"Done."}, IntelligencePriority::completion()),
                 HeuristicIntelligence());
    EXPECT_TRUE(result.outputs.empty());
    EXPECT_EQ(result.error, "no local model available");
}

} // namespace
} // namespace morvane
