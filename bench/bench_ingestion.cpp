// Two costs of the event fold and the open chat's display against what they grow with.
// - Folding a 100-event batch of a streaming turn into a store that holds 1,000 chats against
//   folding the same batch into a store that holds that one chat alone (goal at most 2): the
//   fold's cost must not grow with the other chats.
// - Refreshing the open chat after one more event when it shows 100,000 events against when it
//   shows 1,000 (goal at most 1.25): the refresh takes only what is new.
// Both timings of each pair come from one run, interleaved, and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../MorvaneCore/tests/AppStore/AppStoreIngestionTestAccess.h"
#include "../MorvaneCore/tests/AppStore/AppStoreOpenDisplayTestAccess.h"
#include "../MorvaneCore/tests/AppStore/AppStoreTestSupport.h"
#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchStoreSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using morvane::testing::IdleBackend;
using morvane::testing::ScriptedBackend;

Session chat(int n) {
    Session s;
    s.id = SessionID("chat-" + std::to_string(n));
    s.projectID = ProjectID("project-1");
    s.title = "Refactor the parser, part " + std::to_string(n);
    s.status = SessionStatus::running;
    s.createdAt = s.updatedAt = Date::fromUnixSeconds(1700000000 + n);
    return s;
}

AgentEvent eventOf(const SessionID& id, std::uint64_t seq, AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = id;
    e.seq = seq;
    e.at = Date::fromUnixSeconds(1700000000);
    e.kind = std::move(kind);
    return e;
}

// What a busy turn sends in 100 events: streamed text, tool calls with their input and
// results, usage; no turn or run end, whose diff statistics would read a worktree.
std::vector<AgentEvent> streamingBatch(const SessionID& id) {
    std::vector<AgentEvent> events;
    for (std::uint64_t i = 0; events.size() < 100; ++i) {
        const std::string call = "call-" + std::to_string(i);
        const std::uint64_t seq = events.size() + 1;
        events.push_back(
            eventOf(id, seq, kind::AssistantText{{"m-" + std::to_string(i), "Reading the parser", true}}));
        events.push_back(eventOf(
            id, seq + 1,
            kind::ToolCallStarted{ToolCall{call, "Read", JSONValue::object({{"file_path", "src/p.cpp"}})}}));
        events.push_back(
            eventOf(id, seq + 2, kind::ToolResult{{call, JSONValue(std::string(2000, 'x')), false}}));
        events.push_back(eventOf(id, seq + 3, kind::Usage{Usage{.inputTokens = 1200, .outputTokens = 80}}));
    }
    return events;
}

// A store on `io` holding `chats` chats of this computer, each with a controller and a row.
struct StoreOfChats {
    StoreOfChats(asio::io_context& io, InMemorySettingsStore& settings, const fs::path& dir, int chats) {
        AppStore::Arguments arguments;
        arguments.transcriptsDir = dir / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        arguments.now = [] { return Date::fromUnixSeconds(1700000000); };
        store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
        std::vector<SessionSummary> rows;
        std::map<SessionID, std::shared_ptr<SessionController>> made;
        for (int n = 0; n < chats; ++n) {
            const Session s = chat(n);
            made[s.id] = testing::makeLoopController(
                io, settings, dir / "sessions", {.session = s, .backend = std::make_shared<IdleBackend>()});
            rows.push_back(SessionSummary(s, {}));
        }
        auto install = [&]() -> asio::awaitable<void> {
            store->setSummaries(rows);
            store->modifyControllers([&](auto& all) { all = made; });
            co_return;
        };
        runOnLoop(io, install());
    }
    std::shared_ptr<AppStore> store;
};

void BM_FoldABatchIntoAStoreOf1000Chats(benchmark::State& state) {
    BenchFolder folder("morvane-bench-ingest");
    asio::io_context io;
    InMemorySettingsStore settings;
    StoreOfChats many(io, settings, folder.dir / "many", 1000);
    StoreOfChats one(io, settings, folder.dir / "one", 1);
    const SessionID id = chat(0).id;
    const std::vector<AgentEvent> batch = streamingBatch(id);

    double manyTime = 0, oneTime = 0;
    int n = 0;
    auto work = [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            const auto oneStart = std::chrono::steady_clock::now();
            co_await AppStoreIngestionTestAccess::ingestUI(*one.store, id, batch);
            oneTime += secondsOf(std::chrono::steady_clock::now() - oneStart);
            const auto manyStart = std::chrono::steady_clock::now();
            co_await AppStoreIngestionTestAccess::ingestUI(*many.store, id, batch);
            manyTime += secondsOf(std::chrono::steady_clock::now() - manyStart);
            ++n;
        }
    };
    runOnLoop(io, work());
    state.counters["one_chat_us"] = oneTime / n * 1e6;
    state.counters["store_of_1000_us"] = manyTime / n * 1e6;
    state.counters["1000_over_one"] = manyTime / oneTime;
}
BENCHMARK(BM_FoldABatchIntoAStoreOf1000Chats)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The open chat of a store, showing `count` events, with the run of its controller that the
// benchmark adds one event to at a time.
struct OpenChat {
    OpenChat(asio::io_context& io, InMemorySettingsStore& settings, const fs::path& dir, int count) : io(io) {
        AppStore::Arguments arguments;
        arguments.transcriptsDir = dir / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        arguments.now = [] { return Date::fromUnixSeconds(1700000000); };
        store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
        Session s = chat(0);
        s.status = SessionStatus::awaitingInput;
        std::vector<AgentEvent> history;
        for (int i = 1; i <= count; ++i)
            history.push_back(eventOf(
                s.id, std::uint64_t(i),
                kind::AssistantText{{"m-" + std::to_string(i), "A line of the reply " + std::to_string(i)}}));
        controller = testing::makeLoopController(
            io, settings, dir / "sessions",
            {.session = s, .backend = backend, .initialHistory = std::move(history)});
        id = s.id;
        auto open = [&]() -> asio::awaitable<void> {
            store->modifyControllers([&](auto& all) { all[id] = controller; });
            store->setOpenSessionID(id);
            co_await store->openChat().reloadTask()->completion();
            co_await controller->start(AgentInput::ofText("go on"));
        };
        runOnLoop(io, open());
        run = backend->run(0);
        // The run's echo of its prompt comes in after the start returned.
        shown = std::size_t(count) + 1;
        while (runOnLoop(io, controller->displayState(shown)).eventCount < shown) {
        }
    }
    ~OpenChat() { runOnLoop(io, controller->shutdown()); }

    // One more event of the run, taken in by the controller.
    void addOne() {
        run->yield(eventOf(id, 0, kind::AssistantText{{"more", "And another line.", true}}));
        ++shown;
        while (runOnLoop(io, controller->displayState(shown)).eventCount < shown) {
        }
    }

    asio::io_context& io;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<AppStore> store;
    std::shared_ptr<SessionController> controller;
    std::shared_ptr<AgentEventChannel> run;
    SessionID id;
    std::size_t shown = 0;
};

void BM_RefreshTheOpenChatAt100000Events(benchmark::State& state) {
    BenchFolder folder("morvane-bench-ingest");
    asio::io_context io;
    InMemorySettingsStore settings;
    OpenChat large(io, settings, folder.dir / "large", 100000);
    OpenChat small(io, settings, folder.dir / "small", 1000);

    double largeTime = 0, smallTime = 0;
    int n = 0;
    for (auto _ : state) {
        small.addOne();
        auto refreshSmall = [&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            co_await AppStoreOpenDisplayTestAccess::refreshNow(*small.store, small.id, small.controller);
            smallTime += secondsOf(std::chrono::steady_clock::now() - start);
        };
        runOnLoop(io, refreshSmall());
        large.addOne();
        auto refreshLarge = [&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            co_await AppStoreOpenDisplayTestAccess::refreshNow(*large.store, large.id, large.controller);
            largeTime += secondsOf(std::chrono::steady_clock::now() - start);
        };
        runOnLoop(io, refreshLarge());
        ++n;
    }
    auto shownSizes = [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        co_return std::pair{small.store->openChat().openTranscript().size(),
                            large.store->openChat().openTranscript().size()};
    };
    const auto [smallShown, largeShown] = runOnLoop(io, shownSizes());
    if (smallShown != small.shown || largeShown != large.shown)
        state.SkipWithError("the display fell behind");
    state.counters["at_1000_us"] = smallTime / n * 1e6;
    state.counters["at_100000_us"] = largeTime / n * 1e6;
    state.counters["100000_over_1000"] = largeTime / smallTime;
}
BENCHMARK(BM_RefreshTheOpenChatAt100000Events)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
