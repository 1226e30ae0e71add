/*
 * The free functions wrap literal values in one AgentEvent::Kind apiece, and Events::add stamps
 * such a kind into a full event of session s1. Calls chain in transcript order, because the place
 * in the chain decides seq and the default time. The finished list leaves through plain() as
 * values or through shared() in the shared form, and ids() reduces projected rows to strings that
 * a test can compare in one assertion.
 */
#pragma once

// Small builders for transcripts in the projection's tests: each event gets the next seq and,
// unless told otherwise, the next whole second.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::testevents {

using Kind = AgentEvent::Kind;
using Parent = std::optional<std::string>;

inline Kind assistant(std::string msg, std::string text, bool partial = false, Parent parent = {}) {
    return kind::AssistantText{TextChunk{std::move(msg), std::move(text), partial, std::move(parent)}};
}
inline Kind thinking(std::string msg, std::string text, bool partial = false, Parent parent = {}) {
    return kind::Thinking{TextChunk{std::move(msg), std::move(text), partial, std::move(parent)}};
}
// The first field is the fixed "u", so two user texts in one transcript do not differ by it.
inline Kind userText(std::string text) {
    return kind::UserText{TextChunk{"u", std::move(text), false, std::nullopt}};
}
inline Kind started(std::string id, std::string name, JSONValue input = JSONObject{}, Parent parent = {}) {
    return kind::ToolCallStarted{
        ToolCall{std::move(id), std::move(name), std::move(input), std::move(parent)}};
}
inline Kind completed(std::string id, std::string name, JSONValue input = JSONObject{}, Parent parent = {}) {
    return kind::ToolCallCompleted{
        ToolCall{std::move(id), std::move(name), std::move(input), std::move(parent)}};
}
// Gives a completed call with no started one before it. Another tool name may be passed, but the
// path still goes under file_path.
inline Kind edit(std::string id, std::string path, std::string tool = "Edit") {
    return completed(std::move(id), std::move(tool), JSONValue::object({{"file_path", std::move(path)}}));
}
inline Kind result(std::string id, JSONValue content = "ok", bool isError = false) {
    return kind::ToolResult{ToolResult{std::move(id), std::move(content), isError}};
}
// The fragment is a lone opening brace, so the input it belongs to is not yet valid JSON.
inline Kind inputDelta(std::string id) {
    return kind::ToolCallInputDelta{ToolInputDelta{std::move(id), "{"}};
}
// toolCallID has no default: a change that belongs to no call must say so with std::nullopt.
inline Kind fileChange(std::string path, Parent toolCallID) {
    return kind::FileChange{
        FileChange{std::move(path), FileChange::ChangeKind::update, std::move(toolCallID), {}}};
}
inline Kind usage() {
    return kind::Usage{Usage{.inputTokens = 10}};
}
inline Kind turnCompleted() {
    return kind::TurnCompleted{TurnCompleted{}};
}
inline Kind runFinished() {
    return kind::RunFinished{RunFinished{}};
}
inline Kind error() {
    return kind::Error{AgentError{false, "boom", {}}};
}
inline Kind raw(JSONValue native) {
    return kind::Raw{Raw{std::move(native)}};
}
inline Kind note(std::string text, Parent toolCallID = {}) {
    NoteEvent n;
    n.text = std::move(text);
    n.toolCallID = std::move(toolCallID);
    return kind::Note{std::move(n)};
}
inline Kind narratingNote(std::string text = "narrated") {
    NoteEvent n;
    n.text = std::move(text);
    n.narratesTool = true;
    return kind::Note{std::move(n)};
}
// lockEvent and lock are set together, so the flag and its payload agree.
inline Kind lockNote(NoteLock::State state, std::vector<std::string> paths, Parent toolCallID = {}) {
    NoteEvent n;
    n.text = "lock";
    n.lockEvent = true;
    n.lock = NoteLock{state, std::move(paths)};
    n.toolCallID = std::move(toolCallID);
    return kind::Note{std::move(n)};
}
// A thinking-token report as the Claude Code CLI sends it.
inline JSONValue thinkingTokensNative(std::int64_t total, std::optional<std::int64_t> delta = {}) {
    JSONObject o{{"subtype", "thinking_tokens"}, {"estimated_tokens", total}};
    // Without a delta the key is left out, not written as null or 0.
    if (delta) o.set("estimated_tokens_delta", *delta);
    return JSONValue(std::move(o));
}

class Events {
public:
    // As a third call, add(k, 10.0) gives seq 3 at 10.0 seconds. The fourth call then defaults to
    // 4.0, earlier than its predecessor, because the default follows seq and not the last time
    // used.
    Events& add(Kind k, std::optional<double> at = {}, std::optional<std::string> nativeType = {}) {
        AgentEvent e;
        e.sessionID = SessionID("s1");
        e.seq = nextSeq_++;
        e.at = Date::fromReferenceSeconds(at ? *at : double(e.seq));
        e.nativeType = std::move(nativeType);
        e.kind = std::move(k);
        events_.push_back(std::move(e));
        return *this;
    }
    // The reference points into this object: keep the builder alive while using it, and take
    // element references again after a further add, which may move the events.
    const std::vector<AgentEvent>& plain() const { return events_; }
    std::vector<SharedAgentEvent> shared() const { return shareEvents(events_); }

private:
    std::vector<AgentEvent> events_;
    std::uint64_t nextSeq_ = 1;
};

// The rows' ids, the shortest readable picture of a projection.
inline std::vector<std::string> ids(const std::vector<TranscriptItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items)
        out.push_back(i.id());
    return out;
}

} // namespace morvane::testevents
