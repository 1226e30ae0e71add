/*
 * Checks the records used to hand language-model jobs to another device, and the rules that rank
 * those devices. Requests, results and worker profiles go through JSON text or CBOR and must come
 * back equal, with unknown names kept as sent. Ranking is checked in two steps: the chip's brand
 * text gives a number, and a profile takes its power rank from that. The last test gives the
 * encoded bytes to a Python reader, so that the encoder is not judged by its own decoder alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Lists and optionals differ when written: an empty list still appears as [], while an absent
// optional has no key at all. On reading, missing and null count the same for both.
TEST(WireIntelligence, OptionalKeysAreLeftOutAndMissingListsReadEmpty) {
    const auto request = fromJSONText<WireIntelligenceRequest>(R"({"id":"R-1","kind":"sessionName"})");
    EXPECT_EQ(request.id, "R-1");
    EXPECT_EQ(request.kind, IntelligenceRequestKind::sessionName());
    EXPECT_TRUE(request.inputs.empty());
    // Tests whether the optionals are present, not their values, so a deadline of 0 would count as
    // present.
    EXPECT_FALSE(request.context || request.deadlineSeconds || request.priority);
    EXPECT_EQ(toJSONText(request), R"({"id":"R-1","inputs":[],"kind":"sessionName"})");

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
    // The kind and priority are texts this side has no name for, and the second input is empty.
    // None of them may be dropped or replaced on the way.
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
    // A priority that is not recognised gets the lowest rank and may run on a mobile device.
    // Matching is by exact case, so "Interactive" ranks 0 while "interactive" ranks 3. Of the
    // known ones, only the two lowest are allowed on mobile.
    for (const Case& c :
         {Case{"background", 0, true}, Case{"completion", 1, true}, Case{"bashSummary", 2, false},
          Case{"interactive", 3, false}, Case{"Interactive", 0, true}, Case{"", 0, true}}) {
        const IntelligencePriority priority{std::string(c.raw)};
        EXPECT_EQ(priority.rank(), c.rank) << c.raw;
        EXPECT_EQ(priority.allowsMobileExecution(), c.mobile) << c.raw;
    }
}

TEST(WireIntelligence, AProfileWithoutItsClassIsAPhonesAndAnEmptyChipDependsOnWhoMadeIt) {
    for (const char* map : {R"({})", R"({"deviceClass":null})"}) {
        const auto profile = fromJSONText<IntelligenceWorkerProfile>(map);
        EXPECT_EQ(profile.deviceClass, IntelligenceDeviceClass::mobile()) << map;
        EXPECT_FALSE(profile.chip) << map;
    }
    EXPECT_EQ(toJSONText(IntelligenceWorkerProfile(IntelligenceDeviceClass::desktop(), std::nullopt)),
              R"({"deviceClass":"desktop"})");

    // Made here, an empty chip is none; sent by a peer, it is kept as sent. Both rank 0.
    const IntelligenceWorkerProfile made(IntelligenceDeviceClass::desktop(), std::string());
    const auto received = throughBytes<IntelligenceWorkerProfile>(
        with(toCBOR(IntelligenceWorkerProfile(IntelligenceDeviceClass::desktop(), std::string("x"))), "chip",
             CBORValue(std::string())));
    EXPECT_FALSE(made.chip);
    ASSERT_TRUE(received.chip);
    EXPECT_EQ(*received.chip, "");
    // The two stay unequal although they rank the same, so equality must not be used to ask
    // whether two workers are equally strong.
    EXPECT_NE(made, received);
    EXPECT_EQ(made.powerRank(), 0);
    EXPECT_EQ(received.powerRank(), 0);

    // The class is unknown and the rank is still 1320, so the power comes from the chip and not
    // from the class.
    const IntelligenceWorkerProfile studio(IntelligenceDeviceClass("watch"), std::string("Apple M2 Ultra"));
    EXPECT_EQ(throughBytes<IntelligenceWorkerProfile>(toCBOR(studio)), studio);
    EXPECT_EQ(studio.powerRank(), 1320);
}

// An M chip ranks 1000, plus 100 for Pro, 200 for Max or 300 for Ultra, plus 10 times its number:
// M3 Max is 1000 + 200 + 30 = 1230. An A chip ranks 10 times its number, plus 5 for Pro: A17 Pro
// is 170 + 5 = 175. So any M chip listed here beats any A chip, and a higher tier beats a newer
// generation: M1 Max at 1210 is above M4 Pro at 1140.
TEST(AppleSiliconChip, RanksByTierThenGeneration) {
    struct Case {
        const char* brand;
        std::int64_t rank;
    };
    // The last two rows show two kinds of overflow. 922337203685477580 fits in 64 bits, but ten
    // times it plus 1000 does not, so the rank stops at the maximum. Twenty nines do not fit at
    // all, so there is no M number and A12 decides with 120.
    for (const Case& c : {
             Case{"Apple M1", 1010},
             Case{"Apple M2 Pro", 1120},
             Case{"Apple M4 Pro", 1140},
             Case{"Apple M1 Max", 1210},
             Case{"Apple M3 Max", 1230},
             Case{"Apple M2 Ultra", 1320},
             Case{"Apple A17 Pro", 175},
             Case{"Apple A18", 180},
             Case{"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", 0},
             Case{"AMD Ryzen 9 7950X 16-Core Processor", 0},
             Case{"", 0},
             // "max" only sets the tier, wherever it stands; it never gives the M number.
             Case{"Max Apple M2", 1220},
             Case{"Apple Max", 0},
             // "pro" inside another word counts.
             Case{"Apple M1 Processor", 1110},
             // An m-token wins over an earlier a-token.
             Case{"A15 and M3", 1030},
             // Case and separators do not matter; a token needs a number after its letter.
             Case{"apple m3-max", 1230},
             Case{"Apple M M5", 1050},
             // The first token that is the letter and numbers decides, even when it cannot be
             // read: Arabic-Indic digits are numbers but not ASCII digits, so no M number.
             Case{"Apple M\xD9\xA3 M4", 0},
             // A generation too large to rank does not fail, and does not wrap around.
             Case{"Apple M922337203685477580", std::numeric_limits<std::int64_t>::max()},
             Case{"Apple M99999999999999999999 A12", 120},
         }) {
        EXPECT_EQ(AppleSiliconChip::rank(c.brand), c.rank) << c.brand;
    }
}

// Sends five records in one run, two of them without their optional values, to see that left-out
// keys are really absent for another reader and not sent as null.
TEST_F(CBORPeer, ReadsDelegatedJobsCanonically) {
    const WireIntelligenceRequest request{.id = "R-1",
                                          .kind = IntelligenceRequestKind::summarizeToolFamily(),
                                          .inputs = {"Read a.swift", "caf\xC3\xA9"},
                                          .context = "Searched for",
                                          .deadlineSeconds = 12.5,
                                          .priority = IntelligencePriority::interactive()};
    const WireIntelligenceRequest bare{.id = "R-2", .kind = IntelligenceRequestKind::classifyTurn()};
    const WireIntelligenceResult result{.id = "R-1", .outputs = {"Found the parser"}, .error = std::nullopt};
    const WireIntelligenceResult failed{.id = "R-2", .outputs = {}, .error = "no local model available"};
    const IntelligenceWorkerProfile profile(IntelligenceDeviceClass::desktop(), std::string("Apple M3 Max"));
    // CBOR items mark their own end, so they can be joined without separators and still be told
    // apart.
    CBORBytes stream;
    for (const CBORBytes& one :
         {CBOREncoder().encode(request), CBOREncoder().encode(bare), CBOREncoder().encode(result),
          CBOREncoder().encode(failed), CBOREncoder().encode(profile)})
        stream.insert(stream.end(), one.begin(), one.end());
    // One line per record, in the order they were joined. The comparison is on exact text, so a
    // change in key order, number form or accented letters fails it.
    EXPECT_EQ(
        runPython(canonicalCBORScript, stream),
        "{\"context\": \"Searched for\", \"deadlineSeconds\": 12.5, \"id\": \"R-1\", \"inputs\": [\"Read "
        "a.swift\", \"caf\xC3\xA9\"], \"kind\": \"summarizeToolFamily\", \"priority\": \"interactive\"}\n"
        "{\"id\": \"R-2\", \"inputs\": [], \"kind\": \"classifyTurn\"}\n"
        "{\"id\": \"R-1\", \"outputs\": [\"Found the parser\"]}\n"
        "{\"error\": \"no local model available\", \"id\": \"R-2\", \"outputs\": []}\n"
        "{\"chip\": \"Apple M3 Max\", \"deviceClass\": \"desktop\"}\n");
}

} // namespace
} // namespace morvane
