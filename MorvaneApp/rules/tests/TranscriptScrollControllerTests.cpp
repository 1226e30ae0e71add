/*
 * Drives TranscriptScrollController with a clock moved by hand, so its times are exact to the
 * millisecond. Opening a chat starts a fixed sequence that ends settling at 300 ms and reveals the
 * list at 450 ms; a settle scroll reveals it earlier once the content height has held still for 80
 * ms. Later input changes scroll to the end, in part depending on whether the list is there
 * already. The fixture records scrolls and notifications, which the tests compare along with the
 * state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "MorvaneAppRules/TranscriptScrollController.h"

namespace morvane {
namespace {

using std::chrono::milliseconds;

// Pauses end only when the test moves the clock past them.
class HandClock final : public TranscriptScrollClock {
public:
    // The handle owns the pause: destroying it removes the entry, so the caller must keep it for
    // as long as done is wanted.
    std::unique_ptr<Pause> after(milliseconds delay, std::function<void()> done) override {
        const int id = next_++;
        due_.emplace(id, Due{now_ + delay, std::move(done)});
        return std::make_unique<Handle>(*this, id);
    }
    // Runs due pauses in order of time, including one due exactly at the end. Of equal times the
    // one started first goes first, since ids rise and min_element takes the first.
    void advance(milliseconds by) {
        const milliseconds until = now_ + by;
        for (;;) {
            auto first = std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
                return a.second.at < b.second.at;
            });
            if (first == due_.end() || first->second.at > until) break;
            // The clock stands at the pause's own due time while done runs, so a pause started
            // inside it counts from there: one advance of 450 covers a pause of 300 followed by
            // one of 150.
            now_ = first->second.at;
            // done may start or drop pauses and so change due_. It is therefore moved out and its
            // entry erased before the call, and each round searches afresh.
            std::function<void()> done = std::move(first->second.done);
            due_.erase(first);
            done();
        }
        now_ = until;
    }
    std::size_t pending() const { return due_.size(); }

private:
    struct Due {
        milliseconds at;
        std::function<void()> done;
    };
    struct Handle final : Pause {
        Handle(HandClock& clock, int id) : clock(clock), id(id) {}
        // Once the pause has run, its id is gone and the erase does nothing. The clock must
        // outlive its handles.
        ~Handle() override { clock.due_.erase(id); }
        HandClock& clock;
        int id;
    };
    milliseconds now_{0};
    int next_ = 0;
    std::map<int, Due> due_;
};

// The order of the members matters: the controller comes last and is destroyed first, while the
// clock and the records its callbacks use still exist. The callbacks capture this, so a fixture
// must not be copied or moved.
struct ControllerFixture {
    HandClock clock;
    std::vector<bool> scrolls; // each scroll to the end, whether animated
    int notified = 0;
    TranscriptScrollController controller{
        clock,
        {.scrollToEnd = [this](bool animated) { scrolls.push_back(animated); },
         .stateChanged = [this] { ++notified; }}};
    const TranscriptScrollState& state() const { return controller.state(); }
    // An opened chat whose reveal is over, at its end.
    void settled() {
        controller.chatOpened();
        clock.advance(milliseconds(450));
        controller.scrollGeometryChanged(0);
        scrolls.clear();
    }
};

TEST(TranscriptScrollController, RevealSequenceOnTheHandClock) {
    ControllerFixture f;
    f.controller.chatOpened();
    EXPECT_EQ(f.state(),
              (TranscriptScrollState{.isScrolledToBottom = true, .settling = true, .revealed = false}));
    f.clock.advance(milliseconds(299));
    EXPECT_TRUE(f.state().settling);
    f.clock.advance(milliseconds(1));
    EXPECT_FALSE(f.state().settling);
    EXPECT_FALSE(f.state().revealed);
    f.clock.advance(milliseconds(149));
    EXPECT_FALSE(f.state().revealed);
    f.clock.advance(milliseconds(1));
    EXPECT_TRUE(f.state().revealed);
    EXPECT_EQ(f.clock.pending(), 0u);
    EXPECT_TRUE(f.scrolls.empty()); // with no height recorded, nothing scrolled
}

TEST(TranscriptScrollController, SettleScrollRevealsOnceTheHeightHoldsStill) {
    ControllerFixture f;
    f.controller.chatOpened();
    // Heights are rounded before they are compared: 800.4 becomes 800, while 1200.5 and 1200.6
    // both become 1201. The pause restarted at 79 ms therefore ends at 159 ms, ahead of the
    // sequence's 300 and 450.
    f.controller.contentHeightChanged(800.4);
    EXPECT_EQ(f.state().contentHeight, 800);
    f.clock.advance(milliseconds(79));
    f.controller.contentHeightChanged(1200.5); // grows: the pause starts over
    EXPECT_EQ(f.state().contentHeight, 1201);
    f.clock.advance(milliseconds(79));
    EXPECT_FALSE(f.state().revealed);
    EXPECT_TRUE(f.scrolls.empty());
    f.controller.contentHeightChanged(1200.6); // the same whole height: no restart
    f.clock.advance(milliseconds(1));
    EXPECT_TRUE(f.state().revealed);
    EXPECT_TRUE(f.state().settling); // the reveal sequence still runs its course
    EXPECT_EQ(f.scrolls, std::vector<bool>{false});

    // Once revealed, growth is not recorded and nothing settles again.
    f.controller.contentHeightChanged(5000);
    EXPECT_EQ(f.state().contentHeight, 1201);
    f.clock.advance(milliseconds(1000));
    EXPECT_EQ(f.scrolls, std::vector<bool>{false});
    EXPECT_FALSE(f.state().settling);
}

TEST(TranscriptScrollController, HeightThatNeverHoldsStillStillRevealsAt450ms) {
    ControllerFixture f;
    f.controller.chatOpened();
    // Heights arrive every 50 ms, too often for the 80 ms pause to end. The last comes at 400 ms
    // and would settle at 480, so at 450 the sequence reveals the list without a scroll.
    for (int i = 1; i <= 9; ++i) {
        f.controller.contentHeightChanged(100.0 * i);
        f.clock.advance(milliseconds(50));
    }
    EXPECT_TRUE(f.state().revealed);
    EXPECT_TRUE(f.scrolls.empty());
}

TEST(TranscriptScrollController, AtBottomObserver) {
    struct Case {
        const char* name;
        bool settling;
        std::vector<double> distances;
        bool atBottom;
    };
    // The threshold of 24 is inclusive. During settling a distance does not clear the flag, so 100
    // leaves it set.
    const Case cases[] = {
        {"24 away follows", false, {24}, true},
        {"24.5 away does not", false, {24.5}, false},
        {"back within the threshold", false, {100, 10}, true},
        {"settling keeps it set", true, {100}, true},
        {"settling sets it", true, {100, 0}, true},
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        f.controller.chatOpened();
        if (!c.settling) f.clock.advance(milliseconds(450));
        for (double d : c.distances)
            f.controller.scrollGeometryChanged(d);
        EXPECT_EQ(f.state().isScrolledToBottom, c.atBottom) << c.name;
        EXPECT_EQ(f.controller.jumpButtonShown(), !c.atBottom) << c.name;
    }
}

TEST(TranscriptScrollController, ScrolledAwayWhileSettlingStaysSetAfterwardsUntilTheGeometryChanges) {
    ControllerFixture f;
    f.controller.chatOpened();
    f.controller.scrollGeometryChanged(300);
    f.clock.advance(milliseconds(450));
    EXPECT_TRUE(f.state().isScrolledToBottom);
    // The controller acts on changes of the at-bottom value. 300 already made it false during
    // settling, when the flag was held, so 280 is no change; it takes 0 and then 200 to clear the
    // flag.
    f.controller.scrollGeometryChanged(280); // still away: no change of the at-bottom value
    EXPECT_TRUE(f.state().isScrolledToBottom);
    f.controller.scrollGeometryChanged(0);
    f.controller.scrollGeometryChanged(200);
    EXPECT_FALSE(f.state().isScrolledToBottom);
}

TEST(TranscriptScrollController, JumpButtonWaitsForTheReveal) {
    ControllerFixture f;
    f.controller.chatOpened();
    f.clock.advance(milliseconds(300)); // settled, not yet drawn
    f.controller.scrollGeometryChanged(500);
    EXPECT_FALSE(f.state().isScrolledToBottom);
    EXPECT_FALSE(f.controller.jumpButtonShown());
    f.clock.advance(milliseconds(150));
    EXPECT_TRUE(f.controller.jumpButtonShown());
}

TEST(TranscriptScrollController, WhatScrollsToTheEnd) {
    const TranscriptFollowInputs base{
        .eventCount = 5, .isBusy = true, .firstApprovalID = "a", .scrollToBottomRequest = 0};
    auto with = [&](auto change) {
        TranscriptFollowInputs inputs = base;
        change(inputs);
        return inputs;
    };
    struct Case {
        const char* name;
        TranscriptFollowInputs next;
        bool atBottom;
        std::vector<bool> scrolls;
    };
    // At the end, another event or another approval id scrolls with animation; an id going away or
    // busy ending does not. A changed scrollToBottomRequest scrolls even when the list is scrolled
    // away, and together with a new event it gives one scroll, not two.
    const Case cases[] = {
        {"new event at the end", with([](auto& i) { i.eventCount = 6; }), true, {true}},
        {"new event scrolled away", with([](auto& i) { i.eventCount = 6; }), false, {}},
        {"busy no more", with([](auto& i) { i.isBusy = false; }), true, {}},
        {"new request", with([](auto& i) { i.firstApprovalID = "b"; }), true, {true}},
        {"new request scrolled away", with([](auto& i) { i.firstApprovalID = "b"; }), false, {}},
        {"request gone", with([](auto& i) { i.firstApprovalID.reset(); }), true, {}},
        {"message sent scrolled away", with([](auto& i) { i.scrollToBottomRequest = 1; }), false, {true}},
        {"message sent with an event",
         with([](auto& i) {
             i.scrollToBottomRequest = 1;
             i.eventCount = 6;
         }),
         true,
         {true}},
        {"nothing changed", base, true, {}},
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        f.settled();
        if (!c.atBottom) f.controller.scrollGeometryChanged(400);
        f.controller.inputsChanged(base); // the list's first values move nothing
        EXPECT_TRUE(f.scrolls.empty()) << c.name;
        f.controller.inputsChanged(c.next);
        EXPECT_EQ(f.scrolls, c.scrolls) << c.name;
    }
}

TEST(TranscriptScrollController, BecomingBusyFollows) {
    ControllerFixture f;
    f.settled();
    f.controller.inputsChanged({.eventCount = 3, .isBusy = false});
    f.controller.inputsChanged({.eventCount = 3, .isBusy = true});
    EXPECT_EQ(f.scrolls, std::vector<bool>{true});
}

TEST(TranscriptScrollController, FollowingWhileSettlingJumps) {
    ControllerFixture f;
    f.controller.chatOpened();
    f.controller.inputsChanged({.eventCount = 3});
    f.controller.inputsChanged({.eventCount = 4});
    EXPECT_EQ(f.scrolls, std::vector<bool>{false});
}

TEST(TranscriptScrollController, AnotherChatStartsOverWithoutTheOldRevealShowingIt) {
    ControllerFixture f;
    f.controller.chatOpened();
    f.controller.scrollGeometryChanged(0);
    f.controller.inputsChanged({.eventCount = 10});
    f.controller.contentHeightChanged(900);
    f.clock.advance(milliseconds(50)); // its settle scroll and reveal under way

    f.controller.chatOpened();
    EXPECT_EQ(f.state(),
              (TranscriptScrollState{.isScrolledToBottom = true, .settling = true, .revealed = false}));
    f.controller.inputsChanged({.eventCount = 2}); // the new chat's first values
    EXPECT_TRUE(f.scrolls.empty());
    // The clock now reads 349 ms, past the 80 ms at which the first chat's settle scroll was due,
    // so a pause left over from it would show in the checks.
    f.clock.advance(milliseconds(299));
    EXPECT_FALSE(f.state().revealed); // neither the old settle scroll nor the old reveal ran
    EXPECT_TRUE(f.scrolls.empty());
    f.controller.contentHeightChanged(900); // a first height for the new list, though equal
    EXPECT_EQ(f.state().contentHeight, 900);
    // This is 429 ms, ahead of the new sequence's reveal at 500, so the new settle scroll is what
    // reveals the list.
    f.clock.advance(milliseconds(80));
    EXPECT_TRUE(f.state().revealed);
    EXPECT_EQ(f.scrolls, std::vector<bool>{false});
}

TEST(TranscriptScrollController, StopFinishesTheRevealAndDropsTheSettleScroll) {
    ControllerFixture f;
    f.controller.chatOpened();
    f.controller.contentHeightChanged(700);
    f.notified = 0;
    // Both flags change with a single notification, and the pauses are cancelled, so the scroll
    // due for height 700 does not happen.
    f.controller.stop();
    EXPECT_FALSE(f.state().settling);
    EXPECT_TRUE(f.state().revealed);
    EXPECT_EQ(f.notified, 1);
    EXPECT_EQ(f.clock.pending(), 0u);
    EXPECT_TRUE(f.scrolls.empty());
}

TEST(TranscriptScrollController, TellsTheViewOnlyOfChanges) {
    ControllerFixture f;
    f.controller.chatOpened();
    EXPECT_EQ(f.notified, 1);
    f.controller.scrollGeometryChanged(0); // already set
    f.controller.inputsChanged({.eventCount = 1});
    EXPECT_EQ(f.notified, 1);
    f.clock.advance(milliseconds(300));
    EXPECT_EQ(f.notified, 2);
}

TEST(TranscriptScrollController, GoingAwayWithPausesUnderWayCallsNothing) {
    HandClock clock;
    int calls = 0;
    {
        TranscriptScrollController controller(
            clock, {.scrollToEnd = [&](bool) { ++calls; }, .stateChanged = [&] { ++calls; }});
        controller.chatOpened();
        controller.contentHeightChanged(400);
        // Discards the calls made on opening, so the count covers destruction and what follows.
        // Unlike stop(), going away must cancel the pauses without a notification.
        calls = 0;
    }
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(milliseconds(1000));
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace morvane
