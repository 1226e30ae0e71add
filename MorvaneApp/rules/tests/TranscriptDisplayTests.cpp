/*
 * Pins down what a transcript shows for tool output, results, sign-in trouble, thinking progress
 * and the display settings. Most tests are tables of inputs and exact expected texts, so a change
 * in wording, rounding or matching shows up as a named or printed case. The sign-in tests pass
 * whole item lists through hidingResolvedAuthArtifacts and compare the ids that are left, since
 * what is hidden depends on what comes later in the list. The settings tests read from an
 * in-memory store, once directly and once through an observed wrapper that reports changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Text.h"
#include "TranscriptTestItems.h"

namespace morvane {
namespace {

using namespace TranscriptDisplay;
using testing::errorItem;
using testing::eventItem;
using testing::noteItem;

TEST(TranscriptDisplayOutputCap, CutsByCharactersAndCountsWhatWasLeftOutInBytes) {
    // Exactly at the cap nothing is cut, and an elided count of 0 says so; one character more
    // leaves out one byte.
    const std::string exact(100000, 'a');
    EXPECT_EQ(cappedOutput(exact), (CappedOutput{exact, 0}));

    const CappedOutput over = cappedOutput(std::string(100001, 'a'));
    EXPECT_EQ(over.text.size(), 100000u);
    EXPECT_EQ(over.elided, 1);

    // 120000 bytes but only 60000 characters: nothing is cut, so no note follows.
    std::string wide;
    // Each "é" takes two bytes in UTF-8, so this text is over the cap in bytes but well under it
    // in characters. A cap measured with size() would cut it.
    for (int i = 0; i < 60000; ++i)
        wide += "\u00e9";
    EXPECT_EQ(cappedOutput(wide), (CappedOutput{wide, 0}));

    // A cut never splits a character: 120001 two-byte characters keep 100000 of them.
    const CappedOutput cut = cappedOutput(wide + wide + "\u00e9");
    // 100000 characters of two bytes each are kept. The text had 240002 bytes, so 40002 are
    // reported as left out, although just 20001 characters are gone.
    EXPECT_EQ(cut.text.size(), 200000u);
    EXPECT_EQ(cut.elided, 240002 - 200000);

    // Bytes that are no text are cut like any other output.
    const CappedOutput junk = cappedOutput(std::string(100010, '\xff'));
    // The byte 0xFF never occurs in valid UTF-8, so how such bytes group into characters is left
    // open. The test asks only that the cap holds and that the count does not go negative.
    EXPECT_LE(text::graphemeCount(junk.text), 100000u);
    EXPECT_GE(junk.elided, 0);
}

TEST(TranscriptDisplayOutputCap, TheNoteReadsTheCapAsGroupedAndTheRestAsADecimalSize) {
    // The cap arrives as finished text, grouping included; only the byte count is formatted here.
    // 1500 bytes are 1.5 KB, which rounds up to 2 KB.
    EXPECT_EQ(truncatedOutputNoteText("100,000", 1500),
              "Long output \u2014 showing the first 100,000 characters (2 KB more not rendered)");
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // Units step by 1000, with no decimals for KB, up to one for MB and up to two for GB; trailing
    // zeros go, so 2000000 reads "2 MB". Rounding can carry into the next unit: 999999 bytes would
    // round to 1000 KB and read "1 MB" instead.
    for (const Case& c : std::vector<Case>{{0, "Zero bytes"},
                                           {1, "1 byte"},
                                           {999, "999 bytes"},
                                           {1000, "1 KB"},
                                           {12345, "12 KB"},
                                           {999999, "1 MB"},
                                           {1260000, "1.3 MB"},
                                           {2000000, "2 MB"},
                                           {2254000000, "2.25 GB"}})
        EXPECT_EQ(decimalByteCount(c.bytes), c.text) << c.bytes;
}

TEST(TranscriptDisplayResultText, JoinsTextPartsAndFallsBackToJSON) {
    const JSONValue twoParts = JSONValue::array({JSONValue::object({{"type", "text"}, {"text", "first"}}),
                                                 JSONValue::object({{"type", "text"}, {"text", "second"}})});
    EXPECT_EQ(resultText(twoParts), "first\nsecond");
    const JSONValue images = JSONValue::array({JSONValue::object({{"type", "image"}, {"data", "x/y"}})});
    // No part has text, so the whole array is written out as JSON. The keys come out sorted,
    // "data" before "type", though the object was built the other way round.
    EXPECT_EQ(resultText(images), R"([{"data":"x/y","type":"image"}])");
    // Parts with non-text "text" members and non-object elements are passed over.
    const JSONValue mixed = JSONValue::array(
        {JSONValue(3), JSONValue::object({{"text", 4}}), JSONValue::object({{"text", "kept"}})});
    // A part counts by having a string under "text"; the one kept here has no "type" at all.
    EXPECT_EQ(resultText(mixed), "kept");
    // A plain string comes back without JSON quotes, and null gives an empty text, not the word
    // "null".
    EXPECT_EQ(resultText(JSONValue("plain")), "plain");
    EXPECT_EQ(resultText(JSONValue()), "");
    EXPECT_EQ(resultText(JSONValue::object({{"ok", true}})), R"({"ok":true})");
}

TEST(TranscriptDisplayResultText, OnlyTheUsersStopReadsAsAnInterruption) {
    // Leading white space is skipped and more words may follow, so the phrase is matched as a
    // beginning. Further down, the same phrase behind "Error: " does not count, because a tool's
    // own output could quote it.
    EXPECT_EQ(canceledResultNote("  \n[Request interrupted by user for tool use]"),
              std::string(interruptedNote));
    EXPECT_EQ(
        canceledResultNote("The user doesn't want to proceed with this tool use. The tool use was rejected"),
        std::string(interruptedNote));
    EXPECT_EQ(canceledResultNote("Error: [Request interrupted by user"), std::nullopt);
    EXPECT_EQ(canceledResultNote(""), std::nullopt);
}

TEST(TranscriptDisplayAuthError, RecognisesSignInFailuresAndNotTheDigitsElsewhere) {
    struct Case {
        const char* message;
        bool authError;
    };
    // 401 counts as a whole number right after a status word such as "status", "http" or "code",
    // with a colon, an equals sign, a bracket or a blank between them. The word has to stand alone
    // as well: "unicode 401" ends in "code" and is still no match. Sign-in phrases count without
    // any number.
    for (const Case& c : std::vector<Case>{
             {"HTTP 401 Unauthorized", true},
             {"API Error: 401 {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\"}}", true},
             {"request failed with status: 401", true},
             {"Status=401", true},
             {"error code (401)", true},
             {"status_code=401", true},
             {"OAuth token has expired. Please obtain a new token", true},
             {"Invalid API key \u00b7 Please run /login", true},
             {"Not logged in", true},
             {"Failed to authenticate", true},
             {"Permission denied (publickey)", false},
             {"SyntaxError at line 401", false},
             {"connect ECONNREFUSED 127.0.0.1:14010", false},
             {"http error 4011", false},
             {"status 1401", false},
             {"unicode 401", false},
             {"error: value was 401", false}, // the status word must stand right before it
             {"", false},
         })
        EXPECT_EQ(isAuthError(c.message), c.authError) << c.message;
    // Bytes that are no text do not stop the search.
    EXPECT_TRUE(isAuthError(std::string("\0\xff status 401", 13)));
}

TEST(TranscriptDisplayAuthArtifacts, AreHiddenOnlyBeforeTheLastCompletedSignIn) {
    using Outcome = RunFinished::Outcome;
    // The completion at 90 decides, not the one at 40, so the error at 85 goes too. Before it,
    // sign-in prompts, sign-in errors and the errored run at 70 are hidden. Kept are the
    // completion notes, the unrelated error at 60, the completed run at 71 and the assistant's
    // message, though the last two contain matching words. What follows 90 stays, as it may
    // concern a new sign-in.
    const std::vector<TranscriptItem> items = {
        noteItem(10, "Finish sign-in in your browser"),
        noteItem(40, "Claude sign-in complete \u2014 retry your message to continue."),
        errorItem(50, "Invalid bearer token"),
        errorItem(60, "SyntaxError at line 401"),
        eventItem(70,
                  kind::RunFinished{RunFinished{.outcome = Outcome::errored, .finalText = "Not logged in"}}),
        eventItem(71,
                  kind::RunFinished{RunFinished{.outcome = Outcome::completed, .finalText = "unauthorized"}}),
        TranscriptItem(TranscriptItem::Assistant{.id = "m", .text = "401 unauthorized"}),
        errorItem(85, "HTTP 401"),
        noteItem(90, "Signed in to Claude"),
        errorItem(95, "authentication_error"),
        noteItem(96, "Complete the sign-in in your browser"),
    };
    std::vector<std::string> kept;
    for (const TranscriptItem& item : hidingResolvedAuthArtifacts(items))
        kept.push_back(item.id());
    EXPECT_EQ(kept, (std::vector<std::string>{"seq-40", "seq-60", "seq-71", "assist-m", "seq-90", "seq-95",
                                              "seq-96"}));
}

TEST(TranscriptDisplayAuthArtifacts, WithoutACompletionNoteTheListIsKept) {
    EXPECT_TRUE(hidingResolvedAuthArtifacts({}).empty());
    const std::vector<TranscriptItem> items = {errorItem(1, "HTTP 401"),
                                               noteItem(2, "Finish sign-in in your browser")};
    // Without a completion the failure and the prompt are still news, so the list comes back
    // equal, in content and order.
    EXPECT_EQ(hidingResolvedAuthArtifacts(items), items);
}

// The line that opens a sign-in in the browser says what happens only until the sign-in says
// more: its address shown in a window of its own, a failure or cancellation, or its completion.
// An unrelated note, or an earlier sign-in's lines, leave it.
TEST(TranscriptDisplayAuthArtifacts, TheOpeningLineGivesWayToTheSignInsNextLine) {
    const std::string opening = "Opening Claude sign-in in your browser\u2026";
    struct Case {
        const char* name;
        std::vector<TranscriptItem> items;
        std::vector<std::string> kept;
    };
    // The last case combines the rules: the first opening line yields to the cancellation, the
    // error stays because no sign-in was completed, and the second opening line stays because
    // nothing follows it.
    const std::vector<Case> cases = {
        {"alone", {noteItem(5, opening)}, {"seq-5"}},
        {"its address shown by hand",
         {noteItem(5, opening),
          noteItem(6, "No browser could be opened for the Claude sign-in \u2014 its address is "
                      "shown in a window of its own, to open in a browser by hand.")},
         {"seq-6"}},
        {"cancelled", {noteItem(5, opening), noteItem(7, "Claude sign-in was cancelled")}, {"seq-7"}},
        {"stored nothing",
         {noteItem(5, opening), noteItem(7, "Claude signed in, but Morvane could not store the credential")},
         {"seq-7"}},
        {"an unrelated note",
         {noteItem(5, opening), noteItem(6, "Autoship: merged into main")},
         {"seq-5", "seq-6"}},
        {"an earlier sign-in's end",
         {noteItem(3, "Claude sign-in was cancelled"), noteItem(5, opening)},
         {"seq-3", "seq-5"}},
        {"a second sign-in after a failed one",
         {noteItem(2, opening), noteItem(3, "Claude sign-in was cancelled"), errorItem(4, "Not logged in"),
          noteItem(5, opening)},
         {"seq-3", "seq-4", "seq-5"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> kept;
        for (const TranscriptItem& item : hidingResolvedAuthArtifacts(c.items))
            kept.push_back(item.id());
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(TranscriptDisplayThinking, ReadsTheCountTheGrowthAndTheTime) {
    // Counts from 1000 on are shown in thousands and cut off, not rounded: 12999 gives 12.9k and
    // 1050 gives 1.0k. Growth of 0 is left out. From a minute on, the seconds are padded to two
    // digits and lose their fraction, so 61.9 reads "1m 01s"; a negative time reads as 0.0s.
    EXPECT_EQ(thinkingTokensText(1234, 0, 3.44), "Thinking \u00b7 1.2k tokens \u00b7 3.4s");
    EXPECT_EQ(thinkingTokensText(999, 250, 61.9), "Thinking \u00b7 999 tokens (+250) \u00b7 1m 01s");
    EXPECT_EQ(thinkingTokensText(12999, 1050, -2), "Thinking \u00b7 12.9k tokens (+1.0k) \u00b7 0.0s");
}

TEST(TranscriptDisplaySettings, ReadTheirDefaultsForMissingAndWrongTypedValues) {
    InMemorySettingsStore settings;
    EXPECT_EQ(storedSettings(settings), (Settings{true, ToolSummaryScope::bashOnly, true}));

    settings.set(summarizeToolCallsKey, std::string("false"));
    // This one has the right type but names no known scope, and it falls back to bashOnly just
    // like the wrong-typed values beside it.
    settings.set(toolSummaryScopeKey, std::string("everything"));
    settings.set(showLockEventsKey, std::int64_t(0));
    EXPECT_EQ(storedSettings(settings), (Settings{true, ToolSummaryScope::bashOnly, true}));
    // Wrong-typed values are left as they were stored.
    EXPECT_EQ(settings.stringValue(summarizeToolCallsKey), "false");

    settings.set(summarizeToolCallsKey, false);
    settings.set(toolSummaryScopeKey, std::string("all"));
    settings.set(showLockEventsKey, false);
    EXPECT_EQ(storedSettings(settings), (Settings{false, ToolSummaryScope::all, false}));

    EXPECT_TRUE(isDisplaySetting("morvane.showLockEvents"));
    // The shared "morvane." prefix is not enough; the key has to be one of the row settings.
    EXPECT_FALSE(isDisplaySetting("morvane.status.visibility"));
}

TEST(TranscriptDisplaySettings, AWatchHearsTheRowSettingsAsTheyNowRead) {
    InMemorySettingsStore inner;
    ObservedSettingsStore settings(inner);
    std::vector<Settings> heard;
    // The callback holds a reference to `heard`, which is declared before the watch and so
    // outlives it.
    auto watch = watchSettings(settings, [&](const Settings& s) { heard.push_back(s); });
    settings.set(showLockEventsKey, false);
    settings.set("morvane.status.visibility", std::string("homeOnly"));
    settings.set(toolSummaryScopeKey, std::string("all"));
    settings.remove(showLockEventsKey);
    // Four changes give three reports, as the status key is no row setting. Each report carries
    // all three settings, not just the changed one, and removing a key reports its default again:
    // lock events are back to true in the last.
    EXPECT_EQ(heard, (std::vector<Settings>{{true, ToolSummaryScope::bashOnly, false},
                                            {true, ToolSummaryScope::all, false},
                                            {true, ToolSummaryScope::all, true}}));
}

} // namespace
} // namespace morvane
