/*
 * Checks how an audit of a host_exec reason is written to and read from JSON, and how a model's
 * one-word answer is turned into a Trust value.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Commands/HostExecReasonAudit.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

using Trust = HostExecReasonAudit::Trust;

// The expected text has rationale before trust although the initialiser lists trust first, so the
// comparison depends on the encoder's key order.
TEST(HostExecReasonAudit, CodesAsAKeyedRecordWithTheTrustName) {
    const HostExecReasonAudit audit{Trust::contradictory, "It deletes files."};
    EXPECT_EQ(toJSONText(audit), R"({"rationale":"It deletes files.","trust":"contradictory"})");
    EXPECT_EQ(fromJSONText<HostExecReasonAudit>(toJSONText(audit)), audit);
    EXPECT_EQ(fromJSONText<HostExecReasonAudit>(R"({"trust":"notChecked","rationale":""})").trust,
              Trust::notChecked);
    // Decoding is strict: both keys are required and trust names must match by case, so
    // "CONSISTENT" throws here although trustFromModelToken accepts it.
    for (const char* bad : {R"({"trust":"CONSISTENT","rationale":""})", R"({"trust":"maybe","rationale":""})",
                            R"({"rationale":"x"})", R"({"trust":"partial"})"})
        EXPECT_THROW(fromJSONText<HostExecReasonAudit>(bad), CodingError) << bad;
}

TEST(HostExecReasonAudit, NotCheckedIsTheFixedAudit) {
    EXPECT_EQ(
        HostExecReasonAudit::notChecked(),
        (HostExecReasonAudit{Trust::notChecked, "No on-device model was available to verify this reason."}));
}

// Case and surrounding blanks are ignored, but the rest must match whole. `CONSISTENT.` with its
// full stop becomes unclear, as does an empty answer.
TEST(HostExecReasonAudit, ReadsTheModelsToken) {
    const std::vector<std::pair<std::string, Trust>> cases = {
        {"CONSISTENT", Trust::consistent},
        {"  consistent\n", Trust::consistent},
        {"Consistent", Trust::consistent},
        {"partial", Trust::partial},
        {"CONTRADICTORY", Trust::contradictory},
        {"CONSISTENT.", Trust::unclear},
        {"", Trust::unclear},
        {"yes", Trust::unclear},
    };
    for (const auto& [token, trust] : cases)
        EXPECT_EQ(HostExecReasonAudit::trustFromModelToken(token), trust) << token;
}

} // namespace
} // namespace morvane
