#pragma once

// The rules about single events that the full and the incremental transcript projection must
// read alike: which call an event belongs to, and what counts as blank text. Internal to the
// session area.

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::detail {

// Tool call identifier to the identifier of the sub-agent call that made it.
using ParentMap = std::unordered_map<std::string_view, std::string_view>;

inline const ToolCall* callOf(const AgentEvent& e) {
    if (auto* c = e.kind.payloadIf<kind::ToolCallStarted>()) return c;
    return e.kind.payloadIf<kind::ToolCallCompleted>();
}

inline ParentMap toolParentMap(std::span<const SharedAgentEvent> events) {
    ParentMap parents;
    for (auto& e : events) {
        if (!e) continue;
        auto* call = callOf(*e);
        if (call && call->parentToolCallID) parents[call->toolCallID] = *call->parentToolCallID;
    }
    return parents;
}

inline std::optional<std::string_view> lookup(const ParentMap& parents,
                                              const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    auto it = parents.find(*id);
    if (it == parents.end()) return std::nullopt;
    return it->second;
}

// The sub-agent call whose rows an event belongs to; none for a top-level event.
inline std::optional<std::string_view> subagentOwner(const AgentEvent& e, const ParentMap& parents) {
    auto& k = e.kind;
    if (auto* c = k.payloadIf<kind::AssistantText>()) return c->parentToolCallID;
    if (auto* c = k.payloadIf<kind::Thinking>()) return c->parentToolCallID;
    if (auto* c = callOf(e)) return c->parentToolCallID;
    if (auto* r = k.payloadIf<kind::ToolResult>()) return lookup(parents, r->toolCallID);
    if (auto* f = k.payloadIf<kind::FileChange>()) return lookup(parents, f->toolCallID);
    if (auto* n = k.payloadIf<kind::Note>()) return lookup(parents, n->toolCallID);
    return std::nullopt;
}

inline bool isBlank(std::string_view text) {
    bool onlyASCII = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            onlyASCII = false;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    }
    // Unicode spaces and line separators are rare; only then is the full trim worth its cost.
    return onlyASCII || text::trimmed(text).empty();
}

} // namespace morvane::detail
