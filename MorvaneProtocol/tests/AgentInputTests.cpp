/*
 * Checks AgentInput, an ordered list of text, context and attachment parts, from construction
 * through plain text rendering to JSON in both directions. Expected values are written out as
 * literals, so a changed key or order fails here even when writer and reader still agree with each
 * other.
 */
#include <gtest/gtest.h>

#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

using Part = AgentInput::Part;

TEST(AgentInput, PlainTextRendering) {
    struct Row {
        AgentInput input;
        std::optional<std::string> expected;
    };
    const WireAttachment file{"a.png", {0, 255}};
    // Attachments add nothing, not even a separator; the other parts are joined by one newline. An
    // empty joined result counts as no value, so one empty text gives none while two give "\n".
    const Row rows[] = {
        {AgentInput{}, std::nullopt},
        {AgentInput::ofText(""), std::nullopt},
        {AgentInput::ofText("", {file}), std::nullopt},
        {AgentInput{{Part::text(""), Part::text("")}}, "\n"},
        {AgentInput{{Part::text("a"), Part::context("L", "B"), Part::attachment(file), Part::text("b")}},
         "a\n[L]\nB\nb"},
        {AgentInput{{Part::attachment(file), Part::text("only")}}, "only"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.input.plainText(), row.expected) << toJSONText(row.input);
}

TEST(AgentInput, TextAndAttachmentsConstruction) {
    const WireAttachment a{"a.png", {1}}, b{"b.txt", {2}};
    // The call with text alone keeps an empty text as a part, whereas the call with an attachment
    // list drops it, even when that list is empty.
    EXPECT_EQ(AgentInput::ofText("").parts.size(), 1u);
    EXPECT_TRUE(AgentInput::ofText("", {}).parts.empty());
    const auto input = AgentInput::ofText("hi", {a, b});
    ASSERT_EQ(input.parts.size(), 3u);
    EXPECT_EQ(input.parts[0], Part::text("hi"));
    EXPECT_EQ(input.attachments(), (std::vector<WireAttachment>{a, b}));
    EXPECT_EQ(AgentInput::ofText("", {a}).parts, (std::vector<Part>{Part::attachment(a)}));
}

TEST(AgentInput, CodingKeepsEveryPartAndItsOrder) {
    const AgentInput input{{Part::text("x"), Part::context("L", "B"), Part::attachment({"f", {104, 105}})}};
    // Object keys come out in alphabetical order, and the bytes 104 and 105 ("hi") become the
    // base64 text "aGk=".
    EXPECT_EQ(toJSONText(input),
              R"({"parts":[{"text":"x","type":"text"},{"body":"B","label":"L","type":"context"},)"
              R"({"data":"aGk=","filename":"f","type":"attachment"}]})");
    EXPECT_EQ(fromJSONText<AgentInput>(toJSONText(input)), input);
    EXPECT_EQ(toJSONText(AgentInput{}), R"({"parts":[]})");
    EXPECT_EQ(fromJSONText<AgentInput>(R"({"parts":[]})"), AgentInput{});
    // Keys of other cases are not read.
    EXPECT_EQ(fromJSONText<AgentInput>(R"({"parts":[{"type":"text","text":"t","label":"ignored"}]})"),
              AgentInput::ofText("t"));
}

TEST(AgentInput, DecodingFailures) {
    // EXPECT_THROW alone could not look at the message, which has to name the unknown type.
    try {
        fromJSONText<AgentInput>(R"({"parts":[{"type":"image","url":"x"}]})");
        FAIL() << "an unknown part decoded";
    } catch (const CodingError& e) {
        EXPECT_NE(std::string(e.what()).find("Unknown AgentInput.Part image"), std::string::npos) << e.what();
    }
    // Type names are matched by case, so "Text" fails where "text" would be read.
    const char* bad[] = {
        R"({})",
        R"({"parts":[{"type":"context","label":"L"}]})",
        R"({"parts":[{"type":"attachment","filename":"f"}]})",
        R"({"parts":[{"type":"Text","text":"t"}]})",
        R"({"parts":[{"text":"t"}]})",
    };
    for (const char* json : bad)
        EXPECT_THROW(fromJSONText<AgentInput>(json), CodingError) << json;
}

} // namespace
} // namespace morvane
