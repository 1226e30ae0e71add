/*
 * Checks the values a run is started or resumed with, and the behaviour a backend inherits when it
 * overrides only what it must. A stub backend hands out streams of fixed events and routes
 * approval answers through the shared rule and a real coordinator. Coroutines run on a small
 * thread pool while the test thread blocks on their futures, with a time limit so that a lost
 * wake-up fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "BackendTestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/RunSpec.h"
#include "MorvaneCore/Backends/SandboxMode.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// Blocks the calling thread, so it is meant for the test's own thread and not for a coroutine on
// the pool. An exception thrown by the work comes out of get, which the tests on errors rely on.
template <class T> T awaitOnPool(asio::thread_pool& pool, asio::awaitable<T> work) {
    auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("bounded wait exceeded");
    return future.get();
}

// Matching is exact and case-sensitive: "full-access" is refused even though the enumerator is
// called fullAccess, because its raw value is "danger-full-access".
TEST(RunSpecSandboxModeTest, ReadsOnlyTheExactFlagValues) {
    struct Row {
        const char* raw;
        std::optional<SandboxMode> mode;
    };
    for (const Row& row : {
             Row{"read-only", SandboxMode::readOnly},
             Row{"workspace-write", SandboxMode::workspaceWrite},
             Row{"danger-full-access", SandboxMode::fullAccess},
             Row{"full-access", std::nullopt},
             Row{"Read-Only", std::nullopt},
             Row{"", std::nullopt},
         }) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(sandboxModeFromRaw(row.raw), row.mode);
        // Rows with a mode are also checked backwards, so parsing and writing can't drift apart.
        if (row.mode) {
            EXPECT_EQ(rawValue(*row.mode), row.raw);
        }
    }
}

TEST(RunSpecSandboxModeTest, CodesAsItsSingleString) {
    EXPECT_EQ(toJSONText(SandboxMode::fullAccess), "\"danger-full-access\"");
    EXPECT_EQ(fromJSONText<SandboxMode>("\"workspace-write\""), SandboxMode::workspaceWrite);
    // Decoding an unknown string throws, whereas sandboxModeFromRaw reports it as an empty
    // optional.
    EXPECT_ANY_THROW(fromJSONText<SandboxMode>("\"full-access\""));
}

// Only the prompt varies between the tests; the other fields are fixed fillers.
ResumeSpec resumeSpec(std::optional<AgentInput> prompt) {
    return ResumeSpec{
        .sessionID = SessionID("S-1"),
        .backendSessionID = "vendor-1",
        .worktree = "/tmp/w",
        .prompt = std::move(prompt),
        .model = std::nullopt,
        .effort = std::nullopt,
        .autoApprove = false,
        .fork = false,
        .container = std::nullopt,
        .tools = testing::noTools(),
        .appendSystemPrompt = std::nullopt,
    };
}

// A resume without a new turn must give an input with an empty parts list, and one with a turn
// must pass it on unchanged.
TEST(ResumeSpecTest, ResumesWithTheNewTurnOrAnInputWithNoParts) {
    EXPECT_EQ(resumeSpec(std::nullopt).promptOrEmpty(), AgentInput{});
    EXPECT_TRUE(resumeSpec(std::nullopt).promptOrEmpty().parts.empty());
    EXPECT_EQ(resumeSpec(AgentInput::ofText("go on")).promptOrEmpty(), AgentInput::ofText("go on"));
}

// A stream of fixed events, then the end.
class FixedStream final : public AgentEventStream {
public:
    explicit FixedStream(std::vector<AgentEvent> events) : events_(std::move(events)) {}
    asio::awaitable<std::optional<AgentEvent>> next() override {
        // The index stays at the end once it gets there, so further calls keep returning no event.
        if (index_ == events_.size()) co_return std::nullopt;
        co_return events_[index_++];
    }

private:
    std::vector<AgentEvent> events_;
    std::size_t index_ = 0;
};

// Overrides only what every backend must provide, so the optional operations keep their
// defaults; `respond` goes through the shared answer rule.
class StubBackend final : public AgentBackend {
public:
    explicit StubBackend(asio::any_io_executor executor) : coordinator(executor) {}

    BackendID id() const override { return BackendID::codexExec; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }
    // The stream gets its own copy of events, so a test must fill the list before it calls start
    // or resume; later changes don't reach a stream already handed out.
    std::unique_ptr<AgentEventStream> start(RunSpec) override {
        return std::make_unique<FixedStream>(events);
    }
    std::unique_ptr<AgentEventStream> resume(ResumeSpec) override {
        return std::make_unique<FixedStream>(events);
    }
    asio::awaitable<void> send(AgentInput) override {
        throw BackendError::notRunning();
        // Never reached, but it makes this a coroutine, so the error surfaces when the call is
        // awaited and not when it is made.
        co_return;
    }
    asio::awaitable<void> respond(ApprovalID approval, Decision decision, std::string decidedBy) override {
        co_await resolveApproval(coordinator, std::move(approval), std::move(decision), std::move(decidedBy));
    }
    asio::awaitable<void> interrupt() override {
        ++calls;
        co_return;
    }
    asio::awaitable<void> shutdown() override {
        ++calls;
        co_return;
    }

    ApprovalCoordinator coordinator;
    std::vector<AgentEvent> events;
    // Counts interrupt and shutdown together, which lets a test show that neither was used behind
    // its back.
    int calls = 0;

private:
    BackendCapabilities capabilities_{false, {}, false, false, false, false, false, {}, false};
};

class AgentBackendTest : public ::testing::Test {
protected:
    // Declared before the backend because the backend is built from its executor; destruction runs
    // the other way round, backend first.
    asio::thread_pool pool{2};
    StubBackend backend{pool.get_executor()};
};

// The stub overrides neither operation, so these calls run the base class defaults. They must not
// fall back on interrupt or shutdown, nor leave an approval outstanding.
TEST_F(AgentBackendTest, DefaultSkipAndStallDecisionReturnAtOnceAndChangeNothing) {
    AgentBackend& base = backend;
    awaitOnPool(pool, base.skipToolCall(
                          ToolCall{"T-1", "Bash", JSONValue::object({{"command", JSONValue("sleep 999")}})}));
    awaitOnPool(pool, base.resolveProcessStall("stall-1", true));
    EXPECT_EQ(backend.calls, 0);
    EXPECT_TRUE(awaitOnPool(pool, backend.coordinator.outstandingRequests()).empty());
}

TEST_F(AgentBackendTest, ResumeHandsOutTheStreamThatEndsAfterItsEvents) {
    const AgentEvent event{SessionID("S-1"), 7,
                           Date::now(),      BackendID::codexExec,
                           std::nullopt,     AgentEvent::Kind(kind::AssistantText{TextChunk{"m-1", "hi"}})};
    backend.events = {event};
    AgentBackend& base = backend;
    auto stream = base.resume(resumeSpec(std::nullopt));
    const auto first = awaitOnPool(pool, stream->next());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->seq, 7u);
    // The second read has to report the end, not repeat the event or wait for another.
    EXPECT_FALSE(awaitOnPool(pool, stream->next()).has_value());
}

// A-404 was never requested, so there is nothing to resolve and the answer is refused with an
// error that names the id.
TEST_F(AgentBackendTest, RespondToAnUnknownApprovalIsAProtocolViolation) {
    try {
        awaitOnPool(pool, backend.respond(ApprovalID("A-404"), Decision::allow(), "Ann"));
        FAIL() << "expected a BackendError";
    } catch (const BackendError& error) {
        EXPECT_EQ(error, BackendError::protocolViolation("No outstanding approval A-404"));
    }
}

TEST_F(AgentBackendTest, RespondResolvesOnceAndAnAnswerGivenBeforeIsNoError) {
    ApprovalRequest request;
    request.id = ApprovalID("A-1");
    request.sessionID = SessionID("S-1");
    request.toolName = "Write";
    // The wait starts on a pool thread, at a moment the test doesn't control.
    auto waiter = asio::co_spawn(pool, backend.coordinator.waitForDecision(request), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the request is registered. Answering sooner could find no outstanding approval
    // and fail as in the test above.
    while (awaitOnPool(pool, backend.coordinator.outstandingRequests()).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    awaitOnPool(pool, backend.respond(request.id, Decision::deny("no"), "Ann"));
    // Waiting with a limit first keeps get from blocking forever if the answer never reaches the
    // waiter.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto resolved = waiter.get();
    EXPECT_EQ(resolved.decidedBy, "Ann");
    EXPECT_TRUE(resolved.decision.is<Decision::Deny>());

    // The waiter already has Ann's denial. A late second answer to a known approval passes
    // quietly, unlike an answer to an id that was never outstanding.
    EXPECT_NO_THROW(awaitOnPool(pool, backend.respond(request.id, Decision::allow(), "Bob")));
}

} // namespace
} // namespace morvane
