// The settings whose writes set something off: the banner's text and the marks tied to it, and
// the two tool-summary settings, by a plain write and by an in-place change.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"

namespace morvane {

struct AppStoreSettingsTestAccess {
    // Every tool-summary cache of the open chat holds one entry.
    static void fillCaches(AppStore& store) {
        store.openChat().stateForTesting().setBashCallSummaries({{1, "gist"}});
        store.openChat().stateForTesting().setBashCallSummariesInFlight({2});
        store.openChat().stateForTesting().setBashBlockLines({{"c1", "line"}});
        store.openChat().stateForTesting().setBashBlockInputs({{"c1", 7}});
        store.openChat().stateForTesting().setBashBlocksInFlight({"c2"});
        store.openChat().stateForTesting().setFamilySummaryLines({{3, {"family"}}});
        store.openChat().stateForTesting().setFamilyLinesInFlight({4});
        store.openChat().stateForTesting().setPersistedBashGists({{"gist-key", "stored"}});
        store.openChat().stateForTesting().setPersistedBlockInputs({{"c3", "ls"}});
        store.openChat().stateForTesting().setHistoricalToolGroupSignatures({6});
    }
    static std::size_t filledCaches(const AppStore& store) {
        return !store.openChat().bashCallSummaries().empty() +
               !store.openChat().bashCallSummariesInFlight().empty() +
               !store.openChat().bashBlockLines().empty() + !store.openChat().bashBlockInputs().empty() +
               !store.openChat().bashBlocksInFlight().empty() +
               !store.openChat().familySummaryLines().empty() +
               !store.openChat().familyLinesInFlight().empty() +
               !store.openChat().persistedBashGists().empty() +
               !store.openChat().persistedBlockInputs().empty();
    }
    static bool keepsHistory(const AppStore& store) {
        return !store.openChat().historicalToolGroupSignatures().empty();
    }
    static std::optional<TaskHandle> toolGroupTask(const AppStore& store) {
        return store.openChat().toolGroupTask();
    }
};

namespace {

using namespace morvane::testing;
using SettingsAccess = AppStoreSettingsTestAccess;

class SettingRules : public ::testing::Test {
protected:
    AppStore& store() { return *harness.store; }
    void onMain(const std::function<void()>& step) { harness.onMainSettled(step); }

    // The banner shows `text` for the chat "c", as information.
    void tiedBanner(const std::string& text) {
        store().setLastError(text);
        store().setLastErrorSessionID(SessionID("c"));
        store().setLastErrorIsBenign(true);
    }
    bool marksKept() { return store().lastErrorSessionID() == SessionID("c") && store().lastErrorIsBenign(); }
    bool marksCleared() { return !store().lastErrorSessionID() && !store().lastErrorIsBenign(); }

    AppStoreHarness harness;
};

TEST_F(SettingRules, OnlyANewBannerTextDropsItsChatAndItsInformationMark) {
    onMain([&] {
        tiedBanner("Fix login is on a device that's offline.");
        store().setLastError(std::string("Fix login is on a device that's offline."));
        EXPECT_TRUE(marksKept()) << "the same text again";
        store().setLastError(std::string("Send failed: timed out"));
        EXPECT_TRUE(marksCleared()) << "another text";
        tiedBanner("Parser");
        store().setLastError(std::nullopt);
        EXPECT_TRUE(marksCleared()) << "no text";

        // An in-place change follows the same rule.
        tiedBanner("Parser");
        store().modifyLastError([](std::optional<std::string>&) {});
        EXPECT_TRUE(marksKept()) << "an in-place change that changed nothing";
        store().modifyLastError([](std::optional<std::string>& text) { *text += " failed"; });
        EXPECT_TRUE(marksCleared()) << "an in-place change of the text";
        EXPECT_EQ(store().lastError(), "Parser failed");
    });
}

TEST_F(SettingRules, ANewToolSummaryScopeEmptiesTheNineCachesButKeepsTheHistory) {
    onMain([&] {
        SettingsAccess::fillCaches(store());
        store().setToolSummaryScope(ToolSummaryScope::bashOnly);
        EXPECT_EQ(SettingsAccess::filledCaches(store()), 9u) << "the current scope again clears nothing";

        store().setToolSummaryScope(ToolSummaryScope::all);
        EXPECT_EQ(SettingsAccess::filledCaches(store()), 0u);
        EXPECT_TRUE(SettingsAccess::keepsHistory(store()));

        SettingsAccess::fillCaches(store());
        store().modifyToolSummaryScope([](ToolSummaryScope& scope) { scope = ToolSummaryScope::bashOnly; });
        EXPECT_EQ(SettingsAccess::filledCaches(store()), 0u) << "an in-place change";
        EXPECT_TRUE(SettingsAccess::keepsHistory(store()));
    });
}

TEST_F(SettingRules, TurningSummariesOnReloadsTheStoredLinesOnlyForAnOpenLocalChat) {
    // Without an open chat, and for another computer's chat, the groups are recomputed at once.
    onMain([&] {
        store().setSummarizeToolCalls(false);
        store().setSummarizeToolCalls(true);
        EXPECT_FALSE(SettingsAccess::toolGroupTask(store()));
    });
    onMain([&] {
        store().setSummarizeToolCalls(false);
        store().setOpenSessionID(SessionID("remote"));
        store().setOpenHostID(std::string("mac-2"));
        store().setSummarizeToolCalls(true);
        EXPECT_FALSE(SettingsAccess::toolGroupTask(store()));
    });

    onMain([&] {
        store().setOpenSessionID(SessionID("local"));
        store().setSummarizeToolCalls(false);
        const std::optional<TaskHandle> before = SettingsAccess::toolGroupTask(store());
        store().setSummarizeToolCalls(true);
        const std::optional<TaskHandle> started = SettingsAccess::toolGroupTask(store());
        ASSERT_TRUE(started);
        EXPECT_NE(started, before);
        store().setSummarizeToolCalls(true);
        EXPECT_EQ(SettingsAccess::toolGroupTask(store()), started) << "the same value starts nothing";
        store().modifySummarizeToolCalls([](bool& on) { on = false; });
        store().modifySummarizeToolCalls([](bool& on) { on = true; });
        EXPECT_NE(SettingsAccess::toolGroupTask(store()), started) << "an in-place change starts one too";
    });
}

} // namespace
} // namespace morvane
