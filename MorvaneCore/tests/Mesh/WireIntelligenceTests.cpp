/*
 * Checks the JSON and CBOR forms of the intelligence request and result, and how a priority's raw
 * text maps to a rank and to permission to run on mobile. Kinds and priorities wrap free text, so
 * values unknown to this side still decode and are sent on unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "MorvaneCore/Mesh/WireIntelligence.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

TEST(WireIntelligence, OptionalKeysAreLeftOutAndMissingListsReadEmpty) {
    const auto request = fromJSONText<WireIntelligenceRequest>(R"({"id":"R-1","kind":"sessionName"})");
    EXPECT_EQ(request.id, "R-1");
    EXPECT_EQ(request.kind, IntelligenceRequestKind::sessionName());
    EXPECT_TRUE(request.inputs.empty());
    EXPECT_FALSE(request.context || request.deadlineSeconds || request.priority);
    // The list is written even when empty, although the text read had no such key; only the
    // optional fields are left out.
    EXPECT_EQ(toJSONText(request), R"({"id":"R-1","inputs":[],"kind":"sessionName"})");

    // An explicit null counts the same as a missing key, for the list as well as for the optional
    // fields.
    const auto nulls = fromJSONText<WireIntelligenceRequest>(
        R"({"id":"R-2","kind":"x","inputs":null,"context":null,"deadlineSeconds":null,"priority":null})");
    EXPECT_TRUE(nulls.inputs.empty());
    EXPECT_FALSE(nulls.context || nulls.deadlineSeconds || nulls.priority);

    const auto result = fromJSONText<WireIntelligenceResult>(R"({"id":"R-1"})");
    EXPECT_TRUE(result.outputs.empty());
    EXPECT_FALSE(result.error);
    EXPECT_EQ(toJSONText(result), R"({"id":"R-1","outputs":[]})");

    EXPECT_THROW(fromJSONText<WireIntelligenceRequest>(R"({"id":"R-3"})"), std::exception)
        << "kind is required";
    EXPECT_THROW(fromJSONText<WireIntelligenceResult>(R"({"outputs":[]})"), std::exception)
        << "id is required";
}

TEST(WireIntelligence, AFullRequestSurvivesCBORWithAnUnknownKindAndPriorityKeptAsSent) {
    // Every field is set, and one input is an empty string, which must come back as an element and
    // not be dropped.
    const WireIntelligenceRequest request{.id = "R-9",
                                          .kind = IntelligenceRequestKind("summarizeEverything"),
                                          .inputs = {"a", ""},
                                          .context = "ctx",
                                          .deadlineSeconds = 12.5,
                                          .priority = IntelligencePriority("urgent")};
    const auto back = fromCBOR<WireIntelligenceRequest>(toCBOR(request));
    EXPECT_EQ(back, request);
    EXPECT_EQ(back.kind.rawValue(), "summarizeEverything");
    EXPECT_EQ(back.priority->rawValue(), "urgent");

    const WireIntelligenceResult failed{.id = "R-9", .outputs = {}, .error = "no local model available"};
    EXPECT_EQ(fromCBOR<WireIntelligenceResult>(toCBOR(failed)), failed);
}

TEST(WireIntelligence, PriorityRankAndMobileExecution) {
    struct Case {
        const char* raw;
        std::int64_t rank;
        bool mobile;
    };
    // Matching is exact: "Interactive" with a capital is unknown and ranks 0 like "background",
    // not 3. Ranks 0 and 1 may run on mobile, ranks 2 and 3 may not, so an unknown priority may.
    for (const Case& c :
         {Case{"background", 0, true}, Case{"completion", 1, true}, Case{"bashSummary", 2, false},
          Case{"interactive", 3, false}, Case{"Interactive", 0, true}, Case{"", 0, true}}) {
        const IntelligencePriority priority{std::string(c.raw)};
        EXPECT_EQ(priority.rank(), c.rank) << c.raw;
        EXPECT_EQ(priority.allowsMobileExecution(), c.mobile) << c.raw;
    }
}

} // namespace
} // namespace morvane
