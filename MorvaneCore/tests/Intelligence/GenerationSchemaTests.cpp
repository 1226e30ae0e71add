/*
 * Checks both directions of the structured-reply contract: the JSON schema text describing a
 * reply, and the decoders that turn a parsed reply into typed values. Schema texts are compared as
 * exact strings, so rewording, reordering or added whitespace fails here even when the JSON stays
 * equivalent. Decoding is strict about shape but not about wording: missing fields and wrong types
 * throw GenerationSchemaError, while a level outside the described choices passes through.
 */
#include <gtest/gtest.h>

#include <string>

#include "MorvaneCore/Intelligence/GenerationSchema.h"

namespace morvane {
namespace {

TEST(GenerationSchema, TextKeepsPropertyOrderAndDescriptionsWordForWord) {
    // Adjacent raw literals join with nothing between them, so the expected text is one line
    // without whitespace.
    EXPECT_EQ(
        GenerationSchema::triageVerdict().jsonSchemaText(),
        R"({"type":"object","properties":{)"
        R"("number":{"type":"integer","description":"The idea's number, exactly as labeled in the list"},)"
        R"("level":{"type":"string","description":"Exactly one of: CRITICAL, HIGH, MEDIUM, LOW"},)"
        R"("reason":{"type":"string","description":"Why it ranks here, in 6 words or fewer"}},)"
        R"("required":["number","level","reason"]})");
    // The element schema must appear verbatim under the inner "items". Building it from
    // triageVerdict() means a wording change there needs updating only in the assertion above.
    EXPECT_EQ(GenerationSchema::triageRanking().jsonSchemaText(),
              R"({"type":"object","properties":{"items":{"type":"array","description":)"
              R"("Every idea exactly once, ordered MOST impactful first","items":)" +
                  GenerationSchema::triageVerdict().jsonSchemaText() + R"(}},"required":["items"]})");
    EXPECT_EQ(
        GenerationSchema::reasonCheckVerdict().jsonSchemaText(),
        R"({"type":"object","properties":{)"
        R"("verdict":{"type":"string","description":"Exactly one of: CONSISTENT, PARTIAL, CONTRADICTORY, UNCLEAR"},)"
        R"("rationale":{"type":"string","description":)"
        R"("Why, in 12 words or fewer, grounded ONLY in the command and reason given"}},)"
        R"("required":["verdict","rationale"]})");
    // The text is itself valid JSON.
    EXPECT_NO_THROW(JSONValue::parse(GenerationSchema::triageRanking().jsonSchemaText()));
}

TEST(GenerationSchema, DecodesMatchingRepliesAndRefusesOthers) {
    // 1.0 decodes to 1 because its value is whole, the unknown key "extra" is ignored, and an
    // empty reason is accepted. Items keep the reply's order, 2 before 1, rather than being sorted
    // by number.
    const TriageRanking ranking = decodeTriageRanking(JSONValue::parse(
        R"({"items":[{"number":2,"level":"urgent-ish","reason":"Blocks release"},{"number":1.0,"level":"LOW","reason":"","extra":true}]})"));
    EXPECT_EQ(ranking, (TriageRanking{{{2, "urgent-ish", "Blocks release"}, {1, "LOW", ""}}}));
    // The lower-case verdict comes back unchanged; decoding doesn't fold it to the schema's
    // capitals.
    EXPECT_EQ(
        decodeReasonCheckVerdict(JSONValue::parse(R"({"verdict":"consistent","rationale":"Matches."})")),
        (ReasonCheckVerdict{"consistent", "Matches."}));
    // An empty list is a valid ranking, unlike a missing "items" key, which is refused below.
    EXPECT_EQ(decodeTriageRanking(JSONValue::parse(R"({"items":[]})")), TriageRanking{});

    // Each entry is well-formed JSON, so the expected exception has to come from decoding and not
    // from parsing.
    const char* refusedRankings[] = {
        R"({"items":[{"number":1,"level":"HIGH"}]})",                // reason missing
        R"({"items":[{"number":"1","level":"HIGH","reason":"x"}]})", // number as text
        R"({"items":[{"number":1.5,"level":"HIGH","reason":"x"}]})", // not a whole number
        R"({"items":[{"number":1,"level":null,"reason":"x"}]})",     // null text
        R"({"items":{"number":1,"level":"HIGH","reason":"x"}})",     // an object for the list
        R"({"items":[["not an object"]]})",                          // an element of the wrong kind
        R"({"ranking":[]})",                                         // items missing
        R"([])",                                                     // not an object
    };
    for (const char* reply : refusedRankings)
        EXPECT_THROW(decodeTriageRanking(JSONValue::parse(reply)), GenerationSchemaError) << reply;
    // A valid verdict alone isn't enough, since the rationale is required too.
    EXPECT_THROW(decodeReasonCheckVerdict(JSONValue::parse(R"({"verdict":"PARTIAL"})")),
                 GenerationSchemaError);
}

} // namespace
} // namespace morvane
