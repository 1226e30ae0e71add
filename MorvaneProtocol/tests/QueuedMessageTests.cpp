/*
 * Pins the JSON form of a queued message by encoding values with toJSONText, reading them back
 * with fromJSONText and comparing through the type's own equality. The tests share two
 * identifiers, and uuidA is also spelled out inside the literal JSON texts, so the constant and
 * those texts must change together.
 */
#include <gtest/gtest.h>

#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/QueuedMessage.h"

namespace morvane {
namespace {

constexpr const char* uuidA = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr const char* uuidB = "00000000-0000-4000-8000-000000000001";

TEST(QueuedMessage, EmptyMessageWritesEveryKeyAndRoundTrips) {
    const QueuedMessage m{uuidA, "", {}};
    // Keys are expected in alphabetical order without spaces. The empty list and empty text are
    // still written, because the reader refuses a message that lacks either key.
    EXPECT_EQ(toJSONText(m), R"({"attachments":[],"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":""})");
    EXPECT_EQ(fromJSONText<QueuedMessage>(toJSONText(m)), m);

    const QueuedMessage withFile{uuidA, "", {QueuedAttachment{uuidB, "a.png", "attachments/a.png"}}};
    EXPECT_EQ(fromJSONText<QueuedMessage>(toJSONText(withFile)), withFile);
}

TEST(QueuedMessage, EqualityIncludesTheIdentifier) {
    EXPECT_NE((QueuedMessage{uuidA, "hi", {}}), (QueuedMessage{uuidB, "hi", {}}));
    EXPECT_NE((QueuedMessage{uuidA, "hi", {QueuedAttachment{uuidB, "a", "a"}}}),
              (QueuedMessage{uuidA, "hi", {}}));
}

TEST(QueuedMessage, DecodingFailures) {
    // Each text has a single fault, so a refusal can only come from that fault; the fifth, for
    // example, ends in G, which is no hex digit.
    const char* bad[] = {
        R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":""})",        // no attachments
        R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","attachments":[]})", // no text
        R"({"id":"not-a-uuid","text":"","attachments":[]})",
        R"({"id":"6F9619FF8B86D011B42D00CF4FC964FF","text":"","attachments":[]})", // no hyphens
        R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FG","text":"","attachments":[]})",
        R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"","attachments":[{"id":"x","filename":"a","relativePath":"a"}]})",
        R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"","attachments":[{"id":"00000000-0000-4000-8000-000000000001","filename":"a"}]})",
    };
    for (const char* json : bad)
        EXPECT_THROW(fromJSONText<QueuedMessage>(json), CodingError) << json;
}

TEST(QueuedMessage, LowerCaseIdentifiersReadInTheWrittenForm) {
    const auto m = fromJSONText<QueuedMessage>(
        R"({"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","text":"x","attachments":[)"
        R"({"id":"00000000-0000-4000-8000-00000000000a","filename":"a","relativePath":"a"}]})");
    // Reading turns hex letters to upper case, so identifiers that differ only in case compare
    // equal afterwards.
    EXPECT_EQ(m.id, uuidA);
    EXPECT_EQ(m.attachments.at(0).id, "00000000-0000-4000-8000-00000000000A");
}

} // namespace
} // namespace morvane
