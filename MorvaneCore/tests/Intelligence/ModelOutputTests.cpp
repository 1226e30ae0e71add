/*
 * Checks how a raw model reply is reduced to plain text, by feeding literal replies to two
 * functions and comparing whole strings. unwrap gives back a string that is empty when nothing
 * remains, while usableText reports that same outcome as an absent optional. The first table
 * covers fences, JSON and plain text, and the second covers the line filter that plain text goes
 * through. No state is shared between the tests, so a case can be added to a table without
 * touching the others.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MorvaneCore/Intelligence/ModelOutput.h"

namespace morvane {
namespace {

struct UnwrapCase {
    const char* name;
    std::string reply;
    std::string expected;
};

TEST(ModelOutput, UnwrapsFencesJSONAndScaffolding) {
    // In the ignored-keys case the values under name (24 characters) and arguments (25) are longer
    // than the expected answer (23), so picking simply the longest string in the object would
    // fail. Where parsing fails, the reply still passes through the line filter: "{not json" stays
    // and the tool call line goes.
    const UnwrapCase cases[] = {
        {"fence with a language tag drops the lead-in sentence",
         "Here it is.\n```text\nFirst line\nSecond line\n```\nThanks", "First line\nSecond line"},
        {"an unclosed fence runs to the end", "```\nalpha\nbeta", "alpha\nbeta"},
        {"JSON summary beside a type", R"({"summary": "  Fixed the parser.  ", "type": "answer"})",
         "Fixed the parser."},
        {"preferred keys match whatever their letter case", R"({"Summary": "Fixed the parser."})",
         "Fixed the parser."},
        {"never the value of ignored keys; the longest remaining prose wins",
         R"({"title": "snake_case", "name": "The tool's own name here", "arguments": {"q": "a long argument text here"},
             "note": "short prose", "detail": "a longer piece of prose"})",
         "a longer piece of prose"},
        {"summary comes before title", R"({"title": "Parser", "summary": "Fixed the parser."})",
         "Fixed the parser."},
        {"an array gives its first prose element", R"(["not_prose", "A real sentence."])",
         "A real sentence."},
        {"numbers and booleans hold no prose", R"({"a": 1, "b": true, "c": null})", ""},
        {"text after a JSON value is read as text", "{\"summary\": \"x y\"} trailing",
         "{\"summary\": \"x y\"} trailing"},
        {"invalid JSON is read as text", "{not json\nTool call: search\nkept", "{not json\nkept"},
        {"a quoted reply is never parsed", "\"quoted words\"", "\"quoted words\""},
        {"a fenced JSON object", "```json\n{\"answer\": \"Use the cache.\"}\n```", "Use the cache."},
        {"only whitespace", " \n\t \n", ""},
        {"CR LF leaves an empty line between, trimmed away at the ends", "SUMMARY:\r\nKept line",
         "Kept line"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelOutput::unwrap(c.reply), c.expected) << c.name;
}

TEST(ModelOutput, ScrubsScaffoldingLineByLine) {
    struct LineCase {
        std::string line;
        bool dropped;
    };
    // Near misses sit beside the matches to fix how narrow the patterns are: "SUMMARY:" goes but
    // "Summary:" stays, so letter case counts there.
    const LineCase cases[] = {
        {"Tool call: search", true},
        {"[tool_calls 2]", true},
        {"[Thinking]", true},
        {"SUMMARY:", true},
        {"Summary:", false},
        {"I'm an AI model built to help", true},
        {"I\u2019m an assistant", true},
        {"I am a language model", true},
        {"Sure, here is the summary:", true},
        {"Here are the results:", true},
        {"Here is the fix", false},
        {"  function_calls = [] ", true},
        {"I am the best at this", false},
    };
    for (const auto& c : cases) {
        // Neighbours on both sides keep the tested line away from the ends, where trimming could
        // hide a leftover newline. A dropped line has to take its own line break along, giving
        // "before\nafter" with no gap.
        const std::string reply = "before\n" + c.line + "\nafter";
        EXPECT_EQ(ModelOutput::unwrap(reply), c.dropped ? "before\nafter" : "before\n" + c.line + "\nafter")
            << c.line;
    }
    // A line of backticks never reaches scrubbing: it opens (or closes) a fence.
    EXPECT_EQ(ModelOutput::unwrap("before\n```\nafter"), "after");
    // Empty lines between kept lines stay.
    EXPECT_EQ(ModelOutput::unwrap("one\n\n[tag]\ntwo"), "one\n\ntwo");
}

TEST(ModelOutput, UsableTextIsAbsentForNothingToUse) {
    EXPECT_EQ(ModelOutput::usableText(std::nullopt), std::nullopt);
    EXPECT_EQ(ModelOutput::usableText(std::string("   \n ")), std::nullopt);
    EXPECT_EQ(ModelOutput::usableText(std::string(R"({"n": 3})")), std::nullopt);
    // The scaffolding line is removed before the emptiness check, so the title below it still
    // counts as usable.
    EXPECT_EQ(ModelOutput::usableText(std::string("[Thinking]\nA title")),
              std::optional<std::string>("A title"));
}

} // namespace
} // namespace morvane
