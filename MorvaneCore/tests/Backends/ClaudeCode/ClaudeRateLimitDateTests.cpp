/*
 * Feeds the decoder one rate-limit line per reset time and checks that only times within years
 * 0000 to 9999 come out as a date. The decoded kind is then put into an event and sent through
 * both JSON writers and readers, under two date codings, to show that the event still reads back
 * equal when the time was dropped.
 */
#include <gtest/gtest.h>

#include <string>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeStreamDecoder.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

// A reset time no text form can hold is dropped where it is read, so the event it came with
// still writes to the history as a text that reads back.
TEST(ClaudeRateLimitDate, AResetTimeOutsideYears0000To9999IsAbsent) {
    struct Row {
        // Kept as text and spliced in without quotes, so the decoder meets a plain JSON number.
        const char* resetsAt;
        std::optional<Date> expected;
    };
    // The rows sit close to both limits: 253402300799 is the last second of year 9999 and one more
    // is refused, while -62167219201 is one second before year 0000 begins.
    const Row rows[] = {
        {"253402300799", Date::fromUnixSeconds(253402300799)}, // 9999-12-31T23:59:59Z
        {"253402300800", std::nullopt},                        // 10000-01-01
        {"1767225600000", std::nullopt},                       // milliseconds
        {"-62167219201", std::nullopt},                        // year -1
        {"1767225600", Date::fromUnixSeconds(1767225600)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.resetsAt);
        ClaudeStreamDecoder decoder;
        const auto decoded = decoder.decode(
            std::string(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":)") +
            r.resetsAt + "}}");
        ASSERT_EQ(decoded.size(), 1u);
        const auto* rateLimit = std::get_if<kind::RateLimit>(&decoded[0].kind.value);
        ASSERT_NE(rateLimit, nullptr);
        EXPECT_EQ(rateLimit->payload.resetsAt, r.expected);
        EXPECT_EQ(rateLimit->payload.status, "allowed");

        const AgentEvent event{SessionID("S-1"),
                               1,
                               Date::fromUnixSeconds(1767225600),
                               BackendID::claudeCode,
                               decoded[0].nativeType,
                               decoded[0].kind};
        for (const CodingOptions options : {CodingOptions{DateCoding::iso8601}, CodingOptions{}}) {
            EXPECT_EQ(AgentEvent::fromJSONLine(event.jsonLine(options), options), event);
            EXPECT_EQ(fromJSONText<AgentEvent>(toJSONText(event, options), options), event);
        }
    }
}

} // namespace
} // namespace morvane
