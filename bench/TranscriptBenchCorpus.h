#pragma once

// The transcript the projection benchmarks share: turns of streamed thinking and text, reads
// and edits with their results, usage reports, a lock note and a sub-agent. A transcript of any
// length is that many of its events, the last turn cut where the count ends.

#include <cstddef>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::benchcorpus {

inline std::string sourceText(std::size_t bytes) {
    static const std::string line = "    if (!entry.isValid()) continue; total += entry.size();\n";
    std::string out;
    while (out.size() < bytes)
        out += line;
    return out;
}

// Appends one event of the benchmarks' chat, numbered and timed after the ones before it.
inline void appendEvent(std::vector<AgentEvent>& events, AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = SessionID("0F3C2A8E-5B7D-4E19-A6C4-2D8B9E1F7A30");
    e.seq = events.size() + 1;
    e.at = Date::fromReferenceSeconds(760000000.125 + double(e.seq) * 0.375);
    e.kind = std::move(kind);
    events.push_back(std::move(e));
}

// One agent turn of about 25 events: streamed thinking and text, reads and edits with their
// results, diagnostics between them, a lock note and a sub-agent.
inline void addTurn(std::vector<AgentEvent>& events, int turn) {
    auto add = [&](AgentEvent::Kind kind) { appendEvent(events, std::move(kind)); };
    auto id = [&](const char* what) { return std::string(what) + std::to_string(turn); };
    add(kind::UserText{{id("user-"), "Fix the totals and add a test.", false}});
    for (int i = 0; i < 4; ++i)
        add(kind::Thinking{{id("think-"), "Looking at how totals are computed. ", true}});
    for (int i = 0; i < 4; ++i)
        add(kind::AssistantText{{id("msg-"), "I'll read the code first. ", true}});
    add(kind::AssistantText{{id("msg-"), "I'll read the code first. I'll read the code first.", false}});
    for (int call = 0; call < 3; ++call) {
        auto callID = id("toolu-") + "-" + std::to_string(call);
        auto input =
            JSONValue::object({{"file_path", "/work/project/src/File" + std::to_string(call) + ".cpp"}});
        const char* name = call == 2 ? "Edit" : "Read";
        add(kind::ToolCallStarted{{callID, name, JSONValue::object({})}});
        add(kind::ToolCallInputDelta{{callID, R"({"file_path":)"}});
        add(kind::ToolCallCompleted{{callID, name, input}});
        add(kind::ToolResult{{callID, JSONValue(sourceText(call == 2 ? 200 : 2000)), false}});
        add(kind::Usage{Usage{1200, 48000, 3100, 640, 128, 0.08413, 52300}});
    }
    NoteEvent lock;
    lock.text = "Lock acquired";
    lock.lockEvent = true;
    lock.lock = NoteLock{NoteLock::State::acquired, {"src/File2.cpp"}};
    add(kind::Note{lock});
    auto task = id("task-");
    add(kind::ToolCallStarted{{task, "Task", JSONValue::object({{"prompt", "Check the tests"}})}});
    add(kind::AssistantText{{id("sub-"), "Tests pass.", false, task}});
    add(kind::ToolResult{{task, JSONValue("done"), false}});
    add(kind::TurnCompleted{TurnCompleted{}});
}

// The first `count` events of the corpus, numbered from 1. A count that is not a whole number
// of turns leaves the last turn under way, as a chat's transcript is while its agent works.
inline std::vector<AgentEvent> events(std::size_t count) {
    std::vector<AgentEvent> out;
    for (int turn = 0; out.size() < count; ++turn)
        addTurn(out, turn);
    out.erase(out.begin() + std::ptrdiff_t(count), out.end());
    return out;
}

} // namespace morvane::benchcorpus
