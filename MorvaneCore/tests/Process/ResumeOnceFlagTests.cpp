/*
 * Races eight threads for one flag in 50 rounds and checks that a single claim succeeds, and that
 * a claim made after the race still fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "MorvaneCore/Process/ResumeOnceFlag.h"

using namespace morvane;

TEST(ProcessResumeOnceFlag, ExactlyOneOfManyRacingClaimsWins) {
    for (int round = 0; round < 50; ++round) {
        ResumeOnceFlag flag;
        std::atomic<int> winners = 0;
        std::atomic<bool> go = false;
        std::vector<std::thread> racers;
        for (int i = 0; i < 8; ++i)
            racers.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                if (flag.claim()) ++winners;
            });
        // The racers spin until this store, so those started first cannot claim before the last
        // one exists.
        go = true;
        for (auto& t : racers)
            t.join();
        ASSERT_EQ(winners, 1);
        EXPECT_FALSE(flag.claim());
    }
}
