/*
 * Wraps a settings store so that writes are announced to listeners, and checks the order and
 * lifetime rules of that. A write goes to the inner store first and then to the listeners with its
 * key; a listener lives as long as its Subscription, which may be ended from inside a call or
 * after the store is gone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

TEST(ObservedSettingsStore, AnnouncesEachWriteAfterItIsKept) {
    InMemorySettingsStore inner;
    ObservedSettingsStore settings(inner);
    std::vector<std::string> heard;
    std::optional<bool> seenValue;
    // Reads the value back from inside the call, which shows the new state only if the inner store
    // was written before the announcement.
    auto subscription = settings.listen([&](std::string_view key) {
        heard.emplace_back(key);
        seenValue = settings.boolValue("morvane.showLockEvents");
    });

    settings.set("morvane.showLockEvents", false);
    EXPECT_EQ(seenValue, false);
    EXPECT_EQ(inner.boolValue("morvane.showLockEvents"), false);
    settings.remove("morvane.showLockEvents");
    EXPECT_EQ(seenValue, std::nullopt);
    EXPECT_EQ(heard, (std::vector<std::string>{"morvane.showLockEvents", "morvane.showLockEvents"}));

    subscription.reset();
    settings.set("morvane.showLockEvents", true);
    EXPECT_EQ(heard.size(), 2u);
}

TEST(ObservedSettingsStore, AListenerMayEndSubscriptionsWhileItIsCalled) {
    InMemorySettingsStore inner;
    ObservedSettingsStore settings(inner);
    int first = 0, second = 0, added = 0;
    ObservedSettingsStore::Subscription secondSubscription;
    ObservedSettingsStore::Subscription addedSubscription;
    auto firstSubscription = settings.listen([&](std::string_view) {
        ++first;
        secondSubscription.reset();
        // Without this check the second write would replace the subscription and its listener in
        // the middle of the round.
        if (!addedSubscription.listening())
            addedSubscription = settings.listen([&](std::string_view) { ++added; });
    });
    secondSubscription = settings.listen([&](std::string_view) { ++second; });

    settings.set("k", true);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0); // ended by the first before its turn
    EXPECT_EQ(added, 0);  // hears the next write only
    settings.set("k", false);
    EXPECT_EQ(added, 1);
}

TEST(ObservedSettingsStore, ASubscriptionMayOutliveItsStore) {
    InMemorySettingsStore inner;
    // Declared outside the block, so that the store is destroyed first and reset must not reach
    // into it.
    ObservedSettingsStore::Subscription subscription;
    {
        ObservedSettingsStore settings(inner);
        subscription = settings.listen([](std::string_view) {});
    }
    subscription.reset();
    EXPECT_FALSE(subscription.listening());
}

} // namespace
} // namespace morvane
