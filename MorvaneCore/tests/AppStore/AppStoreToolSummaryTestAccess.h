/*
 * Static forwarders hand a test's arguments to OpenChat's own members, and a fake provider takes
 * the model's place behind them. Each recorded request logs its arguments first and then builds
 * its answer from them, so a test can predict the text it will get. With a hold flag set, the
 * request also queues a gate and suspends on it; the test then examines the state midway and
 * releases the gates in whatever order it likes.
 */
#pragma once

// The tool-call and chat summary tests reach the open chat's private steps through this, and answer
// for the language model with a provider that records what it was asked and can hold answers
// back until the test releases them.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

struct AppStoreToolSummaryTestAccess {
    static void regenerate(OpenChat& openChat) { openChat.regenerateToolGroupSummaries(); }
    static std::set<std::string> currentBlocks(const OpenChat& openChat) {
        return openChat.currentBashBlockIDs();
    }
    static std::set<std::int64_t> currentFamilies(const OpenChat& openChat) {
        return openChat.currentFamilySignatures();
    }
    static bool applyOpenTranscript(OpenChat& openChat, const std::vector<SharedAgentEvent>& events,
                                    const SessionID& id) {
        return openChat.applyOpenTranscript(events, id);
    }
    static void persist(OpenChat& openChat, std::vector<ToolSummaryCacheEntry> entries,
                        std::optional<SessionID> id) {
        openChat.persistToolSummaries(std::move(entries), std::move(id));
    }
};

namespace testing {

// One answer the test may hold back: the provider's call waits until it is released.
struct HeldAnswer {
    // Shared between the test's HeldAnswer and the waiting coroutine, so neither has to outlive
    // the other.
    std::shared_ptr<OneShotEvent> gate = std::make_shared<OneShotEvent>();
    void release() { gate->set(); }
};

// Answers every request at once unless the test asks to hold that kind; records each request
// in order.
class RecordingIntelligence final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;

    boost::asio::awaitable<std::string> summarize(Session session, std::vector<AgentEvent> events,
                                                  std::optional<AFMSessionRef> ref) const override {
        // Read before the push, so the first request is answered "Summary 1 of" and the session's
        // id, the second "Summary 2 of" and so on.
        const std::size_t n = summaries.size();
        summaries.push_back({session.id, events.size(), ref});
        // Built before the wait: the number follows the order of the requests, even when the test
        // releases them in another order.
        std::string answer = "Summary " + std::to_string(n + 1) + " of " + session.id.rawValue();
        // The flag is read as a request comes in. Clearing it later lets new requests through but
        // leaves those already held waiting for their own release.
        if (holdSummaries) {
            auto held = std::make_shared<HeldAnswer>();
            heldSummaries.push_back(held);
            // This copy lives in the coroutine's frame and keeps the event alive across the
            // suspension, even if the test empties heldSummaries meanwhile.
            std::shared_ptr<OneShotEvent> gate = held->gate;
            co_await gate->wait();
        }
        co_return answer;
    }
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string, std::optional<AFMSessionRef>) const override {
        // No name is offered and nothing is recorded, so naming requests do not show up in
        // requests().
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::string>
    summarizeBashCommand(std::string command, std::optional<AFMSessionRef> ref) const override {
        commands.push_back(command);
        refs.push_back(ref);
        std::string answer = "gist of " + command;
        if (holdCommands) {
            auto held = std::make_shared<HeldAnswer>();
            heldCommands.push_back(held);
            std::shared_ptr<OneShotEvent> gate = held->gate;
            co_await gate->wait();
        }
        co_return answer;
    }
    boost::asio::awaitable<std::string> mergeBashSummaries(std::vector<std::string> gists,
                                                           std::optional<AFMSessionRef> ref) const override {
        // Merges have no hold flag and answer at once: the gists "a" and "b" give "merged a + b".
        merges.push_back(gists);
        refs.push_back(ref);
        co_return "merged " + text::joined(gists, " + ");
    }
    boost::asio::awaitable<std::vector<std::string>>
    summarizeToolFamily(std::vector<ToolCall> calls, std::optional<std::string> root,
                        std::optional<AFMSessionRef> ref) const override {
        std::vector<std::string> ids;
        for (const ToolCall& call : calls)
            ids.push_back(call.toolCallID);
        // Just the call ids are kept, in the order given; calls t1 and t2 are answered with the
        // single line "family of t1,t2".
        families.push_back(ids);
        refs.push_back(ref);
        (void)root;
        co_return std::vector<std::string>{"family of " + text::joined(ids, ",")};
    }

    // Every request of any kind so far.
    std::size_t requests() const {
        return summaries.size() + commands.size() + merges.size() + families.size();
    }

    struct SummaryRequest {
        SessionID session;
        std::size_t events = 0;
        std::optional<AFMSessionRef> ref;
    };
    bool holdSummaries = false;
    bool holdCommands = false;
    // The overrides are const, so the logs they append to have to be mutable.
    mutable std::vector<SummaryRequest> summaries;
    mutable std::vector<std::string> commands;
    mutable std::vector<std::vector<std::string>> merges;
    mutable std::vector<std::vector<std::string>> families;
    // Shared by the command, merge and family requests, in order of arrival; a summary request
    // keeps its ref in its own SummaryRequest instead.
    mutable std::vector<std::optional<AFMSessionRef>> refs;
    mutable std::vector<std::shared_ptr<HeldAnswer>> heldSummaries;
    mutable std::vector<std::shared_ptr<HeldAnswer>> heldCommands;
};

} // namespace testing
} // namespace morvane
