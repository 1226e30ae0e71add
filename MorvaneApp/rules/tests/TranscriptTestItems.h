/*
 * Builds transcript events with a fixed chat, backend and default date, so a test states only the
 * sequence number and the content. The note and error builders go through eventItem, which shares
 * an event made by eventAt.
 */
#pragma once

// Events and items as a chat's transcript holds them, for the display rules' tests.

#include <cstdint>
#include <memory>
#include <utility>

#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane::testing {

// The caller picks seq; nothing here keeps it unique or rising.
inline AgentEvent eventAt(std::uint64_t seq, AgentEvent::Kind kind) {
    return AgentEvent{.sessionID = SessionID("chat"),
                      .seq = seq,
                      .at = Date(),
                      .backend = BackendID::claudeCode,
                      .nativeType = std::nullopt,
                      .kind = std::move(kind)};
}

inline TranscriptItem eventItem(std::uint64_t seq, AgentEvent::Kind kind) {
    return TranscriptItem::event(std::make_shared<const AgentEvent>(eventAt(seq, std::move(kind))));
}

inline TranscriptItem noteItem(std::uint64_t seq, std::string text) {
    return eventItem(seq, kind::Note{NoteEvent{.text = std::move(text)}});
}

inline TranscriptItem errorItem(std::uint64_t seq, std::string message) {
    return eventItem(seq, kind::Error{AgentError{.message = std::move(message)}});
}

// Calls built without an id share "call-1", so a test that needs distinct calls must pass its own.
inline ToolCall toolCall(std::string name, JSONValue input, std::string id = "call-1") {
    return ToolCall{.toolCallID = std::move(id), .name = std::move(name), .input = std::move(input)};
}

} // namespace morvane::testing
