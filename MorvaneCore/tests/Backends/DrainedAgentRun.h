/*
 * Reads a run's event stream to its end into memory and answers questions about what came out of
 * it. The drain function awaits the stream until it yields no event or throws, and keeps an
 * exception beside the events that arrived before it. Questions about one kind of payload go
 * through a single typed filter, so their answers keep the order of the stream.
 */
#pragma once

// A run's events read to the end, with what the backend threw, and the questions the backend
// tests ask of them.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::testing {

struct DrainedAgentRun {
    std::vector<AgentEvent> events;
    std::exception_ptr error;

    // The pointers lead into this object's own events, so they hold only while it lives and the
    // list is unchanged. The element type is taken from payloadIf, because a kind's tag and its
    // payload type can differ: ApprovalRequested yields ApprovalRequest.
    template <class K> auto all() const {
        using Payload =
            std::remove_cvref_t<decltype(*std::declval<const AgentEvent::Kind&>().template payloadIf<K>())>;
        std::vector<const Payload*> out;
        for (const AgentEvent& event : events)
            if (const auto* payload = event.kind.payloadIf<K>()) out.push_back(payload);
        return out;
    }
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const AgentEvent& event : events)
            out.emplace_back(event.kind.tag());
        return out;
    }
    std::string said() const {
        std::string text;
        for (const auto* chunk : all<kind::AssistantText>())
            text += chunk->text;
        return text;
    }
    std::vector<const ApprovalRequest*> asked() const { return all<kind::ApprovalRequested>(); }
    std::vector<NoteEvent> notes() const {
        std::vector<NoteEvent> out;
        for (const auto* note : all<kind::Note>())
            out.push_back(*note);
        return out;
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto* failure : all<kind::Error>())
            out.push_back(failure->message);
        return out;
    }
    // A run ends once: none, or a second end, is no outcome.
    std::optional<RunFinished::Outcome> outcome() const {
        const auto finished = all<kind::RunFinished>();
        if (finished.size() != 1) return std::nullopt;
        return finished.front()->outcome;
    }
    std::string errorText() const {
        // Empty text means that nothing was thrown. An exception_ptr can't be read directly, hence
        // the rethrow.
        if (!error) return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

inline boost::asio::awaitable<DrainedAgentRun>
drainAgentRun(std::unique_ptr<AgentEventStream> stream, std::function<void(const AgentEvent&)> hook = {}) {
    DrainedAgentRun run;
    try {
        while (std::optional<AgentEvent> event = co_await stream->next()) {
            // The hook sees the event before it is moved into the list. If the hook throws, the
            // drain ends there and that event is not stored.
            if (hook) hook(*event);
            run.events.push_back(std::move(*event));
        }
    } catch (...) {
        run.error = std::current_exception();
    }
    co_return run;
}

} // namespace morvane::testing
