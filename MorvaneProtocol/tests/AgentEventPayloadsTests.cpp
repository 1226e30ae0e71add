/*
 * Pins down the JSON form of the agent event payload records in both directions. expectCodedAs
 * compares a written value with literal JSON and then reads that JSON back, so one call covers
 * encoding and decoding. The failure table feeds broken JSON through decodeAs and checks which
 * CodingError kind and key path come out. The remaining tests take up behaviour particular to some
 * records: token totals, defaulted booleans, flags left out when false, text prefixes and
 * equality. A changed key or raw string shows up here as a mismatch with a literal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Drops the result, since the failure table only needs the exception. The signature is the same
// for each T, which lets one table column hold decodeAs<FileChange> and decodeAs<Usage> as plain
// function pointers.
template <class T> void decodeAs(std::string_view json) {
    (void)fromJSON<T>(parse(json));
}

// Checks that `value` encodes to exactly the keys of `json` and that `json` reads back as it.
template <class T> void expectCodedAs(const T& value, std::string_view json) {
    // Both sides are canonical text, so line breaks and key order in the literal do not matter,
    // while an extra or missing key does.
    EXPECT_EQ(toJSONText(value), parse(json).canonicalString()) << json;
    EXPECT_EQ(fromJSON<T>(parse(json)), value) << json;
}

// ---------------------------------------------------------------------------------------------
// Coded forms: every key, present and absent.

TEST(AgentEventPayloads, RecordsCodeWithTheirFieldNames) {
    // Values are given by position, so moving or inserting a member in a record shifts them and
    // the initializers must follow. Where an optional member is std::nullopt, its key has to be
    // missing from the literal.
    expectCodedAs(SessionStarted{"sess-1", "opus", "/w", {"Bash", "Edit"}, "/t/sess-1.jsonl"},
                  R"({"backendSessionID":"sess-1","model":"opus","cwd":"/w","toolNames":["Bash","Edit"],
                      "nativeTranscriptPath":"/t/sess-1.jsonl"})");
    // Empty text and an empty list are still written: they are values, not absences.
    expectCodedAs(SessionStarted{"", "", "", {}, std::nullopt},
                  R"({"backendSessionID":"","model":"","cwd":"","toolNames":[]})");

    expectCodedAs(TextChunk{"m1", "hello", true, "toolu_9"},
                  R"({"messageID":"m1","text":"hello","isPartial":true,"parentToolCallID":"toolu_9"})");
    expectCodedAs(TextChunk{"m1", "", false, std::nullopt},
                  R"({"messageID":"m1","text":"","isPartial":false})");

    expectCodedAs(
        ToolCall{"toolu_1", "Bash", JSONValue::object({{"command", "ls"}}), "toolu_0"},
        R"({"toolCallID":"toolu_1","name":"Bash","input":{"command":"ls"},"parentToolCallID":"toolu_0"})");
    // input is a plain JSONValue, so its null is data and is written as null; parentToolCallID is
    // optional, so std::nullopt drops the key.
    expectCodedAs(ToolCall{"toolu_1", "Bash", JSONValue(), std::nullopt},
                  R"({"toolCallID":"toolu_1","name":"Bash","input":null})");

    // partialJSON is carried as text and not parsed: the fragment {"comm is no valid JSON by
    // itself and travels as a string with its quote escaped.
    expectCodedAs(ToolInputDelta{"toolu_1", R"({"comm)"},
                  R"({"toolCallID":"toolu_1","partialJSON":"{\"comm"})");

    // content takes differing JSON shapes, here an array of mixed types and next a bare string.
    // isError is written even when false, unlike the flags of NoteEvent.
    expectCodedAs(ToolResult{"toolu_1", JSONValue::array({"a", 1}), true},
                  R"({"toolCallID":"toolu_1","content":["a",1],"isError":true})");
    expectCodedAs(ToolResult{"toolu_1", JSONValue("ok"), false},
                  R"({"toolCallID":"toolu_1","content":"ok","isError":false})");

    expectCodedAs(FileChange{"a/b.txt", FileChange::ChangeKind::remove, "toolu_2", "-1 line"},
                  R"({"path":"a/b.txt","kind":"delete","toolCallID":"toolu_2","diffHint":"-1 line"})");
    expectCodedAs(FileChange{"a/b.txt", FileChange::ChangeKind::rename, std::nullopt, std::nullopt},
                  R"({"path":"a/b.txt","kind":"rename"})");

    // The seven members get seven different numbers, so two keys swapped in the coding would show.
    // 0.125 has an exact binary form.
    expectCodedAs(Usage{10, 20, 30, 40, 50, 0.125, 60},
                  R"({"inputTokens":10,"cachedInputTokens":20,"cacheCreationInputTokens":30,"outputTokens":40,
                      "reasoningTokens":50,"costUSD":0.125,"contextInputTokens":60})");

    // With the default options a date is a number of seconds from the reference date, so
    // 760000000.5 appears as given. The false is written because isUsingOverage can also be
    // absent, and the two must stay apart.
    expectCodedAs(
        RateLimit{"allowed_warning", "five_hour", Date::fromReferenceSeconds(760000000.5), false, "rejected"},
        R"({"status":"allowed_warning","rateLimitType":"five_hour","resetsAt":760000000.5,
                      "isUsingOverage":false,"overageStatus":"rejected"})");
    expectCodedAs(RateLimit{}, "{}");

    expectCodedAs(TurnCompleted{"end_turn", Usage{.outputTokens = 3}},
                  R"({"stopReason":"end_turn","usage":{"outputTokens":3}})");
    expectCodedAs(TurnCompleted{}, "{}");
    // A nested Usage that holds nothing is still present, as an empty object of its own.
    expectCodedAs(TurnCompleted{std::nullopt, Usage{}}, R"({"usage":{}})");

    expectCodedAs(
        RunFinished{RunFinished::Outcome::maxTurns, "done", Usage{.inputTokens = 1}, 1500, true},
        R"({"outcome":"maxTurns","finalText":"done","totalUsage":{"inputTokens":1},"durationMs":1500,
                      "waitingOnBackground":true})");

    expectCodedAs(
        ProcessStallNote{"stall-1", "npm test", 3, 120, "killed"},
        R"({"id":"stall-1","label":"npm test","pidCount":3,"idleSeconds":120,"resolution":"killed"})");
    expectCodedAs(NoteLock{NoteLock::State::released, {"a.txt", "b.txt"}},
                  R"({"state":"released","paths":["a.txt","b.txt"]})");

    expectCodedAs(AgentError{true, "overloaded", JSONValue::object({{"code", 529}})},
                  R"({"recoverable":true,"message":"overloaded","native":{"code":529}})");
    expectCodedAs(AgentError{false, "", std::nullopt}, R"({"recoverable":false,"message":""})");

    expectCodedAs(Raw{JSONValue::object({{"type", "system"}, {"subtype", "hook"}})},
                  R"({"native":{"type":"system","subtype":"hook"}})");
    // native is required in Raw, so null is written and read back as null. The optional native of
    // AgentError loses its null on reading.
    expectCodedAs(Raw{JSONValue()}, R"({"native":null})");
}

TEST(AgentEventPayloads, EnumerationsUseTheirListedStrings) {
    // "delete" is the one raw value that is no C++ name; the others equal their case names.
    const std::pair<FileChange::ChangeKind, const char*> changes[] = {
        {FileChange::ChangeKind::add, "add"},
        {FileChange::ChangeKind::update, "update"},
        {FileChange::ChangeKind::remove, "delete"},
        {FileChange::ChangeKind::rename, "rename"},
    };
    for (auto [change, raw] : changes) {
        EXPECT_EQ(rawValue(change), raw);
        EXPECT_EQ(enumFromRaw<FileChange::ChangeKind>(raw), change);
    }
    // The C++ name is no alias for "delete". A string outside the list gives std::nullopt here,
    // not an exception; the record decoders turn that case into dataCorrupted.
    EXPECT_EQ(enumFromRaw<FileChange::ChangeKind>("remove"), std::nullopt);

    // The count ties the loop below to the enumeration: a fifth outcome fails here until the
    // number is raised, which is the moment to add its string to the list.
    EXPECT_EQ(allCases<RunFinished::Outcome>().size(), 4u);
    for (const char* raw : {"completed", "interrupted", "errored", "maxTurns"})
        EXPECT_EQ(rawValue(*enumFromRaw<RunFinished::Outcome>(raw)), raw);
    EXPECT_EQ(allCases<NoteLock::State>().size(), 3u);
    for (const char* raw : {"waiting", "acquired", "released"})
        EXPECT_EQ(rawValue(*enumFromRaw<NoteLock::State>(raw)), raw);
}

// ---------------------------------------------------------------------------------------------
// Decoding failures: the whole record fails and the error names the key.

TEST(AgentEventPayloads, MalformedRecordsFailAtTheirKey) {
    // Each row gives a decoder, broken JSON and the error expected. Path parts are joined with
    // dots and array elements appear as "Index n", so a number as first tool name gives
    // "toolNames.Index 0", and a bad state in a note's lock gives "lock.state". A missing key, a
    // null, a wrong JSON type and an unacceptable value of the right type are four separate kinds.
    // For example, 1.5 for inputTokens is a number but not an integer, hence dataCorrupted, while
    // "0.1" for costUSD is a typeMismatch.
    struct Row {
        void (*decode)(std::string_view);
        const char* json;
        CodingError::Kind kind;
        const char* path;
    } rows[] = {
        {decodeAs<FileChange>, R"({"path":"a","kind":"remove"})", CodingError::Kind::dataCorrupted, "kind"},
        {decodeAs<FileChange>, R"({"path":"a","kind":"Add"})", CodingError::Kind::dataCorrupted,
         "kind"}, // letter case counts
        {decodeAs<FileChange>, R"({"path":"a"})", CodingError::Kind::keyNotFound, "kind"},
        {decodeAs<ToolInputDelta>, R"({"toolCallID":"t"})", CodingError::Kind::keyNotFound, "partialJSON"},
        {decodeAs<ToolInputDelta>, R"({"toolCallID":"t","partialJSON":null})",
         CodingError::Kind::valueNotFound, "partialJSON"},
        // For a JSONValue field null is a value, but absence is still a failure.
        {decodeAs<ToolCall>, R"({"toolCallID":"t","name":"Bash"})", CodingError::Kind::keyNotFound, "input"},
        {decodeAs<ToolResult>, R"({"toolCallID":"t","isError":false})", CodingError::Kind::keyNotFound,
         "content"},
        {decodeAs<SessionStarted>, R"({"backendSessionID":"s","model":"m","cwd":"/"})",
         CodingError::Kind::keyNotFound, "toolNames"},
        {decodeAs<SessionStarted>, R"({"backendSessionID":"s","model":"m","cwd":"/","toolNames":[1]})",
         CodingError::Kind::typeMismatch, "toolNames.Index 0"},
        {decodeAs<TextChunk>, R"({"messageID":"m","text":"t"})", CodingError::Kind::keyNotFound, "isPartial"},
        {decodeAs<TextChunk>, R"({"messageID":"m","text":"t","isPartial":"false"})",
         CodingError::Kind::typeMismatch, "isPartial"},
        {decodeAs<Usage>, R"({"inputTokens":1.5})", CodingError::Kind::dataCorrupted, "inputTokens"},
        {decodeAs<Usage>, R"({"costUSD":"0.1"})", CodingError::Kind::typeMismatch, "costUSD"},
        // Dates take the coder's form, here a number.
        {decodeAs<RateLimit>, R"({"resetsAt":"2025-01-01T00:00:00Z"})", CodingError::Kind::typeMismatch,
         "resetsAt"},
        {decodeAs<RateLimit>, R"({"isUsingOverage":1})", CodingError::Kind::typeMismatch, "isUsingOverage"},
        {decodeAs<RunFinished>, R"({"waitingOnBackground":false})", CodingError::Kind::keyNotFound,
         "outcome"},
        {decodeAs<RunFinished>, R"({"outcome":"cancelled"})", CodingError::Kind::dataCorrupted, "outcome"},
        {decodeAs<RunFinished>, R"({"outcome":"completed","waitingOnBackground":"no"})",
         CodingError::Kind::typeMismatch, "waitingOnBackground"},
        {decodeAs<ProcessStallNote>, R"({"id":"s","label":"l","pidCount":1})", CodingError::Kind::keyNotFound,
         "idleSeconds"},
        {decodeAs<NoteEvent>, R"({"icon":"lock"})", CodingError::Kind::keyNotFound, "text"},
        {decodeAs<NoteEvent>, R"({"text":"t","lock":{"state":"held","paths":[]}})",
         CodingError::Kind::dataCorrupted, "lock.state"},
        {decodeAs<NoteEvent>, R"({"text":"t","vmMonitor":"yes"})", CodingError::Kind::typeMismatch,
         "vmMonitor"},
        {decodeAs<NoteEvent>, R"({"text":"t","processStall":{"id":"s","label":"l","pidCount":1}})",
         CodingError::Kind::keyNotFound, "processStall.idleSeconds"},
        {decodeAs<AgentError>, R"({"message":"m"})", CodingError::Kind::keyNotFound, "recoverable"},
        {decodeAs<Raw>, R"({})", CodingError::Kind::keyNotFound, "native"},
    };
    for (const Row& r : rows) {
        try {
            r.decode(r.json);
            // Reached only when decoding succeeded. The failure is recorded without leaving the
            // loop, so the later rows are still checked.
            ADD_FAILURE() << "decoded without error: " << r.json;
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), r.kind) << r.json << ": " << e.what();
            EXPECT_EQ(e.codingPath(), r.path) << r.json;
        }
    }
}

TEST(AgentEventPayloads, NullAndEmptyValuesThatAreValid) {
    // An empty fragment is a fragment.
    EXPECT_EQ(fromJSON<ToolInputDelta>(parse(R"({"toolCallID":"t","partialJSON":""})")),
              (ToolInputDelta{"t", ""}));
    // A null tool input is the JSON null value, not a failure and not an absence.
    const ToolCall call = fromJSON<ToolCall>(parse(R"({"toolCallID":"t","name":"n","input":null})"));
    EXPECT_TRUE(call.input.isNull());
    // Optional keys holding null read as absent.
    EXPECT_EQ(fromJSON<FileChange>(parse(R"({"path":"a","kind":"add","toolCallID":null,"diffHint":null})")),
              (FileChange{"a", FileChange::ChangeKind::add, std::nullopt, std::nullopt}));
    // A null usage leaves the member absent, which is not the same as {"usage":{}}, where an empty
    // Usage is present.
    EXPECT_EQ(fromJSON<TurnCompleted>(parse(R"({"stopReason":null,"usage":null})")), TurnCompleted{});
    // Keys a record does not know are dropped.
    const TextChunk chunk =
        fromJSON<TextChunk>(parse(R"({"messageID":"m","text":"t","isPartial":false,"extra":1})"));
    // Canonical text lists keys alphabetically, hence isPartial first. The unknown key was lost on
    // reading, so rewriting a record does not carry it along.
    EXPECT_EQ(toJSONText(chunk), R"({"isPartial":false,"messageID":"m","text":"t"})");
}

TEST(AgentEventPayloads, AgentErrorWithNullNativeReadsBackWithoutIt) {
    // A present JSON null is written as it stands, but null reads as absence, so this one
    // value does not survive a round trip.
    const AgentError error{false, "boom", JSONValue()};
    EXPECT_EQ(toJSONText(error), R"({"message":"boom","native":null,"recoverable":false})");
    // The tree passed here still holds the null key; it is the reading that turns it into
    // std::nullopt.
    const AgentError back = fromJSON<AgentError>(toJSON(error));
    EXPECT_EQ(back.native, std::nullopt);
    EXPECT_NE(back, error);
}

// ---------------------------------------------------------------------------------------------
// Usage.

TEST(Usage, EmptyObjectIsAUsageOfNothing) {
    // No member of Usage is required, so {} reads without error. The counts stay absent, and
    // writing gives {} again with no zeros filled in.
    const Usage empty = fromJSON<Usage>(parse("{}"));
    EXPECT_EQ(empty, Usage{});
    EXPECT_EQ(empty.totalTokens(), 0);
    EXPECT_EQ(toJSONText(empty), "{}");
}

// The first row uses powers of two, 1+2+4+8+16 = 31, so a total that misses one count tells which:
// 27 would mean the 4 was left out. The last row gives 1+2+3+4+5 = 15, with the cost of 9.0 and
// the context of 100 ignored.
TEST(Usage, TotalTokensAddsTheFiveCounts) {
    struct Row {
        Usage usage;
        std::int64_t total;
    } rows[] = {
        {Usage{1, 2, 4, 8, 16, std::nullopt, std::nullopt}, 31},
        {Usage{.inputTokens = 5, .reasoningTokens = 7}, 12},    // absent counts are 0
        {Usage{.costUSD = 3.5, .contextInputTokens = 1000}, 0}, // neither cost nor context counts
        {Usage{1, 2, 3, 4, 5, 9.0, 100}, 15},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.usage.totalTokens(), r.total) << toJSONText(r.usage);

    // A sum past the range stops at the bound rather than wrapping to a negative total.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ((Usage{.inputTokens = max, .outputTokens = 1}).totalTokens(), max);
    // The bound has to hold at each addition and not just at the end: two counts already reach it
    // and the third must not move it. Signed overflow is undefined behaviour in C++, so it has to
    // be prevented before adding and cannot be detected from the sum.
    EXPECT_EQ((Usage{.inputTokens = max, .cachedInputTokens = max, .outputTokens = max}).totalTokens(), max);
}

// ---------------------------------------------------------------------------------------------
// RunFinished and NoteEvent: the two records whose booleans depart from the standard rules.

TEST(RunFinished, WaitingOnBackgroundIsAlwaysWrittenAndDefaultsToFalse) {
    // Writing keeps the false explicit. Reading is more lenient than for TextChunk, where a
    // missing isPartial is an error: here a missing key and a null both count as false. A value of
    // another type, such as "no", still fails.
    const RunFinished finished{RunFinished::Outcome::completed, std::nullopt, std::nullopt, std::nullopt,
                               false};
    EXPECT_EQ(toJSONText(finished), R"({"outcome":"completed","waitingOnBackground":false})");
    for (const char* json :
         {R"({"outcome":"completed"})", R"({"outcome":"completed","waitingOnBackground":null})",
          R"({"outcome":"completed","waitingOnBackground":false})"})
        EXPECT_FALSE(fromJSON<RunFinished>(parse(json)).waitingOnBackground) << json;
    EXPECT_TRUE(fromJSON<RunFinished>(parse(R"({"outcome":"errored","waitingOnBackground":true})"))
                    .waitingOnBackground);
}

TEST(NoteEvent, PlainNoteIsItsTextAlone) {
    // Just the text is set, so neither the false flags nor the absent optional members may leave a
    // key.
    const NoteEvent note{.text = "Autoship: merged into main"};
    EXPECT_EQ(toJSONText(note), R"({"text":"Autoship: merged into main"})");
    EXPECT_EQ(fromJSON<NoteEvent>(parse(R"({"text":"Autoship: merged into main"})")), note);
}

TEST(NoteEvent, FlagsAreWrittenOnlyWhenTrue) {
    const char* flags[] = {"autoshipShipped", "lockEvent", "vmMonitor", "narratesTool"};
    // Maps a key to its member. A key that matches no branch ends at narratesTool, so a flag added
    // to the list above needs a branch here too, or it is checked against the wrong member.
    auto flagOf = [](const NoteEvent& n, std::string_view key) {
        if (key == "autoshipShipped") return n.autoshipShipped;
        if (key == "lockEvent") return n.lockEvent;
        if (key == "vmMonitor") return n.vmMonitor;
        return n.narratesTool;
    };
    for (const char* flag : flags) {
        // A std::string, because + cannot join a raw literal to a char pointer. For "vmMonitor"
        // the first text becomes {"text":"x","vmMonitor":true}.
        const std::string key = flag;
        const NoteEvent isTrue = fromJSON<NoteEvent>(parse(R"({"text":"x",")" + key + R"(":true})"));
        const NoteEvent isFalse = fromJSON<NoteEvent>(parse(R"({"text":"x",")" + key + R"(":false})"));
        const NoteEvent isNull = fromJSON<NoteEvent>(parse(R"({"text":"x",")" + key + R"(":null})"));
        EXPECT_TRUE(flagOf(isTrue, key)) << key;
        EXPECT_FALSE(flagOf(isFalse, key)) << key;
        EXPECT_FALSE(flagOf(isNull, key)) << key;
        // Only the one flag that is true comes back out.
        EXPECT_EQ(toJSON(isTrue), parse(R"({"text":"x",")" + key + R"(":true})")) << key;
        // The false that was read is not written back, so a note with an explicit false and a note
        // without the key give the same text.
        EXPECT_EQ(toJSONText(isFalse), R"({"text":"x"})") << key;
    }
}

TEST(NoteEvent, FullNoteRoundTrips) {
    // Flags, a nested lock and a nested stall are coded together here. The stall's resolution is
    // left absent, so its key must be missing from the inner object while the rest of that object
    // is written.
    const NoteEvent note{
        .text = "Waiting for lock on a.txt",
        .icon = "lock",
        .autoshipShipped = true,
        .lockEvent = true,
        .lock = NoteLock{NoteLock::State::waiting, {"a.txt"}},
        .toolCallID = "toolu_3",
        .vmMonitor = true,
        .narratesTool = true,
        .processStall = ProcessStallNote{"st", "cargo build", 2, 60, std::nullopt},
    };
    expectCodedAs(
        note, R"({"text":"Waiting for lock on a.txt","icon":"lock","autoshipShipped":true,"lockEvent":true,
        "lock":{"state":"waiting","paths":["a.txt"]},"toolCallID":"toolu_3","vmMonitor":true,"narratesTool":true,
        "processStall":{"id":"st","label":"cargo build","pidCount":2,"idleSeconds":60}})");
}

TEST(NoteEvent, FamiliesAreToldByAnExactPrefix) {
    // The colon is part of each prefix, which is why "Autoship merged" in the rows below belongs
    // to neither family.
    EXPECT_EQ(NoteEvent::autoshipPrefix, "Autoship:");
    EXPECT_EQ(NoteEvent::skerrowPrefix, "skerrow:");
    struct Row {
        const char* text;
        bool autoship;
        bool skerrow;
    } rows[] = {
        {"Autoship: merged", true, false},
        {"Autoship:", true, false}, // the prefix alone counts
        {"autoship: merged", false, false},
        {"AUTOSHIP: merged", false, false},
        {" Autoship: merged", false, false},
        {"Autoship merged", false, false},
        {"skerrow: landed 3 commits", false, true},
        {"skerrow:", false, true},
        {"Skerrow: landed", false, false},
        {"\tskerrow: landed", false, false},
        {"", false, false},
    };
    // Both predicates run on each row, so a text of one family is also shown not to belong to the
    // other. Letter case and leading white space are not forgiven.
    for (const Row& r : rows) {
        const NoteEvent note{.text = r.text};
        EXPECT_EQ(note.isAutoship(), r.autoship) << '"' << r.text << '"';
        EXPECT_EQ(note.isSkerrow(), r.skerrow) << '"' << r.text << '"';
    }
}

// ---------------------------------------------------------------------------------------------
// Equality.

TEST(AgentEventPayloads, EqualityIsFieldByFieldWithCanonicalText) {
    // "é" precomposed and as "e" with a combining acute accent.
    EXPECT_EQ((TextChunk{"m", "caf\xC3\xA9", false, std::nullopt}),
              (TextChunk{"m", "cafe\xCC\x81", false, std::nullopt}));
    // Only canonically equivalent spellings count as the same text; letter case still tells two
    // texts apart.
    EXPECT_NE((TextChunk{"m", "Cafe", false, std::nullopt}), (TextChunk{"m", "cafe", false, std::nullopt}));
    EXPECT_NE((TextChunk{"m", "t", false, std::nullopt}), (TextChunk{"m", "t", true, std::nullopt}));
    EXPECT_NE((TextChunk{"m", "t", false, std::nullopt}), (TextChunk{"m", "t", false, ""})); // absent ≠ empty
    EXPECT_NE((FileChange{"a", FileChange::ChangeKind::add, {}, {}}),
              (FileChange{"a", FileChange::ChangeKind::update, {}, {}}));
    // An explicit 0 and an absent count lead to the same total but are different values.
    EXPECT_NE((Usage{.inputTokens = 0}), Usage{});
    // A cost that is not a number equals nothing, itself included.
    const Usage nan{.costUSD = std::nan("")};
    EXPECT_NE(nan, nan);
    // Costs compare as doubles, for which the two zeros are equal although their sign bits differ.
    // Comparing bytes instead would separate them.
    EXPECT_EQ((Usage{.costUSD = 0.0}), (Usage{.costUSD = -0.0}));
    // Nested records compare by the same rules.
    EXPECT_NE((RunFinished{.totalUsage = Usage{.outputTokens = 1}}),
              (RunFinished{.totalUsage = Usage{.outputTokens = 2}}));
    EXPECT_NE((NoteEvent{.text = "t", .lock = NoteLock{NoteLock::State::waiting, {"a"}}}),
              (NoteEvent{.text = "t", .lock = NoteLock{NoteLock::State::acquired, {"a"}}}));
    // Comparison reaches into the JSON tree: both inputs have the same key and differ only in its
    // value.
    EXPECT_NE((ToolCall{"t", "n", JSONValue::object({{"a", 1}}), {}}),
              (ToolCall{"t", "n", JSONValue::object({{"a", 2}}), {}}));
    EXPECT_NE((Raw{JSONValue()}), (Raw{JSONValue(false)}));
}

} // namespace
} // namespace morvane
