// One chat as its owning Mac describes it: what an older peer may leave out, what is always
// written, and when a chat counts as done or at rest.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/WireSessionSummary.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// The keys without which a summary cannot be read. Three tests and onlyRequiredKeys work from this
// list, so a new required field belongs here and in plainSummary.
const std::vector<std::string> requiredSummaryKeys{
    "sessionID", "projectID", "projectName", "backend", "status", "title", "branch", "lastSeq", "updatedAt"};

// Sets just the required fields and leaves the others at their defaults, which lets a decoded
// minimal summary be compared with it directly.
wire::SessionSummary plainSummary() {
    wire::SessionSummary s;
    s.sessionID = SessionID("S-1");
    s.projectID = "P-1";
    s.projectName = "Morvane";
    s.backend = BackendID::codex;
    s.status = SessionStatus::running;
    s.title = "Fix the build";
    s.branch = "morvane/fix";
    s.lastSeq = 42;
    // The half second makes a date rounded to whole seconds fail the comparison.
    s.updatedAt = Date::fromReferenceSeconds(760000000.5);
    return s;
}

// Starts from what the encoder really writes and strips each key outside the list, so the result
// holds true encoded values and not hand-made ones.
CBORValue onlyRequiredKeys() {
    CBORValue tree = toCBOR(plainSummary());
    for (const std::string& key : keysOf(tree))
        if (std::find(requiredSummaryKeys.begin(), requiredSummaryKeys.end(), key) ==
            requiredSummaryKeys.end())
            tree = with(tree, key, std::nullopt);
    return tree;
}

TEST(WireSessionSummaryCoding, TheNineRequiredKeysAloneReadWithDefaults) {
    const CBORValue tree = onlyRequiredKeys();
    // Catches a name in the list that the encoder does not write: it would be missing from the
    // tree, and the count would be 8.
    EXPECT_EQ(keysOf(tree).size(), 9u);
    const wire::SessionSummary s = throughBytes<wire::SessionSummary>(tree);
    EXPECT_EQ(s, plainSummary());
    EXPECT_EQ(s.pendingApprovalCount, 0);
    // The member is auto_ because auto is a C++ keyword; its key on the wire is plain "auto".
    EXPECT_FALSE(s.favorite || s.archived || s.auto_ || s.autoShip);
    EXPECT_TRUE(s.queuedMessages.empty());
    EXPECT_FALSE(s.disposition || s.revertEpoch || s.diffStat || s.pendingQuestionCount ||
                 s.firstApprovalID || s.firstApprovalIsHighRisk || s.queuedMessage || s.model || s.effort ||
                 s.shipBranch || s.contextInputTokens || s.lastUserMessageAt || s.movedTo || s.arrivedFrom);
    // Null reads as missing for the defaulted and the optional fields alike.
    for (const std::string key :
         {"pendingApprovalCount", "favorite", "auto", "queuedMessages", "revertEpoch"})
        EXPECT_EQ(fromCBOR<wire::SessionSummary>(with(tree, key, CBORValue())), plainSummary()) << key;
}

TEST(WireSessionSummaryCoding, DefaultsAreWrittenAndAbsentOptionalsLeftOut) {
    const CBORValue tree = toCBOR(plainSummary());
    std::set<std::string> expected(requiredSummaryKeys.begin(), requiredSummaryKeys.end());
    // Fields with a default are written even when they hold it, so this summary has 9 + 6 = 15
    // keys. Optional fields without a value add none.
    expected.insert({"pendingApprovalCount", "favorite", "archived", "queuedMessages", "auto", "autoShip"});
    EXPECT_EQ(keysOf(tree), expected);
    // Zero is written as an unsigned integer, not as null.
    EXPECT_EQ(CodingFormat<CBORValue>::member(tree, "pendingApprovalCount")->unsignedValue()->n, 0u);
    EXPECT_TRUE(CodingFormat<CBORValue>::member(tree, "queuedMessages")->arrayValue()->empty());
}

TEST(WireSessionSummaryCoding, AFullSummaryRoundTrips) {
    wire::SessionSummary s = plainSummary();
    s.disposition = TurnDisposition::completed;
    // Zero here, false for the risk flag and an empty queued message are chosen because code that
    // tests for truth instead of presence would drop them.
    s.revertEpoch = 0;
    s.diffStat = DiffStat{3, 10, 2};
    s.pendingApprovalCount = 2;
    s.pendingQuestionCount = 1;
    s.firstApprovalID = ApprovalID("A-1");
    s.firstApprovalIsHighRisk = false;
    s.favorite = s.archived = s.auto_ = s.autoShip = true;
    s.queuedMessage = "";
    s.queuedMessages = {QueuedMessage{.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF", .text = "next"}};
    s.model = "gpt-5";
    s.effort = "high";
    s.shipBranch = "main";
    s.contextInputTokens = 1200;
    s.lastUserMessageAt = Date::fromReferenceSeconds(759999999);
    s.movedTo = MovedDestination{"mac-2", "another Mac"};
    s.arrivedFrom = ArrivedFrom{"mac-3", "Laptop"};
    const CBORValue tree = toCBOR(s);
    // 9 required, 6 defaulted and 14 optional fields make 29. An optional field added to the type
    // needs a value above and a higher count here.
    EXPECT_EQ(keysOf(tree).size(), 29u);
    EXPECT_TRUE(keysOf(tree).contains("auto"));
    const wire::SessionSummary back = throughBytes<wire::SessionSummary>(tree);
    EXPECT_EQ(back, s);
    // Zero and false are values, distinct from absent.
    EXPECT_EQ(back.revertEpoch, std::optional<std::uint64_t>(0));
    EXPECT_EQ(back.firstApprovalIsHighRisk, std::optional<bool>(false));
}

TEST(WireSessionSummaryCoding, UnreadableSummaries) {
    const CBORValue tree = toCBOR(plainSummary());
    // Removes one key at a time from a complete summary, so each key is shown to be required by
    // itself.
    for (const std::string& key : requiredSummaryKeys)
        EXPECT_THROW(fromCBOR<wire::SessionSummary>(with(tree, key, std::nullopt)), CodingError) << key;
    // An optional field may be absent, but if it is present it must be valid: an unknown
    // disposition or a destination without its name fails the whole summary and is not read as
    // missing. There is no conversion either, so the integer 1 is not true.
    const std::vector<std::pair<std::string, CBORValue>> bad{
        {"unknown backend", with(tree, "backend", CBORValue("claude"))},
        {"unknown status", with(tree, "status", CBORValue("paused"))},
        {"unknown disposition", with(tree, "disposition", CBORValue("done"))},
        {"favorite as 1", with(tree, "favorite", CBORValue::integer(1))},
        {"a moved-to without a name",
         with(tree, "movedTo", CBORValue(CBORMap{{CBORValue("deviceID"), CBORValue("mac-2")}}))},
        {"negative lastSeq", with(tree, "lastSeq", CBORValue::integer(-1))},
    };
    for (const auto& [what, value] : bad)
        EXPECT_THROW(fromCBOR<wire::SessionSummary>(value), CodingError) << what;
}

TEST(WireSessionSummary, TurnDoneAndQuiescence) {
    struct Row {
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
        bool archived;
        std::size_t queued;
        bool queuedMessageText;
        // The two answers differ: a turn can be done while the chat is not at rest, and an
        // archived chat is at rest with its turn still running.
        bool turnDone, quiescent;
    };
    // In these rows a turn is done when the status is finished, whatever the disposition, or when
    // it is awaitingInput with the disposition completed. A chat is at rest when it is archived,
    // or when its turn is done and queuedMessages is empty. So awaitingInput with
    // waitingBackground gives false for both.
    const std::vector<Row> rows{
        {SessionStatus::finished, std::nullopt, false, 0, false, true, true},
        {SessionStatus::finished, TurnDisposition::waitingBackground, false, 0, false, true, true},
        {SessionStatus::awaitingInput, TurnDisposition::completed, false, 0, false, true, true},
        {SessionStatus::awaitingInput, TurnDisposition::waitingBackground, false, 0, false, false, false},
        {SessionStatus::awaitingInput, std::nullopt, false, 0, false, false, false},
        {SessionStatus::running, TurnDisposition::completed, false, 0, false, false, false},
        // An archived chat is at rest even while it runs.
        {SessionStatus::running, std::nullopt, true, 0, false, false, true},
        // A queued message will be sent: not at rest, though the single text field is empty.
        {SessionStatus::finished, std::nullopt, false, 1, false, true, false},
        // The single text field plays no part.
        {SessionStatus::finished, std::nullopt, false, 0, true, true, true},
    };
    for (const Row& row : rows) {
        wire::SessionSummary s = plainSummary();
        s.status = row.status;
        s.disposition = row.disposition;
        s.archived = row.archived;
        // Adds default-made messages; only their number matters to the result, not their text.
        s.queuedMessages.resize(row.queued);
        // Set apart from the list, to show that this field alone does not keep a chat from being
        // at rest.
        if (row.queuedMessageText) s.queuedMessage = "later";
        EXPECT_EQ(s.isTurnDone(), row.turnDone) << rawValue(row.status);
        EXPECT_EQ(s.isQuiescent(), row.quiescent) << rawValue(row.status) << " archived " << row.archived;
    }
}

} // namespace
} // namespace morvane
