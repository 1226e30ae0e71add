/*
 * Checks how SpanfieldSessionMirrorStore keeps its list of session mirrors as one JSON text under
 * a single settings key. A counting wrapper around in-memory settings lets the tests tell a
 * skipped write from a repeated one, and lets them plant raw text behind the store's back. The
 * fixture reads that text back to check its form, while the last test goes through a settings file
 * on disk.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

// The user defaults, counting the writes that reach them.
class CountingSettings final : public SettingsStore {
public:
    std::optional<Value> value(std::string_view key) const override { return inner.value(key); }
    // Counts each call, even one that stores an equal value, so the number shows what the mirror
    // store decided to write. remove below is passed on without being counted.
    void set(std::string_view key, Value value) override {
        ++writes;
        inner.set(key, std::move(value));
    }
    void remove(std::string_view key) override { inner.remove(key); }

    // Public so that a test can plant a value directly, without raising the count.
    InMemorySettingsStore inner;
    int writes = 0;
};

// The host is fixed and there is no summary, so mirrors built here differ only in session, project
// and time.
SpanfieldSessionMirror makeMirror(std::string session, std::string project, double updated) {
    return SpanfieldSessionMirror{SessionID(std::move(session)), ProjectID(std::move(project)), "runner-1",
                                  std::nullopt, Date::fromReferenceSeconds(updated)};
}

wire::SessionSummary makeSummary(const std::string& session) {
    wire::SessionSummary s;
    s.sessionID = SessionID(session);
    s.projectID = "p1";
    s.title = "Cloud chat";
    s.status = SessionStatus::running;
    // A half second is exact in a double, as are the .25 and .125 used below, so dates can be
    // compared for equality after a trip through JSON text.
    s.updatedAt = Date::fromReferenceSeconds(800000000.5);
    return s;
}

class MirrorStoreTest : public ::testing::Test {
protected:
    CountingSettings defaults;
    // Declared after defaults because members are built in order, and the store needs settings
    // that already exist.
    SpanfieldSessionMirrorStore store{defaults};

    std::string stored() const {
        return defaults.stringValue(SpanfieldSessionMirrorStore::defaultsKey).value_or("<absent>");
    }
};

} // namespace

TEST_F(MirrorStoreTest, SavesSortedBySessionAndReadsBack) {
    auto withSummary = makeMirror("c-session", "p1", 800000000.25);
    withSummary.summary = makeSummary("c-session");
    const std::vector<SpanfieldSessionMirror> mirrors = {
        withSummary, makeMirror("a-session", "p2", 800000001), makeMirror("B-session", "p1", 800000002)};
    store.replaceAll(mirrors);

    auto all = store.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].sessionID, SessionID("B-session")); // byte order: upper case first
    EXPECT_EQ(all[1].sessionID, SessionID("a-session"));
    EXPECT_EQ(all[2], withSummary);
    EXPECT_EQ(all[1], mirrors[1]);

    // One compact array; a mirror without a summary has no "summary" key; dates are seconds
    // since 2001.
    const auto json = JSONValue::parse(stored());
    ASSERT_TRUE(json.arrayValue());
    // Indexing gives a pointer, null for an element or key that is missing, so it is checked
    // before it is followed.
    const JSONValue* first = json[0];
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["summary"], nullptr);
    EXPECT_EQ((*first)["updatedAt"]->numberValue(), 800000002);
    EXPECT_EQ(*(*first)["originProjectID"]->stringValue(), "p1");
    const JSONValue* summary = (*json[2])["summary"];
    ASSERT_TRUE(summary);
    EXPECT_EQ(*(*summary)["title"]->stringValue(), "Cloud chat");
    EXPECT_EQ(stored().find('\n'), std::string::npos);
}

TEST_F(MirrorStoreTest, UndecodableValueReadsAsNoneAndIsNotRewrittenByReading) {
    // One bad entry makes the whole list unreadable: the second text holds a complete "s1", yet it
    // reads as no mirrors at all.
    const std::vector<std::string> damaged = {
        R"({"sessionID":"s1"})",
        R"([{"sessionID":"s1","originProjectID":"p1","hostID":"h","updatedAt":1},{"sessionID":"s2"}])",
        "not json at all",
        R"([{"sessionID":"s1","originProjectID":"p1","hostID":"h","updatedAt":"yesterday"}])",
    };
    for (const auto& value : damaged) {
        SCOPED_TRACE(value);
        defaults.inner.set(SpanfieldSessionMirrorStore::defaultsKey, value);
        defaults.writes = 0;
        EXPECT_TRUE(store.all().empty());
        // These name the session and project found in the damaged texts. A store that salvaged the
        // good entry would find something to remove and would overwrite the text.
        store.remove(SessionID("s1"));
        store.removeAll(ProjectID("p1"));
        EXPECT_EQ(defaults.writes, 0);
        EXPECT_EQ(stored(), value);
    }
    // A value of another kind is no list either.
    defaults.inner.set(SpanfieldSessionMirrorStore::defaultsKey, std::int64_t{3});
    EXPECT_TRUE(store.all().empty());

    // A save replaces what could not be read.
    store.upsert(makeMirror("s1", "p1", 1));
    EXPECT_EQ(store.all(), std::vector{makeMirror("s1", "p1", 1)});
}

TEST_F(MirrorStoreTest, UnknownKeysAreIgnored) {
    defaults.inner.set(
        SpanfieldSessionMirrorStore::defaultsKey,
        std::string(
            R"([{"sessionID":"s1","originProjectID":"p1","hostID":"runner-1","updatedAt":5,"extra":[1]}])"));
    EXPECT_EQ(store.all(), std::vector{makeMirror("s1", "p1", 5)});
}

TEST_F(MirrorStoreTest, WritesOnlyWhatChanges) {
    store.upsert(makeMirror("s1", "p1", 100));
    store.upsert(makeMirror("s2", "p2", 100));
    ASSERT_EQ(defaults.writes, 2);
    const std::string before = stored();

    // An upsert that would leave the list as it is must not reach the settings, so the count stays
    // at 2.
    store.upsert(makeMirror("s1", "p1", 100)); // equal in all five fields
    store.remove(SessionID("never"));
    store.removeAll(ProjectID("nobody"));
    EXPECT_EQ(defaults.writes, 2);
    EXPECT_EQ(stored(), before);

    store.upsert(makeMirror("s1", "p1", 101)); // only updatedAt moved
    EXPECT_EQ(defaults.writes, 3);
    EXPECT_NE(stored(), before);
    EXPECT_EQ(store.all().size(), 2u);

    store.remove(SessionID("s2"));
    EXPECT_EQ(store.all(), std::vector{makeMirror("s1", "p1", 101)});
    store.upsert(makeMirror("s3", "p1", 1));
    // Takes out "s1" and "s3" together with a single write.
    store.removeAll(ProjectID("p1"));
    EXPECT_TRUE(store.all().empty());
    // Three writes up to here, then one each for the remove, the upsert of "s3" and the removeAll.
    // The emptied list is therefore saved through set, since a removal of the key would not be
    // counted.
    EXPECT_EQ(defaults.writes, 6);
}

TEST_F(MirrorStoreTest, UpsertLeavesOneMirrorPerSessionOfADuplicatedList) {
    // Written by something other than this store: the same session twice.
    defaults.inner.set(
        SpanfieldSessionMirrorStore::defaultsKey,
        std::string(R"([{"sessionID":"s1","originProjectID":"p1","hostID":"old","updatedAt":1},)"
                    R"({"sessionID":"s1","originProjectID":"p1","hostID":"new","updatedAt":2}])"));
    // The upsert concerns another session, yet rewriting the list also merges the two "s1"
    // entries. The later one in the list, with host "new", is kept.
    store.upsert(makeMirror("s2", "p1", 3));
    auto all = store.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].hostID, "new");
    EXPECT_EQ(all[1].sessionID, SessionID("s2"));
}

TEST(MirrorStoreFileTest, MirrorsPersistInTheSettingsFile) {
    morvane::testing::TempDir dir;
    const auto file = dir.path / "settings.json";
    auto mirror = makeMirror("s1", "p1", 800000000.125);
    mirror.summary = makeSummary("s1");
    {
        JSONFileSettingsStore settings(file);
        // The mirror store is a temporary, so whatever it saved has to be in the settings when
        // this statement ends.
        SpanfieldSessionMirrorStore(settings).upsert(mirror);
    }
    // A new settings object on the same path can know the mirror only from the file.
    JSONFileSettingsStore reopened(file);
    EXPECT_EQ(SpanfieldSessionMirrorStore(reopened).all(), std::vector{mirror});
}

} // namespace morvane
