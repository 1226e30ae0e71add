/*
 * Exercises a cache limited both by entry count and by total weight, where the caller supplies the
 * weighing function. Inserting and finding hand out shared values and affect which entry is
 * dropped next, and the last test does this from several threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MorvaneAppRules/BoundedCache.h"

namespace morvane {
namespace {

using Cache = BoundedCache<std::string, std::string>;

// The key counts too, so a cache of short values under long keys still fills its budget.
Cache::Weigh byLength() {
    return [](const std::string& key, const std::string& value) { return key.size() + value.size(); };
}

TEST(BoundedCache, TheLeastRecentlyUsedEntryGoesFirstWhenTheCountIsReached) {
    Cache cache({.entries = 2}, byLength());
    cache.insert("a", "1");
    cache.insert("b", "2");
    // Looking a key up counts as using it, which is why "b" and not "a" goes when "c" arrives.
    ASSERT_NE(cache.find("a"), nullptr); // "b" is now the oldest
    cache.insert("c", "3");
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_EQ(*cache.find("a"), "1");
    EXPECT_EQ(*cache.find("c"), "3");
    EXPECT_EQ(cache.size(), 2u);
}

TEST(BoundedCache, TheByteBudgetEvictsNearCopiesAndNeverKeepsAValueHeavierThanItself) {
    Cache cache({.entries = 100, .bytes = 20}, byLength());
    // Each entry weighs 10, two for a key such as "k0" and eight for its value, so a budget of 20
    // holds exactly two.
    for (int i = 0; i < 10; ++i)
        cache.insert("k" + std::to_string(i), std::string(8, 'x'));
    EXPECT_LE(cache.bytes(), 20u);
    EXPECT_EQ(cache.size(), 2u);

    // At 3 + 50 = 53 this outweighs the whole budget, so making room for it would empty the cache
    // for nothing.
    const auto heavy = cache.insert("big", std::string(50, 'y'));
    EXPECT_EQ(heavy->size(), 50u) << "the caller still gets its value";
    EXPECT_EQ(cache.find("big"), nullptr);
    EXPECT_EQ(cache.size(), 2u) << "nothing was evicted for a value that is not kept";
}

TEST(BoundedCache, ReplacingAKeyReweighsItAndAnswersTheNewValue) {
    Cache cache({.entries = 4, .bytes = 100}, byLength());
    cache.insert("k", std::string(40, 'a'));
    cache.insert("k", "b");
    EXPECT_EQ(*cache.find("k"), "b");
    // The old weight of 41 must be taken off before the new one, 1 + 1, is added; otherwise the
    // total would drift upwards with each replacement.
    EXPECT_EQ(cache.bytes(), 2u);
}

TEST(BoundedCache, AValueHandedOutOutlivesItsEviction) {
    Cache cache({.entries = 1}, byLength());
    const auto first = cache.insert("a", "kept by the caller");
    cache.insert("b", "2");
    EXPECT_EQ(cache.find("a"), nullptr);
    EXPECT_EQ(*first, "kept by the caller");
}

TEST(BoundedCache, ThreadsMayShareIt) {
    Cache cache({.entries = 64, .bytes = 4096}, byLength());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                // The keys run over 100 values while the cache holds 64, so entries are dropped
                // and made again while other threads read.
                const std::string key = std::to_string((i * 7 + t) % 100);
                const auto value = cache.findOrInsert(key, [&] { return "value of " + key; });
                ASSERT_EQ(*value, "value of " + key);
            }
        });
    // All threads must have ended before the totals are read and before the cache they refer to is
    // destroyed.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(cache.size(), 64u);
    EXPECT_LE(cache.bytes(), 4096u);
}

} // namespace
} // namespace morvane
