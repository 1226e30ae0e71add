// Agent events as transcripts hold them (one JSON line each, ISO dates with fractions), read and
// written by our coder and, for scale, by Boost.JSON on the same lines. Every benchmark reports
// the bytes of the corpus's lines, so the rates read directly as ratios.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace {

using namespace morvane;

// Writing and reading share these options, so the dates in the corpus are read in the form they
// were written in. The events' times have fractions, which the format has to carry.
const CodingOptions transcriptDates{DateCoding::iso8601FractionalSeconds};

// A source file of about `bytes` bytes, as an agent writes or edits it.
std::string sourceText(std::size_t bytes) {
    static const std::string line =
        "    for (const auto& entry : entries) { if (!entry.isValid()) continue; total += entry.size(); }\n";
    std::string out = "#include <vector>\n\nstd::size_t totalSize(const std::vector<Entry>& entries) {\n";
    // Adds whole lines until the size is reached, so the text runs over rather than being cut. For
    // 180, the 78-byte head and one 97-byte line make 175, a second line makes 272, and the
    // closing brace with its newline makes 274.
    while (out.size() < bytes)
        out += line;
    return out + "}\n";
}

// Twelve edits in one input, a deep value with long strings full of newlines that must be escaped.
// replace_all is true for edits 0, 3, 6 and 9.
JSONValue multiEditInput() {
    JSONArray edits;
    for (int i = 0; i < 12; ++i)
        edits.push_back(JSONValue::object(
            {{"old_string", sourceText(180)}, {"new_string", sourceText(220)}, {"replace_all", i % 3 == 0}}));
    return JSONValue::object(
        {{"file_path", "/work/project/src/Inventory.cpp"}, {"edits", JSONValue(std::move(edits))}});
}

// One invented run from start to finish. Ids, times and texts are all fixed, so every program
// start gives the same events and rates stay comparable.
std::vector<AgentEvent> corpusEvents() {
    std::vector<AgentEvent> events;
    Date at = Date::fromReferenceSeconds(760000000.125);
    std::uint64_t seq = 0;
    // Steps the clock and the sequence number before storing, so the first event has number 1 and
    // the time 760000000.5. Both 0.125 and 0.375 are exact in binary, so the steps add no
    // rounding. Without a native type the field stays empty, which puts that case in the corpus
    // too.
    auto add = [&](AgentEvent::Kind kind, std::optional<std::string> nativeType = std::nullopt) {
        at = at.addingSeconds(0.375);
        events.push_back(AgentEvent{SessionID("0F3C2A8E-5B7D-4E19-A6C4-2D8B9E1F7A30"), ++seq, at,
                                    BackendID::claudeCode, std::move(nativeType), std::move(kind)});
    };
    const Usage usage{1200, 48000, 3100, 640, 128, 0.08413, 52300};

    add(kind::SessionStarted{{"5d1f3c2e-7a9b-4c8d-9e0f-1a2b3c4d5e6f",
                              "claude-opus-4",
                              "/work/project",
                              {"Bash", "Edit", "MultiEdit", "Read", "Write", "Glob", "Grep", "TodoWrite",
                               "WebFetch", "mcp__morvane__approve", "mcp__morvane__host_exec"},
                              "/home/user/.claude/projects/work-project/5d1f3c2e.jsonl"}},
        "system");
    add(kind::UserText{{"user-1",
                        "The inventory totals are wrong when an entry is invalid; fix it and add a test.",
                        false}},
        "user");
    // Six equal small events, to set short lines beside the few that carry whole source texts.
    for (int i = 0; i < 6; ++i)
        add(kind::Thinking{{"msg_01",
                            "Let me look at how totals are computed and where invalid entries come from. ",
                            true}},
            "stream_event");
    add(kind::AssistantText{{"msg_01", "I'll start by reading the inventory code.", false}}, "assistant");
    add(kind::ToolCallStarted{{"toolu_01", "Read", JSONValue::object({})}}, "stream_event");
    // Joined, the three pieces give the same input object as the completed call below. No piece is
    // valid JSON alone, so they travel as strings with their quotes escaped.
    for (const char* part : {R"({"file_pa)", R"(th":"/work/project/)", R"(src/Inventory.cpp"})"})
        add(kind::ToolCallInputDelta{{"toolu_01", part}}, "stream_event");
    add(kind::ToolCallCompleted{{"toolu_01", "Read",
                                 JSONValue::object({{"file_path", "/work/project/src/Inventory.cpp"}})}},
        "assistant");
    add(
        kind::ToolResult{
            {"toolu_01",
             JSONValue::array({JSONValue::object({{"type", "text"}, {"text", sourceText(3000)}})}), false}},
        "user");
    add(kind::ToolCallCompleted{{"toolu_02", "MultiEdit", multiEditInput()}}, "assistant");
    // The at in this payload is read before add moves the clock, so the request's own time is
    // 0.375 seconds earlier than that of the event around it.
    add(kind::ApprovalRequested{
        {ApprovalID("7C1D9E2F-3A4B-4C5D-8E6F-708192A3B4C5"),
         SessionID("0F3C2A8E-5B7D-4E19-A6C4-2D8B9E1F7A30"), "toolu_03", "Bash",
         JSONValue::object({{"command", "rm -rf build && cmake --preset dev && ctest"},
                            {"description", "Rebuild and run the tests"}}),
         "Run rm -rf build && cmake --preset dev && ctest", Risk::destructive, Decision::allow(), at}});
    // The two escaped bytes are a middle dot in UTF-8, the only text in the corpus beyond ASCII.
    // The space after them also ends the hex escape; a 9 directly behind it would be read as
    // another digit of it.
    add(kind::ApprovalResolved{{ApprovalID("7C1D9E2F-3A4B-4C5D-8E6F-708192A3B4C5"), Decision::allow(),
                                "Studio \xC2\xB7 9f8e7d6c", at}});
    add(kind::ToolCallCompleted{{"toolu_04", "Write",
                                 JSONValue::object({{"file_path", "/work/project/tests/InventoryTests.cpp"},
                                                    {"content", sourceText(4000)}})}},
        "assistant");
    add(kind::FileChange{{"tests/InventoryTests.cpp", FileChange::ChangeKind::add, "toolu_04", "+112"}});
    add(kind::FileChange{{"src/Inventory.cpp", FileChange::ChangeKind::update, "toolu_02"}});
    add(kind::Usage{usage}, "stream_event");
    add(kind::RateLimit{{"allowed_warning", "five_hour", at.addingSeconds(7200), false, "rejected"}},
        "rate_limit_event");
    add(kind::CodexUsage{{CodexUsageWindow{37.5, 10080, at.addingSeconds(86400)}}});
    add(kind::Note{{.text = "Waiting for lock on src/Inventory.cpp",
                    .icon = "lock",
                    .lockEvent = true,
                    .lock = NoteLock{NoteLock::State::waiting, {"src/Inventory.cpp"}}}});
    add(kind::Note{{.text = "Autoship: merged into main", .autoshipShipped = true}});
    add(kind::Error{{true, "Overloaded",
                     JSONValue::object({{"type", "overloaded_error"}, {"message", "Overloaded"}})}},
        "error");
    add(kind::Raw{{JSONValue::object(
            {{"type", "system"}, {"subtype", "compact_boundary"}, {"trigger", "auto"}})}},
        "system");
    add(kind::AssistantText{{"msg_02", "Fixed: invalid entries are skipped and a test covers it.", false}},
        "assistant");
    add(kind::TurnCompleted{{"end_turn", usage}}, "result");
    add(kind::RunFinished{{RunFinished::Outcome::completed, "Fixed: invalid entries are skipped.", usage,
                           93412, false}},
        "result");
    return events;
}

// Renders every event once with our coder. Both parsers then read the same text, and bytes is the
// total size of those lines.
struct Corpus {
    std::vector<std::string> lines;
    std::int64_t bytes = 0;

    Corpus() {
        for (const AgentEvent& event : corpusEvents()) {
            lines.push_back(event.jsonLine(transcriptDates));
            bytes += static_cast<std::int64_t>(lines.back().size());
        }
    }
};

// Built on the first call, then shared unchanged by all the benchmarks.
const Corpus& corpus() {
    static const Corpus c;
    return c;
}

// Correct only if each iteration handles every line exactly once: ten iterations count ten times
// the corpus's bytes. A benchmark that skips or repeats lines would report a wrong rate.
void reportBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * corpus().bytes);
    state.counters["lines"] = static_cast<double>(corpus().lines.size());
}

// (a) Boost.JSON parsing each line, nothing more.
void BM_BoostParse(benchmark::State& state) {
    // DoNotOptimize keeps the compiler from dropping a parse whose result is unused. The parsed
    // value is a temporary, so freeing it is part of the time.
    for (auto _ : state)
        for (const std::string& line : corpus().lines)
            benchmark::DoNotOptimize(boost::json::parse(line));
    reportBytes(state);
}
BENCHMARK(BM_BoostParse);

// Our JSONValue parse alone: the first half of (b).
void BM_JSONValueParse(benchmark::State& state) {
    for (auto _ : state)
        for (const std::string& line : corpus().lines)
            benchmark::DoNotOptimize(JSONValue::parse(line));
    reportBytes(state);
}
BENCHMARK(BM_JSONValueParse);

// (b) A line to an AgentEvent: parse and decode.
void BM_DecodeEvent(benchmark::State& state) {
    for (auto _ : state)
        for (const std::string& line : corpus().lines)
            benchmark::DoNotOptimize(AgentEvent::fromJSONLine(line, transcriptDates));
    reportBytes(state);
}
BENCHMARK(BM_DecodeEvent);

// (c) Boost.JSON writing the already parsed lines back to text.
void BM_BoostSerialize(benchmark::State& state) {
    // Parsed before the timed loop, so that only the writing is measured.
    std::vector<boost::json::value> values;
    for (const std::string& line : corpus().lines)
        values.push_back(boost::json::parse(line));
    for (auto _ : state)
        for (const boost::json::value& value : values)
            benchmark::DoNotOptimize(boost::json::serialize(value));
    // The rate counts the corpus's bytes, not those Boost.JSON writes, which can differ where it
    // prints a number in another form.
    reportBytes(state);
}
BENCHMARK(BM_BoostSerialize);

// (d) An AgentEvent to its JSON line: encode and render.
void BM_RenderEvent(benchmark::State& state) {
    // The events are decoded from the lines, ahead of the timed loop, so the benchmark renders
    // what a reader of a transcript would hold.
    std::vector<AgentEvent> events;
    for (const std::string& line : corpus().lines)
        events.push_back(AgentEvent::fromJSONLine(line, transcriptDates));
    for (auto _ : state)
        for (const AgentEvent& event : events)
            benchmark::DoNotOptimize(event.jsonLine(transcriptDates));
    reportBytes(state);
}
BENCHMARK(BM_RenderEvent);

} // namespace
