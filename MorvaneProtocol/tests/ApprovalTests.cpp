/*
 * Pins the stored and transmitted form of approval records: key names, enum texts, which keys may
 * be missing or null, and the error each malformed record gives. A value goes through toJSON and
 * is compared with parsed literal text, then fromJSON must bring back an equal value, so the
 * round-trip checks lean on the equality operators that other tests here examine on their own. The
 * small types come first because requests and resolutions embed them, and a failure there usually
 * explains the later ones. The last tests cover the label that names who answered. No state is
 * shared between tests; sampleRequest builds a fresh value on each call.
 */
#include <gtest/gtest.h>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Decodes `text` as T and hands back the coding error, failing the test when there is none.
template <class T> CodingError decodeError(std::string_view text) {
    // Only CodingError is caught. An exception of another type leaves the helper and is reported
    // by GoogleTest as a failure of the calling test.
    try {
        (void)fromJSON<T>(parse(text));
    } catch (const CodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded without error: " << text;
    // ADD_FAILURE records the failure but does not leave the function, and the fatal macros cannot
    // be used in a function that returns a value, so something must be returned. No test here
    // expects the kind invalidValue, so this result cannot pass for a real error.
    return CodingError(CodingError::Kind::invalidValue, "none");
}

// Fills both optional fields, toolCallID and suggested, so that tests can start from a complete
// record and take away or change one thing. The quarter second in createdAt has an exact binary
// form, which lets dates be compared for equality after a round trip.
ApprovalRequest sampleRequest() {
    return ApprovalRequest{
        .id = ApprovalID("A-1"),
        .sessionID = SessionID("S-1"),
        .toolCallID = "toolu_01",
        .toolName = "Bash",
        .input = JSONValue::object({{"command", "rm -rf build"}, {"timeout", 30}}),
        .title = "Run rm -rf build",
        .risk = Risk::destructive,
        .suggested = Decision::deny("too broad"),
        .createdAt = Date::fromReferenceSeconds(760000000.25),
    };
}

// ---------------------------------------------------------------------------------------------
// Risk and AlwaysScope.

TEST(Risk, RawValuesAreCaseNames) {
    // A renamed case would change the text in every stored approval.
    const std::pair<Risk, const char*> table[] = {
        {Risk::readOnly, "readOnly"},       {Risk::write, "write"},
        {Risk::execute, "execute"},         {Risk::network, "network"},
        {Risk::destructive, "destructive"}, {Risk::unknown, "unknown"},
        {Risk::hostExec, "hostExec"},
    };
    // Checks both directions, since writing and reading could disagree on a name and each still
    // look right alone.
    for (auto [risk, raw] : table) {
        EXPECT_EQ(toJSON(risk), JSONValue(raw));
        EXPECT_EQ(fromJSON<Risk>(JSONValue(raw)), risk);
    }
    // The loop cannot notice a case that has no row. This count fails when one is added, as a
    // reminder to extend the table with its text.
    EXPECT_EQ(allCases<Risk>().size(), 7u);
}

TEST(Risk, IsHighForNetworkDestructiveAndHostExecOnly) {
    EXPECT_TRUE(isHigh(Risk::network));
    EXPECT_TRUE(isHigh(Risk::destructive));
    EXPECT_TRUE(isHigh(Risk::hostExec));
    EXPECT_FALSE(isHigh(Risk::unknown)); // unknown is not treated as dangerous
    EXPECT_FALSE(isHigh(Risk::readOnly));
    EXPECT_FALSE(isHigh(Risk::write));
    EXPECT_FALSE(isHigh(Risk::execute));
}

TEST(Risk, UnknownTextFailsRatherThanFallingBack) {
    // The first two differ from "readOnly" in letter case alone, so the match must be exact.
    for (const char* raw : {"readonly", "ReadOnly", "", "high"}) {
        try {
            (void)fromJSON<Risk>(JSONValue(raw));
            ADD_FAILURE() << raw;
        } catch (const CodingError& e) {
            // The value is a string, as expected, but names no case. That is dataCorrupted, not
            // typeMismatch, which is kept for values of the wrong JSON type.
            EXPECT_EQ(e.kind(), CodingError::Kind::dataCorrupted) << raw;
        }
    }
}

TEST(AlwaysScope, RawValuesAndUnknownText) {
    EXPECT_EQ(toJSON(AlwaysScope::session), JSONValue("session"));
    EXPECT_EQ(toJSON(AlwaysScope::toolName), JSONValue("toolName"));
    EXPECT_EQ(toJSON(AlwaysScope::toolNameWithPattern), JSONValue("toolNameWithPattern"));
    EXPECT_EQ(fromJSON<AlwaysScope>(JSONValue("toolNameWithPattern")), AlwaysScope::toolNameWithPattern);
    // "tool" is the beginning of "toolName"; a prefix is not enough to select a scope.
    EXPECT_THROW((void)fromJSON<AlwaysScope>(JSONValue("tool")), CodingError);
}

// Scopes are judged on canonical input text, so the inputs are parsed and rendered first. That
// removes the spacing in `same` and makes it identical to `approved`, while `longer` goes on with
// a comma where `approved` closes its brace.
TEST(AlwaysScope, CoversLaterCallsAsFarAsTheScopeReaches) {
    const std::string approved = parse(R"({"command":"npm test"})").canonicalString();
    const std::string same = parse(R"({ "command" : "npm test" })").canonicalString();
    const std::string longer = parse(R"({"command":"npm test","cwd":"/w"})").canonicalString();
    const std::string other = parse(R"({"command":"npm publish"})").canonicalString();
    struct Row {
        AlwaysScope scope;
        // A reference, so the strings above must outlive the table.
        const std::string& call;
        bool covered;
    } rows[] = {
        {AlwaysScope::session, same, true},    // same canonical text, spacing aside
        {AlwaysScope::session, longer, false}, // contains it, but is not equal
        {AlwaysScope::toolNameWithPattern, same, true},
        {AlwaysScope::toolNameWithPattern, other, false},
        {AlwaysScope::toolName, other, true}, // whatever the input
    };
    // The function receives the scope and two input texts but no tool name. Under toolName an
    // approved "npm test" therefore also covers "npm publish", because the input is not
    // considered.
    for (const Row& r : rows)
        EXPECT_EQ(alwaysScopeCovers(r.scope, approved, r.call), r.covered)
            << rawValue(r.scope) << " " << r.call;
    // A pattern is a text search in the canonical rendering, keys and braces included.
    EXPECT_TRUE(alwaysScopeCovers(AlwaysScope::toolNameWithPattern, R"("command":"npm test")", longer));
}

// ---------------------------------------------------------------------------------------------
// Decision.

TEST(Decision, EveryCaseRoundTripsWithItsKeys) {
    struct Row {
        Decision decision;
        const char* json;
    } rows[] = {
        {Decision::allow(), R"({"type":"allow"})"},
        {Decision::allow(JSONValue::object({{"command", "ls"}})),
         R"({"type":"allow","updatedInput":{"command":"ls"}})"},
        {Decision::allowAlways(AlwaysScope::session), R"({"scope":"session","type":"allowAlways"})"},
        {Decision::allowAlways(AlwaysScope::toolName), R"({"scope":"toolName","type":"allowAlways"})"},
        {Decision::allowAlways(AlwaysScope::toolNameWithPattern),
         R"({"scope":"toolNameWithPattern","type":"allowAlways"})"},
        {Decision::deny(), R"({"type":"deny"})"},
        {Decision::deny("not now"), R"({"reason":"not now","type":"deny"})"},
        {Decision::cancelRun(), R"({"type":"cancelRun"})"},
    };
    // Each row is checked three ways: as a JSON value, as exact text, and decoded back.
    for (const Row& r : rows) {
        EXPECT_EQ(toJSON(r.decision), parse(r.json)) << r.json;
        // The encoded text must be the canonical rendering. The row is rendered canonically too,
        // so the order of keys in the literal does not matter.
        EXPECT_EQ(toJSONText(r.decision), parse(r.json).canonicalString()) << r.json;
        EXPECT_EQ(fromJSON<Decision>(parse(r.json)), r.decision) << r.json;
    }
}

TEST(Decision, CaseTellsDecisionsApart) {
    // deny and allow both carry one optional payload; an empty one of each must still differ.
    EXPECT_NE(Decision::allow(), Decision::deny());
    EXPECT_NE(Decision::deny(), Decision::cancelRun());
    // The payload takes part in equality, not the case alone.
    EXPECT_NE(Decision::deny("a"), Decision::deny());
    EXPECT_NE(Decision::allowAlways(AlwaysScope::session), Decision::allowAlways(AlwaysScope::toolName));
    // JSON numbers compare by value, so an edited input holding 1 equals one holding 1.0.
    EXPECT_EQ(Decision::allow(JSONValue(1)), Decision::allow(JSONValue(1.0)));
    EXPECT_TRUE(Decision::cancelRun().is<Decision::CancelRun>());
    // Must be a fatal assertion, because the next line dereferences the same kind of pointer.
    ASSERT_NE(Decision::deny("x").payloadIf<Decision::Deny>(), nullptr);
    // The decision is a temporary, so its payload pointer is used within the expression that
    // creates it and is not kept.
    EXPECT_EQ(Decision::deny("x").payloadIf<Decision::Deny>()->reason, "x");
    // The tag is the same text that is written under "type".
    EXPECT_EQ(Decision::deny("x").tag(), "deny");
}

TEST(Decision, NullPayloadsReadAsAbsent) {
    EXPECT_EQ(fromJSON<Decision>(parse(R"({"type":"deny","reason":null})")), Decision::deny());
    // An edited input of JSON null does not survive a round trip: null reads as "no edit".
    const Decision nullEdit = Decision::allow(JSONValue());
    // The encoder does tell a present null from no edit and writes the key. The difference is lost
    // on the reading side, as the next line shows.
    EXPECT_EQ(toJSON(nullEdit), parse(R"({"type":"allow","updatedInput":null})"));
    EXPECT_EQ(fromJSON<Decision>(toJSON(nullEdit)), Decision::allow());
}

TEST(Decision, KeysOfOtherCasesAreIgnored) {
    // The scope "bogus" would be an error in an allowAlways record. It passes here because the
    // type is read first and only the keys of the chosen case are looked at.
    EXPECT_EQ(fromJSON<Decision>(parse(R"({"type":"cancelRun","reason":"x","scope":"bogus"})")),
              Decision::cancelRun());
    EXPECT_EQ(fromJSON<Decision>(parse(R"({"type":"deny","updatedInput":{"a":1}})")), Decision::deny());
}

TEST(Decision, UnknownTypeNamesTheText) {
    for (const char* type : {"Allow", "allowOnce", ""}) {
        // The text is pasted into the JSON without escaping, which works only while the names
        // contain no quotes or backslashes.
        const std::string json = std::string(R"({"type":")") + type + "\"}";
        const CodingError e = decodeError<Decision>(json);
        EXPECT_EQ(e.kind(), CodingError::Kind::dataCorrupted) << type;
        EXPECT_EQ(e.debugDescription(), std::string("Unknown decision type ") + type);
        // The path points at the key holding the bad text, not at the record as a whole.
        EXPECT_EQ(e.codingPath(), "type");
    }
}

TEST(Decision, MalformedRecordsFail) {
    // The kinds separate a missing key, a key holding null, and a value of the wrong JSON type, so
    // a caller can tell these apart without reading the message.
    EXPECT_EQ(decodeError<Decision>(R"({"reason":"x"})").kind(), CodingError::Kind::keyNotFound);
    EXPECT_EQ(decodeError<Decision>(R"({"type":null})").kind(), CodingError::Kind::valueNotFound);
    EXPECT_EQ(decodeError<Decision>(R"({"type":3})").kind(), CodingError::Kind::typeMismatch);
    // A bare string is no shorthand for a decision without payload; the record must be an object.
    EXPECT_EQ(decodeError<Decision>(R"("allow")").kind(), CodingError::Kind::typeMismatch);
    // allowAlways needs its scope, and one of the three known ones.
    const CodingError missing = decodeError<Decision>(R"({"type":"allowAlways"})");
    EXPECT_EQ(missing.kind(), CodingError::Kind::keyNotFound);
    EXPECT_EQ(missing.codingPath(), "scope");
    EXPECT_EQ(decodeError<Decision>(R"({"type":"allowAlways","scope":"forever"})").kind(),
              CodingError::Kind::dataCorrupted);
    // Optional means that the key may be missing or null. A value of another type still fails and
    // is not dropped.
    EXPECT_EQ(decodeError<Decision>(R"({"type":"deny","reason":5})").kind(), CodingError::Kind::typeMismatch);
}

// ---------------------------------------------------------------------------------------------
// ApprovalRequest.

TEST(ApprovalRequest, FullRequestRoundTrips) {
    const ApprovalRequest request = sampleRequest();
    // With the default options a date is a plain number of seconds from the reference date, so
    // createdAt appears here as the same number that sampleRequest passes in.
    const JSONValue expected = parse(R"({
        "id":"A-1","sessionID":"S-1","toolCallID":"toolu_01","toolName":"Bash",
        "input":{"command":"rm -rf build","timeout":30},"title":"Run rm -rf build","risk":"destructive",
        "suggested":{"type":"deny","reason":"too broad"},"createdAt":760000000.25})");
    EXPECT_EQ(toJSON(request), expected);
    EXPECT_EQ(fromJSON<ApprovalRequest>(expected), request);
    // The same under the coder's other date forms.
    const CodingOptions iso{DateCoding::iso8601FractionalSeconds};
    // The same options go to both calls, since the writer and the reader must agree on the date
    // form. The fraction .25 has to survive in the text for the requests to be equal.
    EXPECT_EQ(fromJSON<ApprovalRequest>(toJSON(request, iso), iso), request);
}

TEST(ApprovalRequest, OptionalKeysAreLeftOutWhenAbsent) {
    ApprovalRequest request = sampleRequest();
    request.toolCallID.reset();
    request.suggested.reset();
    const JSONValue json = toJSON(request);
    ASSERT_NE(json.objectValue(), nullptr);
    EXPECT_FALSE(json.objectValue()->contains("toolCallID"));
    EXPECT_FALSE(json.objectValue()->contains("suggested"));
    // Nine fields less the two that were reset leaves seven. An absent optional is left out
    // entirely and not written as null.
    EXPECT_EQ(json.objectValue()->size(), 7u);
    EXPECT_EQ(fromJSON<ApprovalRequest>(json), request);
}

TEST(ApprovalRequest, NullOptionalsAndUnknownKeysRead) {
    const ApprovalRequest request = fromJSON<ApprovalRequest>(parse(R"({
        "id":"A-2","sessionID":"S-2","toolCallID":null,"toolName":"Read","input":null,"title":"Read a file",
        "risk":"readOnly","suggested":null,"createdAt":0,"extra":{"ignored":true}})"));
    EXPECT_FALSE(request.toolCallID);
    // A null optional reads like a missing one, although the encoder does not write that form
    // itself.
    EXPECT_FALSE(request.suggested);
    EXPECT_TRUE(request.input.isNull()); // null input is a value, not a missing key
    EXPECT_EQ(request.risk, Risk::readOnly);
}

TEST(ApprovalRequest, EachRequiredKeyIsRequired) {
    const JSONValue complete = toJSON(sampleRequest());
    // These are the nine keys without toolCallID and suggested. A new required field belongs in
    // this list.
    for (const char* key : {"id", "sessionID", "toolName", "input", "title", "risk", "createdAt"}) {
        // Each round starts from the complete record, so exactly one key is missing and the error
        // can only concern that one.
        JSONValue partial = complete;
        partial.mutableObject()->erase(key);
        try {
            (void)fromJSON<ApprovalRequest>(partial);
            ADD_FAILURE() << "decoded without " << key;
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), CodingError::Kind::keyNotFound) << key;
            EXPECT_EQ(e.codingPath(), key);
        }
    }
}

TEST(ApprovalRequest, BadNestedValuesFailTheRequest) {
    JSONValue badRisk = toJSON(sampleRequest());
    // Differs from a valid risk by one letter's case. An unknown risk fails the whole request and
    // is not replaced by Risk::unknown.
    badRisk.mutableObject()->set("risk", "readonly");
    EXPECT_THROW((void)fromJSON<ApprovalRequest>(badRisk), CodingError);

    JSONValue badDecision = toJSON(sampleRequest());
    badDecision.mutableObject()->set("suggested", JSONValue::object({{"type", "maybe"}}));
    try {
        (void)fromJSON<ApprovalRequest>(badDecision);
        ADD_FAILURE();
    } catch (const CodingError& e) {
        EXPECT_EQ(e.debugDescription(), "Unknown decision type maybe");
        // The path runs from the outer record inwards, joined by dots. The same bad decision
        // decoded alone reports just "type".
        EXPECT_EQ(e.codingPath(), "suggested.type");
    }

    JSONValue nullTitle = toJSON(sampleRequest());
    // Null is refused for a required string, whereas "input" accepts it because null is itself a
    // JSON value.
    nullTitle.mutableObject()->set("title", JSONValue());
    EXPECT_THROW((void)fromJSON<ApprovalRequest>(nullTitle), CodingError);
}

TEST(ApprovalRequest, EqualityComparesEveryField) {
    const ApprovalRequest base = sampleRequest();
    EXPECT_EQ(base, sampleRequest());
    // Applies one edit to a copy and leaves base alone, so each comparison below differs in a
    // single field.
    auto changed = [&](auto edit) {
        ApprovalRequest r = base;
        edit(r);
        return r;
    };
    EXPECT_NE(base, changed([](ApprovalRequest& r) { r.toolCallID.reset(); }));
    EXPECT_NE(base, changed([](ApprovalRequest& r) { r.input = JSONValue::object({}); }));
    EXPECT_NE(base, changed([](ApprovalRequest& r) { r.risk = Risk::write; }));
    // Both are denials; only the reason "too broad" is gone, so the comparison must reach into the
    // nested payload.
    EXPECT_NE(base, changed([](ApprovalRequest& r) { r.suggested = Decision::deny(); }));
    // Near 760000000 a double moves in steps of about 0.00000012, so an added millisecond is not
    // lost to rounding.
    EXPECT_NE(base, changed([](ApprovalRequest& r) { r.createdAt = r.createdAt.addingSeconds(0.001); }));
    // Text compares by canonical equivalence: a decomposed "é" equals the precomposed one.
    EXPECT_EQ(changed([](ApprovalRequest& r) { r.title = "caf\xC3\xA9"; }),
              changed([](ApprovalRequest& r) { r.title = "cafe\xCC\x81"; }));
}

// ---------------------------------------------------------------------------------------------
// ApprovalResolved.

TEST(ApprovalResolved, RoundTripsWithEveryDecision) {
    for (const Decision& d : {Decision::allow(), Decision::allow(JSONValue::array({1, "x"})),
                              Decision::allowAlways(AlwaysScope::toolNameWithPattern), Decision::deny("no"),
                              Decision::deny(), Decision::cancelRun()}) {
        const ApprovalResolved resolved{ApprovalID("A-1"), d, "Desk Mac \xC2\xB7 0123abcd",
                                        Date::fromReferenceSeconds(760000001.5)};
        const JSONValue json = toJSON(resolved);
        // The four are id, decision, decidedBy and decidedAt; the automatic marker is unset here
        // and so adds no key.
        EXPECT_EQ(json.objectValue()->size(), 4u);
        EXPECT_EQ(fromJSON<ApprovalResolved>(json), resolved) << json.canonicalString();
    }
}

TEST(ApprovalResolved, LiteralTextDecodes) {
    const ApprovalResolved resolved = fromJSON<ApprovalResolved>(parse(
        R"({"id":"A-9","decision":{"type":"allowAlways","scope":"toolName"},"decidedBy":"always-rule","decidedAt":12.5})"));
    EXPECT_EQ(resolved.id, ApprovalID("A-9"));
    EXPECT_EQ(resolved.decision, Decision::allowAlways(AlwaysScope::toolName));
    // The literal in the record must match the constant, since stored records carry the text.
    EXPECT_EQ(resolved.decidedBy, ResponderLabel::alwaysRule);
    EXPECT_EQ(resolved.decidedAt, Date::fromReferenceSeconds(12.5));
}

// The marker of an automatic answer is written only when set, so records of people's answers
// keep their form, and records written without it read as people's answers.
TEST(ApprovalResolved, AutomaticIsWrittenOnlyWhenSet) {
    // The fifth value sets the automatic marker. The initializer is positional, so a field
    // inserted before it would shift the meaning of these values.
    ApprovalResolved automatic{ApprovalID("A"), Decision::deny("Run ended"), "system", Date(), true};
    EXPECT_EQ(*toJSON(automatic)["automatic"], JSONValue(true));
    EXPECT_EQ(fromJSON<ApprovalResolved>(toJSON(automatic)), automatic);
    EXPECT_EQ(fromJSONText<ApprovalResolved>(toJSONLine(automatic)), automatic);
    // The marker has to survive the binary coding as well as both JSON paths.
    EXPECT_EQ(CBORDecoder().decode<ApprovalResolved>(CBOREncoder().encode(automatic)), automatic);

    const ApprovalResolved person{ApprovalID("A"), Decision::allow(), "system", Date()};
    EXPECT_FALSE(toJSON(person).objectValue()->contains("automatic"));
    // A plain text search is enough because no value in this record contains the word.
    EXPECT_EQ(toJSONLine(person).find("automatic"), std::string::npos);
    // One text lacks the key and the other holds null; both must read as false.
    for (const char* text : {R"({"id":"A","decision":{"type":"allow"},"decidedBy":"system","decidedAt":0})",
                             R"({"id":"A","decision":{"type":"allow"},"decidedBy":"system","decidedAt":0,)"
                             R"("automatic":null})"})
        EXPECT_FALSE(fromJSON<ApprovalResolved>(parse(text)).automatic) << text;
}

TEST(ApprovalResolved, EveryKeyIsRequired) {
    const JSONValue complete =
        toJSON(ApprovalResolved{ApprovalID("A"), Decision::cancelRun(), "system", Date()});
    for (const char* key : {"id", "decision", "decidedBy", "decidedAt"}) {
        JSONValue partial = complete;
        partial.mutableObject()->erase(key);
        EXPECT_THROW((void)fromJSON<ApprovalResolved>(partial), CodingError) << key;
    }
}

// The agent event's kind object holds "type" beside the payload's own keys; a payload that
// brought a "type" of its own, or nested itself under a key, would break that form.
struct KindLike
    : TaggedUnion<Case<"approvalRequested", ApprovalRequest>, Case<"approvalResolved", ApprovalResolved>> {
    using TaggedUnion::TaggedUnion;
};

TEST(ApprovalRecords, MergeIntoAKindObject) {
    // The request is the payload of a tagged union case here, so its keys are written into the
    // same object as the union's "type".
    const KindLike requested = Case<"approvalRequested", ApprovalRequest>{sampleRequest()};
    JSONValue expected = toJSON(sampleRequest());
    // The expected form is the request's own object with one key added at the same level. This
    // works only while ApprovalRequest has no key named "type".
    expected.mutableObject()->set("type", "approvalRequested");
    EXPECT_EQ(toJSON(requested), expected);
    EXPECT_EQ(fromJSON<KindLike>(expected), requested);

    const KindLike resolved = Case<"approvalResolved", ApprovalResolved>{
        {ApprovalID("A-1"), Decision::allow(), std::string(ResponderLabel::system), Date()}};
    // The decision stays an object of its own under "decision", with its own "type".
    EXPECT_EQ(
        toJSON(resolved),
        parse(
            R"({"type":"approvalResolved","id":"A-1","decision":{"type":"allow"},"decidedBy":"system","decidedAt":0})"));
    // Two "type" keys are present, "approvalResolved" outside and "allow" inside the decision.
    // They do not collide because they sit at different levels.
    EXPECT_EQ(fromJSON<KindLike>(toJSON(resolved)), resolved);
}

// ---------------------------------------------------------------------------------------------
// ResponderLabel.

TEST(ResponderLabel, ComposeTakesEightCharactersOfTheFingerprint) {
    const std::string fingerprint(64, 'f');
    EXPECT_EQ(ResponderLabel::compose("Desk Mac", fingerprint), "Desk Mac \xC2\xB7 ffffffff");
    EXPECT_EQ(ResponderLabel::compose("Desk Mac", ""), "Desk Mac");
    EXPECT_EQ(ResponderLabel::compose("Phone", "ab"), "Phone \xC2\xB7 ab"); // a short one whole
    // User-perceived characters, not bytes: a flag is one character of two code points.
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    // Nine flags of eight bytes each make 72 bytes, and eight flags, or 64 bytes, must remain.
    // Cutting at eight bytes would keep one flag, and cutting at eight code points would keep
    // four.
    std::string flags;
    for (int i = 0; i < 9; ++i)
        flags += flag;
    EXPECT_EQ(ResponderLabel::compose("X", flags), "X \xC2\xB7 " + flags.substr(0, 8 * flag.size()));
}

TEST(ResponderLabel, SplitAtTheFirstSeparator) {
    using P = ResponderLabel::Parts;
    EXPECT_EQ(ResponderLabel::split("always-rule"), (P{"always-rule", std::nullopt}));
    EXPECT_EQ(ResponderLabel::split("system"), (P{"system", std::nullopt}));
    // The separator is a space, the middle dot and a space. It belongs to neither part.
    EXPECT_EQ(ResponderLabel::split("Desk Mac \xC2\xB7 0123abcd"), (P{"Desk Mac", "0123abcd"}));
    // Everything after the first separator goes to the fingerprint, later separators included.
    // Composing the name "A \xC2\xB7 B" with "C" gives this same label, so split returns the
    // composed name only if that name holds no separator.
    EXPECT_EQ(ResponderLabel::split("A \xC2\xB7 B \xC2\xB7 C"), (P{"A", "B \xC2\xB7 C"}));
    EXPECT_EQ(ResponderLabel::split("Name \xC2\xB7 "), (P{"Name", ""})); // empty fingerprint is kept
    // The literal is broken after \xB7 because b is a hex digit and would otherwise be read as
    // part of the escape.
    EXPECT_EQ(ResponderLabel::split("a\xC2\xB7"
                                    "b"),
              (P{"a\xC2\xB7"
                 "b",
                 std::nullopt})); // dot without spaces
    EXPECT_EQ(ResponderLabel::split(""), (P{"", std::nullopt}));
}

TEST(ResponderLabel, ComposeThenSplitGivesTheParts) {
    // Only the first eight of the 32 characters enter the label, so split gives back the shortened
    // fingerprint and the full one cannot be recovered from a label.
    const std::string label = ResponderLabel::compose("Studio", "9f86d081884c7d659a2feaa0c55ad015");
    EXPECT_EQ(ResponderLabel::split(label), (ResponderLabel::Parts{"Studio", "9f86d081"}));
}

} // namespace
} // namespace morvane
