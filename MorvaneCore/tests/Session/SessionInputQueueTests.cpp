/*
 * Pins down how a queue of pending inputs is shown and emptied. Entries built by the two helpers
 * go in through push or pushFront; mirror gives the visible list and its joined text without
 * taking anything out, while take drains the queue into one combined input plus the text still to
 * be echoed. Each test builds its own queue, so the order of pushes within a test is what decides
 * the expected strings.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Session/SessionInputQueue.h"

namespace morvane {
namespace {

QueuedAttachment attachment(std::string name) {
    return QueuedAttachment{.id = "A", .filename = std::move(name), .relativePath = "x"};
}

// Empty text gives a default AgentInput, so an entry can carry attachments alone or nothing at
// all.
SessionInputQueue::Entry entry(std::string id, std::string text, bool silent = false,
                               std::vector<QueuedAttachment> files = {}) {
    AgentInput input = text.empty() ? AgentInput{} : AgentInput::ofText(text);
    return {std::move(input), QueuedMessage{std::move(id), text, std::move(files)}, silent};
}

TEST(SessionInputQueue, TheRecordShowsOnlyVisibleEntriesOneLineEach) {
    SessionInputQueue queue;
    EXPECT_FALSE(queue.mirror().text) << "an empty queue shows nothing, not an empty line";

    queue.push(entry("1", "first"));
    queue.push(entry("2", "already echoed", true));
    queue.push(entry("3", "", false, {attachment("a.png"), attachment("b.txt")})); // attachments only
    queue.push(entry("4", ""));                                                    // nothing to show
    queue.push(entry("5", "last"));

    // Entry 4 is listed but adds no line, which is why four messages give three lines. Entry 3 has
    // no text, so its file names stand in, joined by a comma.
    const SessionInputQueue::Mirror mirror = queue.mirror();
    ASSERT_EQ(mirror.messages.size(), 4u) << "a silent entry is not listed";
    EXPECT_EQ(mirror.messages[1].id, "3");
    EXPECT_EQ(mirror.text, "first\na.png, b.txt\nlast") << "an empty entry adds no blank line";

    SessionInputQueue onlySilent;
    onlySilent.push(entry("1", "echoed", true));
    EXPECT_TRUE(onlySilent.mirror().messages.empty());
    EXPECT_FALSE(onlySilent.mirror().text);
}

TEST(SessionInputQueue, ATurnTakesEverythingButEchoesOnlyWhatWasNotShown) {
    SessionInputQueue queue;
    queue.push(entry("1", "shown"));
    queue.pushFront(entry("0", "sent before", true)); // back from a turn that could not take it
    queue.push(entry("2", ""));

    const SessionInputQueue::Taken taken = queue.take(AgentInput::ofText("extra"), false);
    EXPECT_EQ(taken.combined.plainText(), "sent before\nshown\nextra") << "queue order, then the extra input";
    EXPECT_EQ(taken.echo, "shown");
    EXPECT_TRUE(queue.empty());

    queue.push(entry("3", "again"));
    // True marks the extra input as one to echo; with false above, "extra" reached the combined
    // text but not the echo.
    EXPECT_EQ(queue.take(AgentInput::ofText("echoed"), true).echo, "again\nechoed");
    EXPECT_EQ(queue.take(std::nullopt, true).echo, "") << "an empty queue echoes nothing";
}

TEST(SessionInputQueue, RemovingAnEntryByItsDisplayIdentifier) {
    SessionInputQueue queue;
    queue.push(entry("1", "keep"));
    queue.push(entry("2", "drop"));
    EXPECT_FALSE(queue.remove("9"));
    const std::optional<QueuedMessage> removed = queue.remove("2");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "drop");
    EXPECT_EQ(queue.mirror().text, "keep");
    EXPECT_FALSE(queue.remove("2")) << "taken out only once";
}

} // namespace
} // namespace morvane
