/*
 * Pins down equality of TranscriptRowInput: two inputs match when their items are equal and the
 * same actions are set, whatever closures stand behind them. Two std::function objects cannot be
 * compared with each other, so the test looks at presence, setting each action alone and then all
 * of them together. A shared counter shows that no closure runs meanwhile.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MorvaneAppRules/TranscriptRowInput.h"

namespace morvane {
namespace {

TranscriptItem answer(std::string text) {
    return TranscriptItem::Assistant{"msg-1", std::move(text), false};
}

TEST(TranscriptRowInput, RowsAreEqualWhenTheirItemsAreAndTheyOfferTheSameActions) {
    int calls = 0;
    // One setter per action, each with a closure of its own.
    const std::vector<std::pair<const char*, std::function<void(TranscriptRowActions&)>>> actions = {
        {"onRevert", [&](auto& a) { a.onRevert = [&](std::uint64_t) { ++calls; }; }},
        {"onLogin", [&](auto& a) { a.onLogin = [&] { ++calls; }; }},
        {"onOpenVMMonitor", [&](auto& a) { a.onOpenVMMonitor = [&] { ++calls; }; }},
        {"onSkip", [&](auto& a) { a.onSkip = [&](const ToolCall&) { ++calls; }; }},
        {"onResolveStall", [&](auto& a) { a.onResolveStall = [&](const std::string&, bool) { ++calls; }; }},
    };
    for (const auto& [name, give] : actions) {
        SCOPED_TRACE(name);
        TranscriptRowInput without{answer("Done."), {}};
        TranscriptRowInput with{answer("Done."), {}};
        // This one action is the whole difference between with and without, so a comparison that
        // left its field out would fail under that action's name.
        give(with.actions);
        EXPECT_NE(with, without) << "one row offers the action, the other does not";

        TranscriptRowInput otherClosure{answer("Done."), {}};
        give(otherClosure.actions);
        EXPECT_EQ(with, otherClosure) << "a host's fresh closure is the same action";
    }

    TranscriptRowInput all{answer("Done."), {}};
    for (const auto& [name, give] : actions)
        give(all.actions);
    // The copy has every action set too, so the text going from "Done." to "Done!" is what
    // decides.
    TranscriptRowInput allAgain = all;
    EXPECT_EQ(all, allAgain);
    allAgain.item = answer("Done!");
    EXPECT_NE(all, allAgain) << "the item itself changed";
    EXPECT_NE((TranscriptRowInput{answer("Done."), {}}),
              (TranscriptRowInput{TranscriptItem::Thinking{"msg-1", "Done.", false}, {}}))
        << "another case of item with the same text";
    EXPECT_EQ(calls, 0) << "comparing never calls an action";
}

} // namespace
} // namespace morvane
