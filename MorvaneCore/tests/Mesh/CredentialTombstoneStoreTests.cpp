/*
 * Exercises the store of credential deletions through an in-memory settings object, from single
 * merges to eight threads writing at once. A store is built over a settings reference and keeps
 * its tombstones there as one JSON text under defaultsKey, so separate store objects on the same
 * settings share state. Calls to record merge new deletions by kind and return just those that
 * changed the stored set, while all, tombstone and suppresses read it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

CredentialTombstone credentialDeletion(const std::string& kind, double at, const std::string& origin) {
    return CredentialTombstone{CredentialKind(kind), Date::fromReferenceSeconds(at), origin};
}

std::vector<std::string> credentialKindsOf(const std::vector<CredentialTombstone>& tombstones) {
    std::vector<std::string> out;
    for (const auto& t : tombstones)
        out.push_back(t.kind.rawValue());
    return out;
}

// Counts the writes of one key, so a test sees that nothing was written.
class TombstoneCountingSettings final : public SettingsStore {
public:
    // Reads and removals pass straight through; set calls are what the counter sees, whatever
    // their key.
    std::optional<Value> value(std::string_view key) const override { return inner.value(key); }
    void set(std::string_view key, Value value) override {
        ++writes;
        inner.set(key, std::move(value));
    }
    void remove(std::string_view key) override { inner.remove(key); }
    InMemorySettingsStore inner;
    int writes = 0;
};

// For one kind the later deletion wins, and at equal times the smaller origin string wins: against
// the stored 100 from mac-m, 100 from mac-a replaces it and 100 from mac-z does not. The tie rule
// makes the outcome independent of arrival order.
TEST(CredentialTombstoneStoreTests, Recording) {
    const CredentialTombstone stored = credentialDeletion("codex-auth", 100, "mac-m");
    const struct {
        const char* what;
        std::vector<CredentialTombstone> incoming;
        std::vector<CredentialTombstone> changed;
        CredentialTombstone after;
    } cases[] = {
        {"nothing", {}, {}, stored},
        {"the stored one again", {stored}, {}, stored},
        {"an earlier deletion", {credentialDeletion("codex-auth", 99, "mac-a")}, {}, stored},
        {"the same time from a smaller device",
         {credentialDeletion("codex-auth", 100, "mac-a")},
         {credentialDeletion("codex-auth", 100, "mac-a")},
         credentialDeletion("codex-auth", 100, "mac-a")},
        {"the same time from a larger device", {credentialDeletion("codex-auth", 100, "mac-z")}, {}, stored},
        {"a later deletion",
         {credentialDeletion("codex-auth", 101, "mac-z")},
         {credentialDeletion("codex-auth", 101, "mac-z")},
         credentialDeletion("codex-auth", 101, "mac-z")},
        {"two later deletions of the kind in one call",
         {credentialDeletion("codex-auth", 102, "a"), credentialDeletion("codex-auth", 103, "b")},
         {credentialDeletion("codex-auth", 103, "b")},
         credentialDeletion("codex-auth", 103, "b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TombstoneCountingSettings settings;
        CredentialTombstoneStore store(settings);
        store.record({stored});
        // Storing the starting tombstone already wrote once, so the count restarts to cover just
        // the call under test.
        settings.writes = 0;
        EXPECT_EQ(store.record(c.incoming), c.changed);
        // A whole call costs at most one write: deletions at 102 and 103 for the same kind are
        // reduced to the 103 one before saving. A call that changes nothing must not write.
        EXPECT_EQ(settings.writes, c.changed.empty() ? 0 : 1);
        EXPECT_EQ(store.tombstone(CredentialKind("codex-auth")), c.after);
    }
}

// Input order does not matter: the openai kind goes in first, yet the result, the full list and
// the saved text all put claude-oauth ahead of it.
TEST(CredentialTombstoneStoreTests, KeptAndGivenInKindOrder) {
    InMemorySettingsStore settings;
    CredentialTombstoneStore store(settings);
    const auto changed = store.record(
        {credentialDeletion("openai-api-key", 5, "a"), credentialDeletion("claude-oauth", 6, "a")});
    EXPECT_EQ(credentialKindsOf(changed), (std::vector<std::string>{"claude-oauth", "openai-api-key"}));
    EXPECT_EQ(credentialKindsOf(store.all()), (std::vector<std::string>{"claude-oauth", "openai-api-key"}));
    const auto text = settings.stringValue(CredentialTombstoneStore::defaultsKey);
    ASSERT_TRUE(text);
    EXPECT_LT(text->find("claude-oauth"), text->find("openai-api-key"));
    // The time is saved as a plain number of reference seconds, without a fraction when it is
    // whole.
    EXPECT_NE(text->find("\"deletedAt\":6"), std::string::npos) << *text;
}

TEST(CredentialTombstoneStoreTests, SuppressesUpToAndIncludingTheDeletion) {
    InMemorySettingsStore settings;
    CredentialTombstoneStore store(settings);
    store.record({credentialDeletion("codex-auth", 1000, "a")});
    EXPECT_TRUE(store.suppresses(CredentialKind("codex-auth"), Date::fromReferenceSeconds(999)));
    EXPECT_TRUE(store.suppresses(CredentialKind("codex-auth"), Date::fromReferenceSeconds(1000)));
    // One millisecond past the deletion is enough to escape it, so times are compared unrounded
    // and a login made just afterwards survives.
    EXPECT_FALSE(store.suppresses(CredentialKind("codex-auth"), Date::fromReferenceSeconds(1000.001)));
    // A kind without a tombstone suppresses nothing, however old the credential.
    EXPECT_FALSE(store.suppresses(CredentialKind("claude-oauth"), Date::fromReferenceSeconds(0)));
}

TEST(CredentialTombstoneStoreTests, AnUnreadableValueReadsEmptyUntilTheNextChangeReplacesIt) {
    InMemorySettingsStore settings;
    settings.set(CredentialTombstoneStore::defaultsKey, std::string("not json"));
    CredentialTombstoneStore store(settings);
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(store.suppresses(CredentialKind("codex-auth"), Date::fromReferenceSeconds(0)));
    // Reading leaves the bad text in place; the record call below is what overwrites it.
    EXPECT_EQ(settings.stringValue(CredentialTombstoneStore::defaultsKey), "not json");
    store.record({credentialDeletion("codex-auth", 1, "a")});
    EXPECT_EQ(credentialKindsOf(store.all()), std::vector<std::string>{"codex-auth"});
}

// Deletions recorded from several tasks at once all stay: a lost one would bring a deleted login
// back on the next manifest exchange.
TEST(CredentialTombstoneStoreTests, ConcurrentRecordsLoseNoDeletion) {
    InMemorySettingsStore settings;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&settings, i] {
            // Each thread has its own store over the shared settings, so the read, merge and write
            // of a record must exclude other store objects too, not just other calls on the same
            // one.
            CredentialTombstoneStore store(settings);
            for (int j = 0; j < 10; ++j)
                store.record(
                    {credentialDeletion("kind-" + std::to_string(i) + "-" + std::to_string(j), 1, "a")});
        });
    for (auto& t : threads)
        t.join();
    // Eight threads times ten distinct kinds gives 80. A write based on a stale read would drop
    // another thread's kind and lower the count.
    EXPECT_EQ(CredentialTombstoneStore(settings).all().size(), 80u);
}

} // namespace
} // namespace morvane
