#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "MorvaneAppRules/SessionDetailContainerPoll.h"

namespace morvane {
namespace {

using SessionDetail::ContainerDownloadPoll;
using namespace std::chrono_literals;

// A clock moved by hand, and refreshes that end when the test says.
struct PollRig {
    struct Timer {
        std::chrono::milliseconds due;
        std::function<void()> action;
    };
    struct Cancels : ContainerDownloadPoll::Pause {
        Cancels(std::map<int, Timer>& timers, int id) : timers(timers), id(id) {}
        ~Cancels() override { timers.erase(id); }
        std::map<int, Timer>& timers;
        int id;
    };

    std::chrono::milliseconds now{0};
    std::map<int, Timer> timers;
    int nextTimer = 0;
    std::vector<std::function<void()>> running; // refreshes not yet ended
    std::vector<std::chrono::milliseconds> refreshes;
    bool busy = true;
    bool endAtOnce = true;

    ContainerDownloadPoll poll{[this](std::chrono::milliseconds delay, std::function<void()> action) {
                                   timers[nextTimer] = Timer{now + delay, std::move(action)};
                                   return std::make_unique<Cancels>(timers, nextTimer++);
                               },
                               [this](std::function<void()> ended) {
                                   refreshes.push_back(now);
                                   if (endAtOnce)
                                       ended();
                                   else
                                       running.push_back(std::move(ended));
                               },
                               [this] { return busy; }};

    void advance(std::chrono::milliseconds by) {
        const auto until = now + by;
        for (;;) {
            auto next = timers.end();
            for (auto t = timers.begin(); t != timers.end(); ++t)
                if (t->second.due <= until && (next == timers.end() || t->second.due < next->second.due))
                    next = t;
            if (next == timers.end()) break;
            now = next->second.due;
            auto action = std::move(next->second.action);
            timers.erase(next);
            action();
        }
        now = until;
    }
};

TEST(SessionDetailContainerPoll, RefreshesEverySecondWhileBusyThenOnceMoreAndNoLonger) {
    PollRig rig;
    rig.poll.restart();
    rig.advance(3500ms);
    EXPECT_EQ(rig.refreshes, (std::vector<std::chrono::milliseconds>{0ms, 1000ms, 2000ms, 3000ms}));

    // The chat stops being busy: the column starts the poll again, which cancels the sleeping
    // one (it refreshes once more on its way out) and refreshes once itself.
    rig.busy = false;
    rig.refreshes.clear();
    rig.poll.restart();
    EXPECT_EQ(rig.refreshes.size(), 2u);
    rig.advance(5s);
    EXPECT_EQ(rig.refreshes.size(), 2u) << "no longer once idle";
    EXPECT_FALSE(rig.poll.running());
    EXPECT_TRUE(rig.timers.empty());
}

TEST(SessionDetailContainerPoll, WithoutABusyChatItRefreshesOnceAndStops) {
    PollRig rig;
    rig.busy = false;
    rig.poll.restart();
    rig.advance(10s);
    EXPECT_EQ(rig.refreshes.size(), 1u);
}

// A poll cancelled while its refresh is still under way stops when the refresh ends, and a
// refresh that ends after the poll went is ignored.
TEST(SessionDetailContainerPoll, ACancelledPollWaitingForItsRefreshStopsThere) {
    PollRig rig;
    rig.endAtOnce = false;
    rig.poll.restart();
    ASSERT_EQ(rig.running.size(), 1u);
    rig.poll.cancel();
    EXPECT_EQ(rig.refreshes.size(), 1u) << "no sleep was cut short, so nothing more";
    rig.running[0]();
    rig.advance(5s);
    EXPECT_EQ(rig.refreshes.size(), 1u);

    std::function<void()> late;
    {
        PollRig gone;
        gone.endAtOnce = false;
        gone.poll.restart();
        late = gone.running[0];
    }
    late();
}

} // namespace
} // namespace morvane
