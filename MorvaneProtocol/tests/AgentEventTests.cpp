/*
 * Checks that an agent event, an envelope around one of nineteen kinds, survives coding to JSON
 * and back, and fails at the right key when the JSON is wrong. makeEvent and eventText build the
 * same envelope as a value and as text, so that one can be compared with the other. kindTable
 * supplies sample kinds to the tests that run over all of them, and eventDecodeError turns a
 * failed decode into an error to inspect. The tests go from the kinds through the envelope's keys,
 * number and dates to nesting depth and the one-line form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Returns the CodingError of a decode that has to fail, so callers can check its kind and path. If
// decoding succeeds, the test is marked failed and an invalidValue error comes back. No test here
// expects that kind, so the caller's own check fails too and cannot pass by chance. Exceptions not
// derived from CodingError pass through.
CodingError eventDecodeError(std::string_view text) {
    try {
        (void)fromJSON<AgentEvent>(parse(text));
    } catch (const CodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded without error: " << text;
    return CodingError(CodingError::Kind::invalidValue, "none");
}

// An event around `kindJSON`, with every envelope key present.
std::string eventText(std::string_view kindJSON) {
    // Holds the five required keys. nativeType is not among them, so an event read from this text
    // equals one from makeEvent only if std::nullopt was passed for it.
    return std::string(R"({"sessionID":"S-1","seq":7,"at":760000000.25,"backend":"claudeCode","kind":)") +
           std::string(kindJSON) + "}";
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // A pattern that is not found fails the test, since the caller would otherwise go on with
    // unaltered text. The condition on the next step keeps npos away from replace, which would
    // throw std::out_of_range.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Session, number, date and backend equal those in eventText. The date ends in .25, which a double
// holds exactly and which needs no more than milliseconds, so the exact date forms can carry it
// without rounding.
AgentEvent makeEvent(AgentEvent::Kind kind, std::optional<std::string> nativeType = "assistant") {
    return AgentEvent{SessionID("S-1"),
                      7,
                      Date::fromReferenceSeconds(760000000.25),
                      BackendID::claudeCode,
                      std::move(nativeType),
                      std::move(kind)};
}

const Date someDate = Date::fromReferenceSeconds(760000123.5);

// One kind per case, with optional fields present, and again with them absent where the
// payload has any. `type` is the expected "type" string.
struct KindRow {
    const char* type;
    AgentEvent::Kind kind;
};

// Feeds the round-trip test and the merge test. A case added to AgentEvent::Kind needs a row here
// as well, because the round-trip test counts the distinct names. chunk is used by three text
// kinds and call by two tool kinds, so those rows differ in nothing but the case.
std::vector<KindRow> kindTable() {
    const TextChunk chunk{"msg_1", "Looking at the tests.", true, "toolu_0"};
    const TextChunk bareChunk{"msg_1", "", false};
    const ToolCall call{"toolu_1", "Bash", JSONValue::object({{"command", "ls -la"}, {"timeout", 30}}),
                        "toolu_0"};
    const ToolCall bareCall{"toolu_1", "Bash", JSONValue()};
    // 0.0125 has no exact binary form, so the round trip through text also shows that the printed
    // number reads back as the same double.
    const Usage usage{100, 2000, 300, 40, 5, 0.0125, 2400};
    // The outer braces are the case and the inner ones its payload, so kind::Usage{{}} is a usage
    // event holding an empty Usage. The first approvalRequested row names session S-other, unlike
    // the S-1 of the envelope, so mixing up the two would fail the comparison.
    return {
        {"sessionStarted", kind::SessionStarted{{"cc-1", "opus", "/w", {"Bash", "Edit"}, "/home/u/t.jsonl"}}},
        {"sessionStarted", kind::SessionStarted{{"cc-1", "opus", "/w", {}}}},
        {"userText", kind::UserText{chunk}},
        {"userText", kind::UserText{bareChunk}},
        {"assistantText", kind::AssistantText{chunk}},
        {"assistantText", kind::AssistantText{bareChunk}},
        {"thinking", kind::Thinking{chunk}},
        {"thinking", kind::Thinking{bareChunk}},
        {"toolCallStarted", kind::ToolCallStarted{call}},
        {"toolCallStarted", kind::ToolCallStarted{bareCall}},
        {"toolCallInputDelta", kind::ToolCallInputDelta{{"toolu_1", R"({"command":"l)"}}},
        {"toolCallInputDelta", kind::ToolCallInputDelta{{"toolu_1", ""}}},
        {"toolCallCompleted", kind::ToolCallCompleted{call}},
        {"toolCallCompleted", kind::ToolCallCompleted{bareCall}},
        {"toolResult",
         kind::ToolResult{{"toolu_1", JSONValue::array({JSONValue::object({{"type", "text"}})}), true}}},
        {"toolResult", kind::ToolResult{{"toolu_1", JSONValue(), false}}},
        {"fileChange", kind::FileChange{{"src/a.cpp", FileChange::ChangeKind::remove, "toolu_1", "-12"}}},
        {"fileChange", kind::FileChange{{"src/a.cpp", FileChange::ChangeKind::add}}},
        {"approvalRequested",
         kind::ApprovalRequested{{ApprovalID("A-1"), SessionID("S-other"), "toolu_1", "Bash",
                                  JSONValue::object({{"command", "rm -rf build"}}), "Run rm -rf build",
                                  Risk::destructive, Decision::deny("too broad"), someDate}}},
        {"approvalRequested",
         kind::ApprovalRequested{{ApprovalID("A-1"), SessionID("S-1"), std::nullopt, "Bash", JSONValue(), "",
                                  Risk::unknown, std::nullopt, someDate}}},
        {"approvalResolved",
         kind::ApprovalResolved{{ApprovalID("A-1"), Decision::allowAlways(AlwaysScope::toolName),
                                 "Mac \xC2\xB7 1234abcd", someDate}}},
        {"usage", kind::Usage{usage}},
        {"usage", kind::Usage{{}}},
        {"rateLimit", kind::RateLimit{{"allowed", "five_hour", someDate, true, "allowed"}}},
        {"rateLimit", kind::RateLimit{{}}},
        {"codexUsage", kind::CodexUsage{{CodexUsageWindow{42.5, 10080, someDate}}}},
        {"codexUsage", kind::CodexUsage{{}}},
        {"turnCompleted", kind::TurnCompleted{{"end_turn", usage}}},
        {"turnCompleted", kind::TurnCompleted{{}}},
        {"runFinished", kind::RunFinished{{RunFinished::Outcome::interrupted, "Done.", usage, 93000, true}}},
        {"runFinished", kind::RunFinished{{RunFinished::Outcome::completed}}},
        {"error", kind::Error{{true, "Overloaded", JSONValue::object({{"type", "overloaded_error"}})}}},
        {"error", kind::Error{{false, "Process exited"}}},
        {"note",
         kind::Note{{"Waiting for lock", "lock", true, true, NoteLock{NoteLock::State::acquired, {"a"}},
                     "toolu_1", true, true, ProcessStallNote{"st-1", "npm test", 2, 300, "killed"}}}},
        {"note", kind::Note{{.text = "Autoship: merged"}}},
        {"raw", kind::Raw{{JSONValue::object({{"type", "system"}, {"subtype", "compact_boundary"}})}}},
        {"raw", kind::Raw{{JSONValue()}}},
    };
}

// ---------------------------------------------------------------------------------------------
// The kinds.

TEST(AgentEventKind, CasesAreTheNineteenInDeclarationOrder) {
    // Order is compared as well as names, so moving a case within the variant fails here too.
    const std::vector<std::string_view> expected = {
        "sessionStarted",
        "userText",
        "assistantText",
        "thinking",
        "toolCallStarted",
        "toolCallInputDelta",
        "toolCallCompleted",
        "toolResult",
        "fileChange",
        "approvalRequested",
        "approvalResolved",
        "usage",
        "rateLimit",
        "codexUsage",
        "turnCompleted",
        "runFinished",
        "error",
        "note",
        "raw",
    };
    std::vector<std::string_view> names;
    // mp_rename turns the variant type into a plain type list with the same members, and
    // mp_for_each passes a value-initialized object of each in turn. Each case must therefore be
    // constructible without arguments. The object only carries its type, and typeName is read
    // through decltype.
    boost::mp11::mp_for_each<boost::mp11::mp_rename<AgentEvent::Kind::Storage, boost::mp11::mp_list>>(
        [&](auto c) { names.push_back(decltype(c)::typeName); });
    EXPECT_EQ(names, expected);
}

TEST(AgentEventKind, EveryKindRoundTripsInEveryExactDateForm) {
    // These four forms keep the quarter second of the sample date. DateCoding::iso8601 is not
    // among them because it writes whole seconds and the event would not come back equal.
    const CodingOptions forms[] = {
        {DateCoding::secondsSinceReferenceDate},
        {DateCoding::secondsSince1970},
        {DateCoding::millisecondsSince1970},
        {DateCoding::iso8601FractionalSeconds},
    };
    std::vector<std::string> covered;
    for (const KindRow& row : kindTable()) {
        covered.emplace_back(row.type);
        EXPECT_EQ(row.kind.tag(), row.type);
        for (const CodingOptions& options : forms) {
            // Each row goes through a JSON tree and back, through text and back, and then as a
            // kind by itself. Writer and reader get the same options, since nothing in the JSON
            // says which date form was used.
            const AgentEvent event = makeEvent(row.kind);
            const JSONValue json = toJSON(event, options);
            const JSONValue* kindJSON = json["kind"];
            // ASSERT ends the test at this point, because the lines after it dereference the
            // pointer.
            ASSERT_NE(kindJSON, nullptr);
            ASSERT_NE((*kindJSON)["type"], nullptr);
            EXPECT_EQ(*(*kindJSON)["type"], JSONValue(row.type));
            EXPECT_EQ(fromJSON<AgentEvent>(json, options), event) << json.canonicalString();
            // Through text too, as transcripts hold it.
            EXPECT_EQ(fromJSONText<AgentEvent>(toJSONText(event, options), options), event) << row.type;
            // A kind coded alone takes the same form as inside an event.
            EXPECT_EQ(toJSON(row.kind, options), *kindJSON);
            EXPECT_EQ(fromJSON<AgentEvent::Kind>(*kindJSON, options), row.kind);
        }
    }
    // std::unique removes only neighbouring duplicates, so the names have to be sorted first.
    std::sort(covered.begin(), covered.end());
    covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
    // A case with two rows counts once, and a case without a row would leave the count at 18.
    EXPECT_EQ(covered.size(), 19u);
}

TEST(AgentEventKind, PayloadKeysStandBesideTypeInOneObject) {
    for (const KindRow& row : kindTable()) {
        // The payload's own coding with "type" added: nothing nested under a key of its own,
        // and no payload key lost to the merge.
        JSONValue expected = std::visit([](const auto& c) { return toJSON(c.payload); }, row.kind.value);
        // The case name is written into the payload's own object, so a payload with a key called
        // "type" would lose it. FileChange calls its key "kind" and does not collide.
        ASSERT_FALSE(expected.objectValue()->contains("type")) << row.type;
        expected.mutableObject()->set("type", JSONValue(row.type));
        EXPECT_EQ(toJSON(row.kind), expected) << row.type;
    }
}

TEST(AgentEventKind, PinnedCodedForms) {
    // The change kind's "kind" sits beside "type", and one level below the event's "kind".
    const AgentEvent change =
        makeEvent(kind::FileChange{{"a.txt", FileChange::ChangeKind::remove}}, std::nullopt).withSeq(3);
    // Keys stand in alphabetical order at both levels. ChangeKind::remove appears as "delete", and
    // the absent nativeType, toolCallID and diffHint leave no keys.
    EXPECT_EQ(
        toJSONText(change),
        R"({"at":760000000.25,"backend":"claudeCode","kind":{"kind":"delete","path":"a.txt","type":"fileChange"},)"
        R"("seq":3,"sessionID":"S-1"})");
    // An approval's own session identifier is read independently of the event's.
    const AgentEvent approval = fromJSON<AgentEvent>(parse(eventText(
        R"({"type":"approvalRequested","id":"A-9","sessionID":"S-2","toolName":"Edit","input":{},"title":"Edit a",
            "risk":"write","createdAt":760000000})")));
    // The envelope from eventText says S-1 and the payload says S-2. The two keys live at
    // different levels, and neither may stand in for the other on reading or on writing.
    EXPECT_EQ(approval.sessionID, SessionID("S-1"));
    const ApprovalRequest* request = approval.kind.payloadIf<kind::ApprovalRequested>();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->sessionID, SessionID("S-2"));
    const JSONValue approvalJSON = toJSON(approval);
    EXPECT_EQ(*approvalJSON["sessionID"], JSONValue("S-1"));
    EXPECT_EQ(*(*approvalJSON["kind"])["sessionID"], JSONValue("S-2"));
    // A usage of nothing is "type" alone, and reads back as such.
    EXPECT_EQ(toJSONText(AgentEvent::Kind(kind::Usage{})), R"({"type":"usage"})");
    EXPECT_EQ(fromJSON<AgentEvent::Kind>(parse(R"({"type":"usage"})")), AgentEvent::Kind(kind::Usage{}));
}

TEST(AgentEventKind, SharedPayloadsAreToldApartByTheirCase) {
    // Three cases hold the same TextChunk type, so equality and coding have to look at which case
    // is active and not just at the payload. On reading, only "type" can decide, as the remaining
    // keys would fit all three.
    const TextChunk chunk{"m", "same words", false};
    const AgentEvent user = makeEvent(kind::UserText{chunk});
    const AgentEvent assistant = makeEvent(kind::AssistantText{chunk});
    EXPECT_NE(user, assistant);
    EXPECT_NE(user.kind, AgentEvent::Kind(kind::Thinking{chunk}));
    const JSONValue userJSON = toJSON(user);
    const JSONValue assistantJSON = toJSON(assistant);
    EXPECT_EQ(*(*userJSON["kind"])["type"], JSONValue("userText"));
    EXPECT_EQ(*(*assistantJSON["kind"])["type"], JSONValue("assistantText"));
    EXPECT_EQ(fromJSON<AgentEvent>(toJSON(assistant)).kind.tag(), "assistantText");

    const ToolCall call{"t", "Read", JSONValue::object({{"path", "a"}})};
    EXPECT_NE(AgentEvent::Kind(kind::ToolCallStarted{call}), AgentEvent::Kind(kind::ToolCallCompleted{call}));
    EXPECT_EQ(AgentEvent::Kind(kind::ToolCallStarted{call}), AgentEvent::Kind(kind::ToolCallStarted{call}));
}

TEST(AgentEventKind, UnknownTypeNamesTheTextAsRead) {
    // Names are matched exactly and repeated unchanged in the message. An empty name thus leaves
    // "Unknown event kind " with its trailing blank, and "note " is not trimmed into a valid name.
    struct Row {
        const char* type;
        const char* description;
    } rows[] = {
        {"UserText", "Unknown event kind UserText"}, // letter case counts
        {"", "Unknown event kind "},
        {"user_text", "Unknown event kind user_text"},
        {"approvalrequested", "Unknown event kind approvalrequested"},
        {"note ", "Unknown event kind note "},
    };
    for (const Row& r : rows) {
        // The payload is not looked at: these keys would make a valid TextChunk.
        const CodingError e = eventDecodeError(eventText(
            std::string(R"({"type":")") + r.type + R"(","messageID":"m","text":"t","isPartial":false})"));
        EXPECT_EQ(e.kind(), CodingError::Kind::dataCorrupted) << r.type;
        EXPECT_EQ(e.debugDescription(), r.description);
        EXPECT_EQ(e.codingPath(), "kind.type");
    }
}

TEST(AgentEventKind, MalformedKindObjectsFailTheEvent) {
    // Errors inside the kind carry the event's "kind" as first path part. In the fileChange row
    // the path is "kind.kind", the event's key followed by the record's own key. A kind that is a
    // string and no object fails at "kind" itself, as there is no "type" to look up.
    struct Row {
        const char* kind;
        CodingError::Kind error;
        const char* path;
    } rows[] = {
        // Every key of a TextChunk, but no "type".
        {R"({"messageID":"m","text":"t","isPartial":false})", CodingError::Kind::keyNotFound, "kind.type"},
        {R"({"type":null,"messageID":"m","text":"t","isPartial":false})", CodingError::Kind::valueNotFound,
         "kind.type"},
        {R"({"type":17})", CodingError::Kind::typeMismatch, "kind.type"},
        {R"("userText")", CodingError::Kind::typeMismatch, "kind"},
        {R"({"type":"fileChange","path":"a","kind":"moved"})", CodingError::Kind::dataCorrupted, "kind.kind"},
        {R"({"type":"toolCallInputDelta","toolCallID":"t"})", CodingError::Kind::keyNotFound,
         "kind.partialJSON"},
        {R"({"type":"runFinished","outcome":"done"})", CodingError::Kind::dataCorrupted, "kind.outcome"},
        {R"({"type":"usage","outputTokens":"3"})", CodingError::Kind::typeMismatch, "kind.outputTokens"},
        {R"({"type":"approvalResolved","id":"A","decision":{"type":"maybe"},"decidedBy":"x","decidedAt":1})",
         CodingError::Kind::dataCorrupted, "kind.decision.type"},
        {R"({"type":"raw"})", CodingError::Kind::keyNotFound, "kind.native"},
    };
    for (const Row& r : rows) {
        const CodingError e = eventDecodeError(eventText(r.kind));
        EXPECT_EQ(e.kind(), r.error) << r.kind << ": " << e.what();
        EXPECT_EQ(e.codingPath(), r.path) << r.kind;
    }
}

// ---------------------------------------------------------------------------------------------
// The envelope.

TEST(AgentEvent, NativeTypeMissingOrNullIsAbsentAndStaysOut) {
    const std::string kindJSON = R"({"type":"note","text":"hi"})";
    const std::string withNull = R"({"sessionID":"S-1","seq":7,"at":760000000.25,"backend":"claudeCode",)"
                                 R"("nativeType":null,"kind":)" +
                                 kindJSON + "}";
    // A missing key and a null one end the same way: both read as std::nullopt, and writing drops
    // the key without repeating the null.
    for (const std::string& text : {eventText(kindJSON), withNull}) {
        const AgentEvent event = fromJSON<AgentEvent>(parse(text));
        EXPECT_EQ(event.nativeType, std::nullopt) << text;
        EXPECT_FALSE(toJSON(event).objectValue()->contains("nativeType")) << text;
        EXPECT_EQ(event, makeEvent(kind::Note{{.text = "hi"}}, std::nullopt));
    }
    const AgentEvent named = makeEvent(kind::Note{{.text = "hi"}}, "system");
    EXPECT_EQ(*toJSON(named)["nativeType"], JSONValue("system"));
    EXPECT_NE(named, makeEvent(kind::Note{{.text = "hi"}}, std::nullopt));
    EXPECT_NE(named, makeEvent(kind::Note{{.text = "hi"}}, ""));
}

TEST(AgentEvent, RequiredEnvelopeKeysFailWhenMissingNullOrIllTyped) {
    const JSONValue full = parse(eventText(R"({"type":"usage"})"));
    // The unaltered JSON has to decode first, so that the failures below can only come from the
    // one key each copy changes.
    ASSERT_NO_THROW((void)fromJSON<AgentEvent>(full));
    for (const char* key : {"sessionID", "seq", "at", "backend", "kind"}) {
        JSONValue missing = full;
        missing.mutableObject()->erase(key);
        JSONValue null = full;
        null.mutableObject()->set(key, JSONValue());
        JSONValue wrong = full;
        // An empty array is the wrong type for all five keys, which take two strings, two numbers
        // and an object.
        wrong.mutableObject()->set(key, JSONValue::array({}));
        // Missing, null and wrong type must stay three separate error kinds. The table points at
        // the values without copying them, which holds because they live until the end of the loop
        // body.
        const std::pair<const JSONValue*, CodingError::Kind> cases[] = {
            {&missing, CodingError::Kind::keyNotFound},
            {&null, CodingError::Kind::valueNotFound},
            {&wrong, CodingError::Kind::typeMismatch},
        };
        for (auto [json, kind] : cases) {
            const CodingError e = eventDecodeError(json->canonicalString());
            EXPECT_EQ(e.kind(), kind) << json->canonicalString();
            EXPECT_EQ(e.codingPath(), key) << json->canonicalString();
        }
    }
    // A backend outside the list fails like any enumeration text.
    const CodingError backend =
        eventDecodeError(replaced(eventText(R"({"type":"usage"})"), R"("claudeCode")", R"("ClaudeCode")"));
    // A string of the right type that is not in the list is dataCorrupted, not typeMismatch. It
    // differs from the valid name by a single capital.
    EXPECT_EQ(backend.kind(), CodingError::Kind::dataCorrupted);
    EXPECT_EQ(backend.codingPath(), "backend");
}

TEST(AgentEvent, UnknownKeysAreDropped) {
    // Unknown keys stand both in the envelope (extra, version) and in the kind (colour). lock is a
    // known optional key whose null reads as absent, so it is gone after writing too.
    const AgentEvent event = fromJSON<AgentEvent>(parse(
        R"({"sessionID":"S-1","seq":7,"at":760000000.25,"backend":"claudeCode","kind":{"type":"note","text":"hi",)"
        R"("colour":"red","lock":null},"extra":{"deep":[1]},"version":2})"));
    EXPECT_EQ(event, makeEvent(kind::Note{{.text = "hi"}}, std::nullopt));
    EXPECT_EQ(toJSON(event), parse(eventText(R"({"type":"note","text":"hi"})")));
}

TEST(AgentEvent, SeqIsAnExactUnsigned64BitInteger) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const AgentEvent event = makeEvent(kind::Usage{}).withSeq(max);
    const std::string text = toJSONText(event);
    // 2^64 - 1 must appear digit for digit. A signed conversion would print -1, and a double would
    // round it up to 18446744073709551616.
    EXPECT_NE(text.find(R"("seq":18446744073709551615)"), std::string::npos) << text;
    EXPECT_EQ(fromJSONText<AgentEvent>(text).seq, max);
    // Above 2^53 a double would round; the number must not pass through one.
    EXPECT_EQ(fromJSONText<AgentEvent>(toJSONText(event.withSeq(9007199254740993ull))).seq,
              9007199254740993ull);

    // A looser conversion would let several of these through: -1 would wrap to the maximum,
    // 18446744073709551617 to 1, and -0.5 would be cut to 0. 1e20 is a whole number but past the
    // range. They are all JSON numbers, so the error is dataCorrupted, whereas the string "7"
    // below is a typeMismatch.
    for (const char* seq : {"-1", "18446744073709551616", "18446744073709551617", "1e20", "-0.5", "1.5"}) {
        const CodingError e = eventDecodeError(
            replaced(eventText(R"({"type":"usage"})"), R"("seq":7)", std::string(R"("seq":)") + seq));
        EXPECT_EQ(e.codingPath(), "seq") << seq;
        EXPECT_EQ(e.kind(), CodingError::Kind::dataCorrupted) << seq;
    }
    EXPECT_EQ(
        eventDecodeError(replaced(eventText(R"({"type":"usage"})"), R"("seq":7)", R"("seq":"7")")).kind(),
        CodingError::Kind::typeMismatch);
}

TEST(AgentEvent, WithSeqReplacesOnlyTheNumber) {
    const AgentEvent original = makeEvent(kind::AssistantText{{"m", "hello", false}});
    // withSeq returns a changed copy and leaves the original at 7, so a caller has to keep the
    // result. Going to 8 and back to 7 gives an equal event, which shows that nothing else changed
    // on the way.
    const AgentEvent renumbered = original.withSeq(8);
    EXPECT_EQ(original.seq, 7u);
    EXPECT_EQ(renumbered.seq, 8u);
    EXPECT_NE(renumbered, original);
    EXPECT_EQ(renumbered.withSeq(7), original);
    EXPECT_EQ(original.withSeq(7), original);
    EXPECT_EQ(renumbered.sessionID, original.sessionID);
    EXPECT_EQ(renumbered.at, original.at);
    EXPECT_EQ(renumbered.backend, original.backend);
    EXPECT_EQ(renumbered.nativeType, original.nativeType);
    EXPECT_EQ(renumbered.kind, original.kind);
}

TEST(AgentEvent, DatesCompareExactlyAndTakeTheCodersForm) {
    const AgentEvent event = makeEvent(kind::Thinking{{"m", "hmm", true}});
    AgentEvent later = event;
    // A quarter second is exact at this size of number, so the two dates really differ and
    // rounding cannot bring them together.
    later.at = event.at.addingSeconds(0.25);
    EXPECT_NE(later, event);

    // Whole-second ISO text drops the fraction: everything else survives, the event does not.
    const CodingOptions wholeSeconds{DateCoding::iso8601};
    const JSONValue json = toJSON(event, wholeSeconds);
    // 760000000 seconds from the start of 2001 are 8796 days and 25600 seconds. 8766 days reach 1
    // January 2025, 30 more reach the 31st, and 25600 seconds are 07:06:40. The .25 is dropped.
    EXPECT_EQ(*json["at"], JSONValue("2025-01-31T07:06:40Z"));
    AgentEvent back = fromJSON<AgentEvent>(json, wholeSeconds);
    EXPECT_NE(back, event);
    EXPECT_EQ(back.at, Date::fromReferenceSeconds(760000000));
    // Putting the date back makes the events equal again, so the fraction was the only thing lost.
    back.at = event.at;
    EXPECT_EQ(back, event);

    // Writer and reader must agree on the form; the event cannot tell one from another.
    EXPECT_EQ(eventDecodeError(toJSONText(event, wholeSeconds)).codingPath(), "at");
}

// An agent's line nested as deep as the parser takes is kept as a raw event two levels further
// down; it must survive being written to the history and read back, in both writers' forms.
TEST(AgentEvent, TheDeepestParsableLineSurvivesAsARawEvent) {
    // The object is the first level and levels - 1 arrays follow inside it: nested(3) gives
    // {"type":"mystery","x":[[1]]}. levels must be at least 1, because 0 - 1 wraps around for
    // std::size_t.
    auto nested = [](std::size_t levels) {
        std::string inner = std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']');
        return R"({"type":"mystery","x":)" + inner + "}";
    };
    const std::string deepestLine = nested(JSONValue::maxDepth);
    // One level more is refused, which shows that deepestLine sits exactly on the parser's limit.
    EXPECT_THROW(JSONValue::parse(nested(JSONValue::maxDepth + 1)), JSONError);
    const AgentEvent event =
        makeEvent(AgentEvent::Kind(kind::Raw{{JSONValue::parse(deepestLine)}}), "mystery");

    for (const CodingOptions& options :
         {CodingOptions{}, CodingOptions{.dates = DateCoding::iso8601FractionalSeconds}}) {
        // The event and its kind add two levels around a value that is already at the limit, so
        // both writers and both readers have to allow for more depth than the plain parser does.
        const std::string line = event.jsonLine(options);
        EXPECT_EQ(AgentEvent::fromJSONLine(line, options), event);
        const std::string canonical = toJSONText(event, options);
        EXPECT_EQ(fromJSONText<AgentEvent>(canonical, options), event);
        // Reading the line form and writing it canonically gives the same text as writing the
        // event directly, so the two forms carry the same content.
        EXPECT_EQ(toJSONText(fromJSONText<AgentEvent>(line, options), options), canonical);
    }

    // Past the writers' bound both refuse alike, rather than write what could not be read.
    JSONValue tooDeep = JSONValue::parse(deepestLine);
    // Each pass wraps the value in a one-element array and so adds one level. It is built in
    // memory because the parser would refuse text this deep. Making the event from it still
    // succeeds; the bound applies when it is written.
    for (std::size_t i = 0; i < JSONValue::recordEnvelopeDepth; ++i)
        tooDeep = JSONValue(JSONArray{std::move(tooDeep)});
    const AgentEvent unwritable = makeEvent(AgentEvent::Kind(kind::Raw{{tooDeep}}));
    EXPECT_THROW((void)unwritable.jsonLine(), JSONError);
    EXPECT_THROW((void)toJSONText(unwritable), JSONError);
}

TEST(AgentEvent, JSONLinesHoldOneEventPerLine) {
    // The text contains real line breaks. They have to be escaped in the output, since a raw one
    // would split the record over two lines.
    const AgentEvent event = makeEvent(kind::UserText{{"m", "first line\nsecond line\r\n", false}});
    const CodingOptions iso{DateCoding::iso8601FractionalSeconds};
    const std::string line = event.jsonLine(iso);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(JSONValue::parse(line), toJSON(event, iso));
    EXPECT_EQ(AgentEvent::fromJSONLine(line, iso), event);
    // The two failures have different types. A line cut before its closing brace is not JSON and
    // gives JSONError, while {"seq":1} parses but lacks required keys and gives CodingError.
    EXPECT_THROW((void)AgentEvent::fromJSONLine(line.substr(0, line.size() - 1), iso), JSONError);
    EXPECT_THROW((void)AgentEvent::fromJSONLine(R"({"seq":1})"), CodingError);
}

} // namespace
} // namespace morvane
