/*
 * Checks how a group of tool calls becomes display lines, a head with purpose, count and spinner,
 * a lock state, icons and styled text. Calls are built from JSON inputs, and a fake made of two
 * maps stands in for the model's lines, so a test decides which answers exist and can see which
 * families were asked about. The fixture holds one list of five calls, the fake and a context
 * pointing at it; tests change these and call lines() again, which recomputes from what they hold
 * at that moment. The remaining tests build their own entries and call the ToolGroup functions
 * directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {
namespace {

using ToolGroup::Line;
using ToolGroup::StyledRun;

// The input is JSON text, so a bare string needs its own quotes inside the literal. Copies of an
// entry share one immutable call, while `finished` belongs to each copy; a test can therefore copy
// a list and swap or finish an entry without disturbing the original.
TranscriptToolEntry toolEntry(std::string id, std::string name, std::string_view input,
                              bool finished = true) {
    TranscriptToolEntry e;
    e.call =
        std::make_shared<const ToolCall>(ToolCall{std::move(id), std::move(name), JSONValue::parse(input)});
    e.finished = finished;
    return e;
}

// The store's model lines, and what was asked of them.
struct FakeModelLines final : ToolGroup::ModelLines {
    std::map<std::string, std::string> bash;
    // Keyed by the signature of the family's calls. An absent key and a key with an empty list are
    // different answers: the first returns nullopt, the second an engaged optional holding no
    // lines, and the rules have to cope with both.
    std::map<std::int64_t, std::vector<std::string>> families;
    // Mutable because the lookup that fills it is const. Signatures stay in the order asked, so
    // back() is the latest question.
    mutable std::vector<std::int64_t> askedSignatures;

    std::optional<std::string> bashBlockLine(const std::string& id) const override {
        auto it = bash.find(id);
        return it == bash.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t signature) const override {
        // Recorded before the lookup, so a question without an answer is seen too; the test of the
        // default scope relies on this to prove that nothing was asked.
        askedSignatures.push_back(signature);
        auto it = families.find(signature);
        return it == families.end() ? std::nullopt : std::optional(it->second);
    }
};

// Goes through the projection's own function instead of a fixed number, so a family stored in the
// fake is found under the key the rules ask with, even if the way signatures are computed changes.
std::int64_t signatureOf(const std::vector<TranscriptToolEntry>& entries) {
    return TranscriptProjection::toolGroupSignature(entries);
}

class ToolGroupLines : public ::testing::Test {
protected:
    // Five calls in three families: Bash, Read and Grep. The two Bash calls stand apart, yet they
    // share one line at the place of the first, so lines()[0] is Bash, [1] the read and [2] the
    // searches. The tests below index by these positions, so reordering the calls breaks them.
    std::vector<TranscriptToolEntry> entries{
        toolEntry("b1", "Bash", R"({"command":"ls"})"),
        toolEntry("r1", "Read", R"({"file_path":"/w/a.txt"})"),
        toolEntry("g1", "Grep", R"({"pattern":"foo"})"),
        toolEntry("g2", "Grep", R"({"pattern":"bar"})"),
        toolEntry("b2", "Bash", R"({"command":"pwd"})"),
    };
    FakeModelLines model;
    // Holds a pointer to the member above, so an answer added to the fake counts at the next
    // lines() call without touching the context.
    ToolGroup::Context context{.root = std::string("/w"), .modelLines = &model};

    std::vector<Line> lines() const { return ToolGroup::displayLines(entries, context); }
};

TEST_F(ToolGroupLines, SettingsOffOrInsideASubagentEveryLineIsHeuristicBashIncluded) {
    model.bash["b1"] = "Listed the folder";
    for (int variant = 0; variant < 2; ++variant) {
        // Variant 0 turns summaries off outside a subagent; variant 1 leaves them on inside one.
        // Each condition is thus shown to be enough by itself, even though a line for "b1" is
        // waiting in the fake.
        context.settings.summarizeToolCalls = variant != 0;
        context.inSubagent = variant == 1;
        const std::vector<Line> got = lines();
        // An empty result would let the loop below pass without checking a single line.
        ASSERT_FALSE(got.empty());
        for (const Line& line : got) {
            EXPECT_FALSE(line.isPending()) << line.text;
            EXPECT_NE(line.text, "Listed the folder");
        }
    }
}

TEST_F(ToolGroupLines, BashGetsTheStoresBlockLineOrAPlaceholderWithTheFamilysVerb) {
    // Nothing is stored for "b1" yet, so the line is pending and carries just the verb. One answer
    // under the first Bash call's id then covers "b2" as well, which is why three lines are
    // expected further down and not four.
    EXPECT_EQ(lines().front(), Line::pending("Ran"));
    model.bash["b1"] = "Listed the folder and printed it";
    const std::vector<Line> got = lines();
    EXPECT_EQ(got.front(), Line::ready("Listed the folder and printed it"));
    // A read never goes to the model; the two searches only under the "all" scope.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[1].isPending());
    EXPECT_FALSE(got[2].isPending());
    // Covers both lines() calls above: outside the "all" scope the searches are not merely shown
    // heuristically, their family is never looked up.
    EXPECT_TRUE(model.askedSignatures.empty());
}

TEST_F(ToolGroupLines, ScopeAllGivesFamiliesOfTwoOrMoreCallsTheModelsLines) {
    // Signs exactly the two Grep calls, in list order. The check on askedSignatures below shows
    // that the rules ask with the same calls and no others.
    const std::int64_t grepSignature = signatureOf({entries[2], entries[3]});
    for (const char* scope : {"bashOnly", "ALL", "", "all "}) {
        // The raw scope has to match "all" exactly: another case, a trailing blank or an empty
        // string leaves the searches with their heuristic line.
        context.settings.toolSummaryScopeRaw = scope;
        EXPECT_FALSE(lines()[2].isPending()) << scope;
    }
    context.settings.toolSummaryScopeRaw = "all";
    EXPECT_EQ(lines()[2], Line::pending("Searched for"));
    EXPECT_EQ(model.askedSignatures.back(), grepSignature);

    model.families[grepSignature] = {};
    EXPECT_EQ(lines()[2], Line::pending("Searched for")); // an empty list is no answer yet
    model.families[grepSignature] = {"Searched for foo", "Searched for bar"};
    const std::vector<Line> got = lines();
    // A family can grow beyond one line: its two answers take the place of the single placeholder,
    // so Bash, Read and two searches make four.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], Line::ready("Searched for foo"));
    EXPECT_EQ(got[3], Line::ready("Searched for bar"));

    // One search alone gets its heuristic line even under "all".
    entries.erase(entries.begin() + 3);
    EXPECT_FALSE(lines()[2].isPending());
}

TEST_F(ToolGroupLines, WithoutTheStoresLinesEligibleFamiliesStayPending) {
    // A null pointer is accepted and treated as no answer yet, so the Bash line waits as a
    // placeholder and does not fall back to a heuristic one.
    context.modelLines = nullptr;
    EXPECT_EQ(lines().front(), Line::pending("Ran"));
}

TEST(ToolGroupRules, SettingsOfTheWrongTypeReadAsTheirDefaults) {
    // The transparent comparator lets find() take the string_view as it is; set and remove build a
    // std::string for the map's key.
    struct Store final : SettingsStore {
        std::map<std::string, Value, std::less<>> values;
        std::optional<Value> value(std::string_view key) const override {
            auto it = values.find(key);
            return it == values.end() ? std::nullopt : std::optional(it->second);
        }
        void set(std::string_view key, Value value) override { values[std::string(key)] = std::move(value); }
        void remove(std::string_view key) override { values.erase(std::string(key)); }
    } store;
    EXPECT_EQ(ToolGroup::Settings::read(store), ToolGroup::Settings{});
    // Three values that a lenient reader could convert: the text "false", the integer 0 and a bool
    // for the scope. None is coerced, so the result still equals a default-built Settings. The
    // same keys are then overwritten with the right types to show that they are indeed the ones
    // read.
    store.set(ToolGroup::summarizeToolCallsKey, std::string("false"));
    store.set(ToolGroup::showLockEventsKey, std::int64_t{0});
    store.set(ToolGroup::toolSummaryScopeKey, true);
    EXPECT_EQ(ToolGroup::Settings::read(store), ToolGroup::Settings{});
    store.set(ToolGroup::summarizeToolCallsKey, false);
    store.set(ToolGroup::showLockEventsKey, false);
    store.set(ToolGroup::toolSummaryScopeKey, std::string("all"));
    EXPECT_EQ(ToolGroup::Settings::read(store), (ToolGroup::Settings{false, false, "all"}));
}

TEST(ToolGroupRules, ASubagentFirstCallsDescriptionBecomesThePurposeAndReplacesItsLines) {
    const std::vector<TranscriptToolEntry> entries{
        toolEntry("t1", "Task", "{\"description\":\" \\n Fix the flaky test \\n\"}"),
        toolEntry("b1", "Bash", R"({"command":"make"})"),
        toolEntry("t2", "Agent", R"({"description":"second"})"),
    };
    ToolGroup::Context context; // no model lines: bash stays pending
    const ToolGroup::Head head = ToolGroup::head(entries, context);
    // Has to be an ASSERT, since the next line dereferences the optional. The blanks and newlines
    // around the description are trimmed away.
    ASSERT_EQ(head.purpose, "Fix the flaky test");
    EXPECT_EQ(ToolGroup::purposeText(*head.purpose), "Agent: Fix the flaky test");
    // Both the Task and the Agent call lose their line, and the second description is shown
    // nowhere; just the pending Bash line is left.
    EXPECT_EQ(head.displayed, (std::vector<Line>{Line::pending("Ran")}));

    // Without a purpose the "Ran a subagent" line stays.
    for (const char* description : {R"({"description":"   "})", R"({"description":5})", R"({})"}) {
        // A fresh copy for each description: blank, a number, or missing. The later Agent call
        // still has a usable description, but it does not step in for the first.
        std::vector<TranscriptToolEntry> other = entries;
        other[0] = toolEntry("t1", "Task", description);
        const ToolGroup::Head plain = ToolGroup::head(other, context);
        EXPECT_EQ(plain.purpose, std::nullopt) << description;
        EXPECT_EQ(plain.displayed.front(), Line::ready("Ran a subagent")) << description;
    }
    // Only the first call is looked at.
    std::vector<TranscriptToolEntry> readFirst = entries;
    // With a read in front, the Task call is second and its perfectly good description is ignored.
    readFirst.insert(readFirst.begin(), toolEntry("r1", "Read", R"({"file_path":"a"})"));
    EXPECT_EQ(ToolGroup::head(readFirst, context).purpose, std::nullopt);
    // Pending lines stay whatever their verb.
    EXPECT_EQ(ToolGroup::bodyLines({Line::pending("Ran a subagent"), Line::ready("Ran a subagent")}, true),
              (std::vector<Line>{Line::pending("Ran a subagent")}));
}

TEST(ToolGroupRules, TheHeadShowsFiveLinesAndCountsTheRestWhileCollapsed) {
    std::vector<TranscriptToolEntry> entries{
        toolEntry("1", "Read", R"({"file_path":"a.txt"})"),
        toolEntry("2", "Bash", R"({"command":"ls"})"),
        toolEntry("3", "Grep", R"({"pattern":"x"})"),
        toolEntry("4", "Glob", R"({"pattern":"*.c"})"),
        toolEntry("5", "WebFetch", R"({"url":"https://a.b"})"),
        toolEntry("6", "WebSearch", R"({"query":"q"})"),
    };
    ToolGroup::Context context;
    // Six calls of six different tools give six lines. Five are displayed, and the collapsed head
    // offers the one left over; an expanded head has nothing more to offer.
    context.settings.summarizeToolCalls = false;
    ToolGroup::Head head = ToolGroup::head(entries, context);
    EXPECT_EQ(head.bodyLineCount, 6u);
    EXPECT_EQ(head.displayed.size(), 5u);
    EXPECT_EQ(head.seeMoreCount(false), 1u);
    EXPECT_EQ(head.seeMoreCount(true), 0u);
    EXPECT_EQ(ToolGroup::seeMoreText(1), "See 1 more…");

    // Exactly five lines is the boundary: all are displayed and no "See more" remains.
    entries.pop_back();
    head = ToolGroup::head(entries, context);
    EXPECT_EQ(head.displayed.size(), 5u);
    EXPECT_EQ(head.seeMoreCount(false), 0u);
}

TEST(ToolGroupRules, TheCountAndSpinnerFollowTheCalls) {
    std::vector<TranscriptToolEntry> entries{toolEntry("1", "Bash", R"({"command":"ls"})"),
                                             toolEntry("2", "Bash", R"({"command":"pwd"})", false)};
    // One unfinished call is enough to keep the group running. The count takes in finished and
    // unfinished calls alike, and it counts calls, not lines: two Bash calls give 2.
    EXPECT_TRUE(ToolGroup::head(entries, {}).running);
    EXPECT_EQ(ToolGroup::head(entries, {}).callCount, 2u);
    entries[1].finished = true;
    EXPECT_FALSE(ToolGroup::head(entries, {}).running);
    EXPECT_EQ(ToolGroup::head(entries, {}).callCount, 2u);
}

TEST(ToolGroupRules, CallsWithInputsOfAnyShapeStillGetLinesAndNoPurpose) {
    // The Task call comes first so that the search for a purpose meets a null input. The others
    // bring an array, a bare string, a number as path and a tool name no rule expects.
    const std::vector<TranscriptToolEntry> entries{
        toolEntry("1", "Task", "null"),
        toolEntry("2", "Bash", "[1,2]"),
        toolEntry("3", "Read", R"("a.txt")"),
        toolEntry("4", "Edit", R"({"file_path":7})"),
        toolEntry("5", "Unknown", R"({"x":{"y":[]}})"),
    };
    // Runs the same odd inputs both with model lines wanted and with heuristic lines alone.
    for (bool summarize : {true, false}) {
        ToolGroup::Context context;
        context.settings.summarizeToolCalls = summarize;
        context.settings.toolSummaryScopeRaw = "all";
        const ToolGroup::Head head = ToolGroup::head(entries, context);
        EXPECT_EQ(head.purpose, std::nullopt);
        EXPECT_FALSE(head.displayed.empty());
        EXPECT_EQ(head.callCount, entries.size());
    }
}

TEST(ToolGroupRules, TheLockStateIsTheLatestCallsLastNoteUnlessReleased) {
    using S = NoteLock::State;
    const std::vector<TranscriptToolEntry> entries{toolEntry("a", "Edit", "{}"), toolEntry("b", "Edit", "{}"),
                                                   toolEntry("c", "Edit", "{}")};
    // Builds one call's notes in the order given; the last one is that call's current state.
    auto notes = [](std::initializer_list<S> states) {
        std::vector<NoteLock> list;
        for (S state : states)
            list.push_back({state, {"x"}});
        return list;
    };
    struct Case {
        LockLines lines;
        std::optional<S> state;
    };
    // "Latest" follows the order of the entries a, b, c, not the order the locks are listed in. A
    // call without notes, or whose last note is released, is passed over: in the second case c is
    // released, so b decides, and its last note is acquired, not waiting. If no call is left,
    // there is no state.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"c", notes({S::released})}, {"b", notes({S::waiting, S::acquired})}}, S::acquired},
        {{{"c", notes({})}, {"b", notes({S::waiting})}}, S::waiting},
        {{{"c", notes({S::acquired, S::released})}, {"a", notes({S::released})}}, std::nullopt},
        {{{"a", notes({S::acquired})}, {"b", notes({S::released})}}, S::acquired},
        {{{"elsewhere", notes({S::acquired})}}, std::nullopt}, // a call outside the group
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToolGroup::blockLockState(entries, &c.lines, true), c.state);
        // With the last argument false, even a held lock shows nothing.
        EXPECT_EQ(ToolGroup::blockLockState(entries, &c.lines, false), std::nullopt);
    }
    EXPECT_EQ(ToolGroup::lockSymbol(S::waiting), "hourglass");
    EXPECT_EQ(ToolGroup::lockSymbol(S::acquired), "lock.fill");
    EXPECT_EQ(ToolGroup::lockSymbol(S::released), std::nullopt);
    EXPECT_EQ(ToolGroup::lockSymbol(std::nullopt), std::nullopt);
}

TEST(ToolGroupRules, ALinesIconComesFromItsFirstWord) {
    struct Case {
        const char* text;
        const char* icon;
    } cases[] = {
        {"Read, Edited main.c", "pencil"},
        {"Read main.c", "doc.text"},
        {"READ it", "doc.text"},
        {"Edited a", "pencil"},
        {"Wrote b", "pencil"},
        {"Created c", "pencil"},
        {"Ran `ls`", "terminal"},
        {"  ran twice", "terminal"},
        {"Searched for x", "magnifyingglass"},
        {"Listed", "magnifyingglass"},
        {"Grepped", "magnifyingglass"},
        {"Found it", "magnifyingglass"},
        {"Fetched a page", "globe"},
        {"Thought hard", "square.stack.3d.up"},
        {"", "square.stack.3d.up"},
        {"   ", "square.stack.3d.up"},
    };
    // Case and leading blanks do not matter, and an unknown or missing word gets the stack icon.
    // The first row is special: "Read, Edited" takes the pencil, so an edit outweighs the read
    // before it.
    for (const Case& c : cases)
        EXPECT_EQ(ToolGroup::lineIcon(c.text), c.icon) << '"' << c.text << '"';
}

TEST(ToolGroupRules, FileLinesStyleTheirPathsApartFromVerbsSeparatorsAndTail) {
    const StyledRun::Style plain = StyledRun::Style::plain, path = StyledRun::Style::path;
    struct Case {
        const char* line;
        std::vector<StyledRun> runs;
    };
    // Runs are compared with their exact borders, so a separator belongs to neither neighbour. A
    // closing period is added as a plain run of its own unless the line ends in an ellipsis. The
    // "+3 more" tail needs a blank before the plus; in "a.txt+2 more" the whole text counts as
    // path.
    const Case cases[] = {
        {"Read a.c, b.c +3 more",
         {{"Read ", plain}, {"a.c", path}, {", ", plain}, {"b.c", path}, {" +3 more", plain}, {".", plain}}},
        {"Edited x.h, y.h from src/; z.md",
         {{"Edited ", plain},
          {"x.h", path},
          {", ", plain},
          {"y.h", path},
          {" from ", plain},
          {"src/", path},
          {"; ", plain},
          {"z.md", path},
          {".", plain}}},
        {"Read, Edited notes…", {{"Read, Edited ", plain}, {"notes…", path}}},
        {"Wrote a.txt+2 more", {{"Wrote ", plain}, {"a.txt+2 more", path}, {".", plain}}},
    };
    for (const Case& c : cases) {
        const ToolGroup::StyledLine styled = ToolGroup::styledLine(c.line);
        EXPECT_FALSE(styled.markdown) << c.line;
        EXPECT_EQ(styled.runs, c.runs) << c.line;
    }
}

TEST(ToolGroupRules, AnItemWithFromSplitsIntoItsPathsAroundTheWord) {
    // Called without a verb, this returns the bare body: no closing period is added, unlike in the
    // full lines above.
    const std::vector<StyledRun> runs = ToolGroup::styledPathBody("a.c, b.c from src/app/");
    const std::vector<StyledRun> want{{"a.c", StyledRun::Style::path},
                                      {", ", StyledRun::Style::plain},
                                      {"b.c", StyledRun::Style::path},
                                      {" from ", StyledRun::Style::plain},
                                      {"src/app/", StyledRun::Style::path}};
    EXPECT_EQ(runs, want);
}

TEST(ToolGroupRules, OtherLinesAreTerminatedMarkdown) {
    struct Case {
        const char* line;
        const char* text;
    } cases[] = {
        {"Ran `make` ", "Ran `make`."},
        {"Done!", "Done!"},
        {"Read", "Read."}, // a verb without a path is no file line
        {"Searched for x…", "Searched for x…"},
    };
    // A period is added only where the line lacks an ending: "!" and "…" stay as they are, and a
    // trailing blank is dropped first, so no period follows a space.
    for (const Case& c : cases) {
        const ToolGroup::StyledLine styled = ToolGroup::styledLine(c.line);
        EXPECT_TRUE(styled.markdown) << c.line;
        EXPECT_EQ(styled.markdownText, c.text);
    }
}

} // namespace
} // namespace morvane
