/*
 * Pins what a model catalog answers to lookups and how it is written and read. The tests start
 * from the empty catalog, which carries built-in fallbacks, or from a filled one of four models in
 * three groups. Lookup tests ask for a known identifier, an unknown one and none at all. Coding
 * tests pass catalogs through JSON and CBOR, compare the exact text, then damage one field at a
 * time and expect decoding to throw. The last test hands encoded bytes to a Python reader and
 * compares what it prints. Tests share no state, since each builds its own catalog.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/WireModelCatalog.h"

namespace morvane {
namespace {

using Model = WireModelCatalog::Model;

// Derives the display name from the identifier and the noun from the backend, so a lookup that
// hits the wrong entry shows in the result: "gpt-a" on codex yields "Name of gpt-a" and
// "Reasoning". Only claudeCode gets "Effort". Without a badge argument the badge is absent, which
// is not the same as empty.
Model modelEntry(std::string sku, BackendID backend, std::optional<std::string> badge = std::nullopt) {
    return Model{
        .sku = sku,
        .displayName = "Name of " + sku,
        .backend = backend,
        .contextBadge = std::move(badge),
        .contextWindow = 1'000'000,
        .efforts = {"low", "high"},
        .effortNoun = backend == BackendID::claudeCode ? "Effort" : "Reasoning",
    };
}

// The sentinel, the control note and the fallback effort stay as empty() sets them; several
// expectations, among them the exact JSON text, rely on that.
WireModelCatalog sample() {
    WireModelCatalog catalog = WireModelCatalog::empty();
    catalog.groups = {
        {modelEntry("claude-a", BackendID::claudeCode, "1M"), modelEntry("claude-b", BackendID::claudeCode)},
        {modelEntry("gpt-a", BackendID::codex)},
        {modelEntry("grok-a", BackendID::grok)},
    };
    // Efforts and window differ from what modelEntry gives the other models, so reading them back
    // proves that this entry answered.
    catalog.groups[1][0].efforts = {"low", "medium", "high", "xhigh"};
    catalog.groups[1][0].contextWindow = 350'000;
    // Only these two words have labels. "xhigh" is left without one on purpose of the lookup test,
    // where an unlabelled effort must come back as its own word.
    catalog.effortDisplayNames = {{"auto", "Auto"}, {"orchestra", "Radodedov"}};
    catalog.fallbackModel = "claude-a";
    return catalog;
}

TEST(WireModelCatalog, TheEmptyCatalogAnswersItsFallbacks) {
    const WireModelCatalog empty = WireModelCatalog::empty();
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_TRUE(empty.effortDisplayNames.empty());
    EXPECT_EQ(empty.orchestraSentinel, "orchestra");
    EXPECT_EQ(empty.orchestraRequiresControlNote, "Requires Morvane Control");
    EXPECT_EQ(empty.fallbackModel, "");
    EXPECT_EQ(empty.fallbackEffort, "high");

    EXPECT_TRUE(empty.allModels().empty());
    EXPECT_EQ(empty.model("x"), std::nullopt);
    // An unknown or missing model still offers one effort, so a caller gets a list that is never
    // empty here.
    EXPECT_EQ(empty.efforts("x"), (std::vector<std::string>{"high"}));
    EXPECT_EQ(empty.efforts(std::nullopt), (std::vector<std::string>{"high"}));
    EXPECT_EQ(empty.contextWindow("x"), 200000);
    EXPECT_EQ(empty.contextBadge("x"), std::nullopt);
    EXPECT_EQ(empty.effortNoun("x"), "Effort");
    // No model gives the fallback identifier, which is empty in this catalog; an unknown model
    // gives back the identifier that was asked for.
    EXPECT_EQ(empty.displayName(std::nullopt), "");
    EXPECT_EQ(empty.displayName("x"), "x");
    EXPECT_EQ(empty.effortDisplayName("auto"), "auto");
}

TEST(WireModelCatalog, LookupsMatchTheIdentifierExactly) {
    const WireModelCatalog catalog = sample();
    EXPECT_EQ(catalog.allModels().size(), 4u);
    EXPECT_EQ(catalog.model("gpt-a")->contextWindow, 350'000);
    EXPECT_EQ(catalog.model("GPT-A"), std::nullopt);
    EXPECT_EQ(catalog.model(std::nullopt), std::nullopt);
    EXPECT_EQ(catalog.efforts("gpt-a"), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
    // "gpt-b" is not in the sample. A lookup by prefix would find "gpt-a" and return its four
    // efforts instead of the single fallback.
    EXPECT_EQ(catalog.efforts("gpt-b"), (std::vector<std::string>{"high"}));
    EXPECT_EQ(catalog.displayName("claude-b"), "Name of claude-b");
    // With no model named, the fallback identifier itself, not its display name.
    EXPECT_EQ(catalog.displayName(std::nullopt), "claude-a");
    EXPECT_EQ(catalog.contextBadge("claude-a"), "1M");
    EXPECT_EQ(catalog.contextBadge("claude-b"), std::nullopt);
    // With no model named, the window is the general 200000 and not that of the fallback model:
    // "claude-a" would give 1,000,000. Only the display name turns to fallbackModel.
    EXPECT_EQ(catalog.contextWindow(std::nullopt), 200000);
    EXPECT_EQ(catalog.effortNoun("grok-a"), "Reasoning");
    EXPECT_EQ(catalog.effortDisplayName("orchestra"), "Radodedov");
    EXPECT_EQ(catalog.effortDisplayName("xhigh"), "xhigh");
}

TEST(WireModelCatalog, ModelsOfABackend) {
    const WireModelCatalog catalog = sample();
    // Reduces entries to identifiers, keeping order and duplicates, so the comparisons below also
    // check the order of the models.
    const auto skus = [](const std::vector<Model>& models) {
        std::vector<std::string> out;
        for (const auto& m : models)
            out.push_back(m.sku);
        return out;
    };
    EXPECT_EQ(skus(catalog.models(BackendID::claudeCode)),
              (std::vector<std::string>{"claude-a", "claude-b"}));
    // The sample has no codexExec entry; asking for that backend must return the models listed
    // under codex.
    EXPECT_EQ(skus(catalog.models(BackendID::codexExec)), (std::vector<std::string>{"gpt-a"}));
    EXPECT_TRUE(catalog.models(BackendID::hermes).empty());
}

TEST(WireModelCatalog, TheFirstOfTwoEntriesWithOneIdentifierAnswers) {
    WireModelCatalog catalog = sample();
    // Differs from the first "claude-b" in each field looked up below, so any answer taken from
    // this entry fails.
    Model later = modelEntry("claude-b", BackendID::claudeCode, "256K");
    later.displayName = "Later";
    later.contextWindow = 1;
    later.efforts = {"max"};
    later.effortNoun = "Later noun";
    catalog.groups.push_back({later});
    EXPECT_EQ(catalog.displayName("claude-b"), "Name of claude-b");
    // The first entry has no badge, and that absence is the answer; the search must not go on to
    // the later "256K".
    EXPECT_EQ(catalog.contextBadge("claude-b"), std::nullopt);
    EXPECT_EQ(catalog.contextWindow("claude-b"), 1'000'000);
    EXPECT_EQ(catalog.efforts("claude-b"), (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(catalog.effortNoun("claude-b"), "Effort");
    EXPECT_EQ(catalog.model("claude-b")->displayName, "Name of claude-b");
}

// Only letter case is ignored; a peer that trimmed would accept efforts the host does not.
TEST(WireModelCatalog, OrchestraIsTheSentinelInAnyLetterCase) {
    const WireModelCatalog catalog = WireModelCatalog::empty();
    EXPECT_TRUE(catalog.isOrchestra("orchestra"));
    EXPECT_TRUE(catalog.isOrchestra("ORCHESTRA"));
    EXPECT_TRUE(catalog.isOrchestra("Orchestra"));
    EXPECT_FALSE(catalog.isOrchestra(" orchestra"));
    EXPECT_FALSE(catalog.isOrchestra("orchestra\n"));
    EXPECT_FALSE(catalog.isOrchestra("Radodedov")); // the label, not the sentinel
    // No effort and an empty effort are ordinary inputs that answer false.
    EXPECT_FALSE(catalog.isOrchestra(std::nullopt));
    EXPECT_FALSE(catalog.isOrchestra(""));
}

TEST(WireModelCatalog, EqualityCoversEveryField) {
    const WireModelCatalog base = sample();
    EXPECT_EQ(base, sample());
    // Each case resets the copy to base first, so a single difference has to be enough to break
    // equality.
    WireModelCatalog changed = base;
    changed.groups[0][1].contextBadge = "";
    EXPECT_NE(changed, base); // an empty badge is a badge
    changed = base;
    // Splits the first group in two. The models and their order stay the same, so only a
    // comparison of the nested groups can tell the catalogs apart.
    changed.groups = {{base.groups[0][0]}, {base.groups[0][1]}, base.groups[1], base.groups[2]};
    EXPECT_NE(changed, base); // same models, other groups
    changed = base;
    changed.effortDisplayNames["auto"] = "auto";
    EXPECT_NE(changed, base);
    changed = base;
    changed.fallbackEffort = "low";
    EXPECT_NE(changed, base);
    // A default-constructed catalog does not carry all that empty() fills in, so the two cannot
    // stand in for each other.
    EXPECT_NE(WireModelCatalog::empty(), WireModelCatalog{});
}

TEST(WireModelCatalog, RoundTripsThroughJSONAndCBOR) {
    const WireModelCatalog catalog = sample();
    // The sample holds both a present and an absent badge, so one trip covers both forms.
    EXPECT_EQ(fromJSONText<WireModelCatalog>(toJSONText(catalog)), catalog);
    EXPECT_EQ(CBORDecoder().decode<WireModelCatalog>(CBOREncoder().encode(catalog)), catalog);
    EXPECT_EQ(CBORDecoder().decode<WireModelCatalog>(CBOREncoder().encode(WireModelCatalog::empty())),
              WireModelCatalog::empty());
}

TEST(WireModelCatalog, KeysAreTheFieldNamesAndAnAbsentBadgeIsLeftOut) {
    const JSONValue json = toJSON(sample());
    // Keys come out in byte order, which puts "effortNoun" before "efforts" because an upper-case
    // N sorts below a lower-case s.
    EXPECT_EQ(
        json.canonicalString(),
        R"({"effortDisplayNames":{"auto":"Auto","orchestra":"Radodedov"},"fallbackEffort":"high",)"
        R"("fallbackModel":"claude-a","groups":[[{"backend":"claudeCode","contextBadge":"1M",)"
        R"("contextWindow":1000000,"displayName":"Name of claude-a","effortNoun":"Effort","efforts":["low","high"],)"
        R"("sku":"claude-a"},{"backend":"claudeCode","contextWindow":1000000,"displayName":"Name of claude-b",)"
        R"("effortNoun":"Effort","efforts":["low","high"],"sku":"claude-b"}],[{"backend":"codex",)"
        R"("contextWindow":350000,"displayName":"Name of gpt-a","effortNoun":"Reasoning",)"
        R"("efforts":["low","medium","high","xhigh"],"sku":"gpt-a"}],[{"backend":"grok","contextWindow":1000000,)"
        R"("displayName":"Name of grok-a","effortNoun":"Reasoning","efforts":["low","high"],"sku":"grok-a"}]],)"
        R"("orchestraRequiresControlNote":"Requires Morvane Control","orchestraSentinel":"orchestra"})");

    const CBORValue tree = toCBOR(modelEntry("claude-b", BackendID::claudeCode));
    // Absent means no key at all, not a key with null: a model has seven fields and six are
    // written here.
    EXPECT_EQ(CodingFormat<CBORValue>::member(tree, "contextBadge"), nullptr);
    EXPECT_EQ(tree.mapValue()->size(), 6u);
}

TEST(WireModelCatalog, DecodingRequiresEveryFieldButTheBadge) {
    // Left without its closing brace so that each use can append either the brace or one more
    // field first.
    const std::string model =
        R"({"sku":"m","displayName":"M","backend":"codex","contextWindow":5,"efforts":[],"effortNoun":"Reasoning")";
    EXPECT_EQ(fromJSONText<Model>(model + "}").contextBadge, std::nullopt);
    EXPECT_EQ(fromJSONText<Model>(model + R"(,"contextBadge":null})").contextBadge, std::nullopt);
    EXPECT_EQ(fromJSONText<Model>(model + R"(,"contextBadge":"1M"})").contextBadge, "1M");

    // Each text breaks one rule: a missing noun, a backend in the wrong letter case, a number
    // written as text, and null for a required list. Null passes for the badge only.
    const char* broken[] = {
        R"({"sku":"m","displayName":"M","backend":"codex","contextWindow":5,"efforts":[]})",
        R"({"sku":"m","displayName":"M","backend":"Codex","contextWindow":5,"efforts":[],"effortNoun":"E"})",
        R"({"sku":"m","displayName":"M","backend":"codex","contextWindow":"5","efforts":[],"effortNoun":"E"})",
        R"({"sku":"m","displayName":"M","backend":"codex","contextWindow":5,"efforts":null,"effortNoun":"E"})",
    };
    for (const char* text : broken)
        EXPECT_THROW(fromJSONText<Model>(text), CodingError) << text;

    // One model without its noun fails the whole catalog; so does a missing catalog field.
    const std::string fields =
        R"("effortDisplayNames":{},"orchestraSentinel":"o","orchestraRequiresControlNote":"n",)"
        R"("fallbackModel":"f")";
    const std::string withoutNoun =
        R"({"sku":"m","displayName":"M","backend":"codex","contextWindow":5,"efforts":[]})";
    // The complete model must decode inside these same catalog fields; otherwise the two failures
    // below could come from the surrounding text.
    EXPECT_EQ(fromJSONText<WireModelCatalog>(R"({"groups":[[)" + model + "}]]," + fields +
                                             R"(,"fallbackEffort":"h"})")
                  .allModels()
                  .size(),
              1u);
    EXPECT_THROW(fromJSONText<WireModelCatalog>(R"({"groups":[[)" + withoutNoun + "]]," + fields +
                                                R"(,"fallbackEffort":"h"})"),
                 CodingError);
    // The model is whole here and only fallbackEffort is missing.
    EXPECT_THROW(fromJSONText<WireModelCatalog>(R"({"groups":[[)" + model + "}]]," + fields + "}"),
                 CodingError);

    const WireModelCatalog catalog = sample();
    CBORValue tree = toCBOR(catalog.groups[0][0]);
    // A reference into the tree, so erasing the pair changes the value that is decoded below. The
    // required noun must hold for CBOR just as for JSON.
    auto& pairs = *tree.mutableMap();
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [](const auto& pair) { return pair.first == CBORValue("effortNoun"); }),
                pairs.end());
    EXPECT_THROW(fromCBOR<Model>(tree), CodingError);
}

TEST_F(CBORPeer, ReadsTheCatalogCanonically) {
    WireModelCatalog catalog = WireModelCatalog::empty();
    catalog.groups = {{modelEntry("claude-a", BackendID::claudeCode, "1M")},
                      {modelEntry("gpt-a", BackendID::codex)}};
    // Listed in reverse, while the expected text has "auto" first.
    catalog.effortDisplayNames = {{"orchestra", "Radodedov"}, {"auto", "Auto"}};
    catalog.fallbackModel = "claude-a";
    // The part of a model's text after its backend and optional badge, which differ between the
    // two entries and are spelled out below.
    const std::string model = R"("contextWindow": 1000000, "displayName": "Name of %s", "effortNoun": "%n", )"
                              R"("efforts": ["low", "high"], "sku": "%s"})";
    auto entry = [&](const std::string& sku, const std::string& noun) {
        std::string out = model;
        // Runs until no "%s" is left, filling both the name and the identifier. An identifier that
        // itself contained "%s" would keep the loop going for ever.
        for (std::size_t at; (at = out.find("%s")) != std::string::npos;)
            out.replace(at, 2, sku);
        out.replace(out.find("%n"), 2, noun);
        return out;
    };
    // The script prints a space after commas and colons and ends with a newline, unlike
    // canonicalString. Each entry brings its own closing brace, so the text between them closes
    // only the list.
    EXPECT_EQ(
        runPython(canonicalCBORScript, CBOREncoder().encode(catalog)),
        R"({"effortDisplayNames": {"auto": "Auto", "orchestra": "Radodedov"}, "fallbackEffort": "high", )"
        R"("fallbackModel": "claude-a", "groups": [[{"backend": "claudeCode", "contextBadge": "1M", )" +
            entry("claude-a", "Effort") + R"(], [{"backend": "codex", )" + entry("gpt-a", "Reasoning") +
            R"(]], "orchestraRequiresControlNote": "Requires Morvane Control", "orchestraSentinel": )"
            R"("orchestra"})"
            "\n");
}

} // namespace
} // namespace morvane
