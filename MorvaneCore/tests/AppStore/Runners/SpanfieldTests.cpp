// The mirrors of chats on other hosts and the parked dispatches, as the runners built alone over
// the state and remote access bring them back at start-up: from the settings file and from the
// metadata database on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Store/StoreTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::DomainRig;
using testing::DomainTestState;
using testing::TempDir;

// Two fixtures put data on disk, build the runners in a throwaway rig, run a load on the rig's
// loop and compare what is then held in memory with what is left on disk. The mirror half goes
// through a settings file: stale and duplicate entries leave memory and file alike, while text
// that needs no change or cannot be read stays as it was. The dispatch half goes through an SQLite
// file: the load adds to the state's pending list and leaves the queue alone. In both, `start()`
// must come before the load, since it creates the rig.
constexpr double day = 86'400;
constexpr double nowSeconds = 10'000'000;

// The age is turned into an update time counted back from the fixed present: six days are 518,400
// seconds, so such a mirror is stamped 9,481,600.
SpanfieldSessionMirror mirror(std::string session, double ageSeconds, std::string host = "runner-1") {
    return {SessionID(std::move(session)), ProjectID("p1"), std::move(host), std::nullopt,
            Date::fromReferenceSeconds(nowSeconds - ageSeconds)};
}

// The runners and remote access over a state of `arguments` and `settings`.
std::unique_ptr<DomainRig> spanfieldRunners(AppStoreState::Arguments arguments,
                                            SettingsStore* settings = nullptr) {
    // The arguments are copied here because the branch below may still move them into a second
    // state.
    auto rig = std::make_unique<DomainRig>(arguments);
    // With settings given, the rig's own state is replaced by one over that store. This happens
    // before the domains are added and built, so the runners read the test's file.
    if (settings)
        rig->loop.state = DomainTestState::create(rig->loop.context, *settings, std::move(arguments));
    rig->addRemoteAccess();
    rig->addRunners();
    rig->build();
    return rig;
}

std::vector<std::string> sessionsOf(const std::vector<SpanfieldSessionMirror>& mirrors) {
    std::vector<std::string> ids;
    for (const auto& m : mirrors)
        ids.push_back(m.sessionID.rawValue());
    return ids;
}

// A store over a real settings file; `reopened()` reads that file as the next launch would.
class SpanfieldMirrors : public ::testing::Test {
protected:
    // Pinning the clock keeps ages exact to the second, which the seven-day boundary needs. Each
    // call replaces the rig but keeps the settings object, so a test can start again over the same
    // file.
    void start() {
        auto arguments = DomainTestState::defaultArguments();
        arguments.now = [] { return Date::fromReferenceSeconds(nowSeconds); };
        h = spanfieldRunners(std::move(arguments), &settings);
    }
    Runners& runners() { return h->get<Runners>(); }
    void load() {
        h->loop.onMainValue([this] {
            runners().loadSpanfieldMirrors();
            return true;
        });
    }
    // Gives the session ids in the order the runners' map yields them, checking on the way that
    // each key matches the session named inside its mirror.
    std::vector<std::string> loaded() {
        const auto mirrors = h->loop.onMainValue([this] { return runners().spanfieldMirrors(); });
        std::vector<std::string> ids;
        for (const auto& [id, m] : mirrors) {
            EXPECT_EQ(id, m.sessionID);
            ids.push_back(id.rawValue());
        }
        return ids;
    }
    // Reads through a new store object, so the answer comes from the file and not from anything
    // `settings` holds in memory.
    std::optional<std::string> storedText() {
        return JSONFileSettingsStore(settings.file()).stringValue(SpanfieldSessionMirrorStore::defaultsKey);
    }
    std::vector<SpanfieldSessionMirror> reopened() {
        JSONFileSettingsStore file(settings.file());
        return SpanfieldSessionMirrorStore(file).all();
    }

    // The order of these members matters: each is built from the ones above it, and destruction
    // runs backwards, so the rig goes before the settings it uses and the folder goes last.
    TempDir dir{"morvane-settings"};
    JSONFileSettingsStore settings{dir.path / "settings.json"};
    SpanfieldSessionMirrorStore writer{settings};
    std::unique_ptr<DomainRig> h;
};

TEST_F(SpanfieldMirrors, KeepsMirrorsYoungerThanSevenDaysAndRewritesTheStoredListWithoutTheRest) {
    // The limit is exclusive. Seven days are 604,800 seconds, so "exactly-seven" is stamped
    // 9,395,200 and dropped, while "just-under", one second younger at 9,395,201, is kept.
    writer.replaceAll({mirror("six-days", 6 * day), mirror("eight-days", 8 * day),
                       mirror("just-under", 7 * day - 1), mirror("exactly-seven", 7 * day)});
    start();
    load();

    EXPECT_EQ(loaded(), (std::vector<std::string>{"just-under", "six-days"}));
    EXPECT_TRUE(h->loop.onMainValue([this] { return runners().spanfieldMirrorsLoaded(); }));
    EXPECT_EQ(sessionsOf(reopened()), (std::vector<std::string>{"just-under", "six-days"}));
}

// Both entries carry the same update time, so only their position in the list can decide between
// them.
TEST_F(SpanfieldMirrors, ALaterMirrorOfTheSameSessionWinsAndTheDuplicateIsWrittenAway) {
    // Written by hand: the store's own writer never stores a session twice.
    settings.set(
        SpanfieldSessionMirrorStore::defaultsKey,
        std::string(R"([{"sessionID":"s1","originProjectID":"p1","hostID":"old-host","updatedAt":)") +
            std::to_string(nowSeconds - day) +
            R"(},{"sessionID":"s1","originProjectID":"p1","hostID":"new-host","updatedAt":)" +
            std::to_string(nowSeconds - day) + "}]");
    start();
    load();

    const auto mirrors = h->loop.onMainValue([this] { return runners().spanfieldMirrors(); });
    ASSERT_EQ(mirrors.size(), 1u);
    EXPECT_EQ(mirrors.at(SessionID("s1")).hostID, "new-host");
    const auto stored = reopened();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].hostID, "new-host");
}

// The first case holds s2 before s1 and still loads as s1, s2, so the order in memory does not
// come from the text. The other two load as empty, and their text must survive too: an unreadable
// list is not replaced by an empty one.
TEST_F(SpanfieldMirrors, StoredTextIsLeftAsItIsWhenNothingIsDroppedOrItCannotBeRead) {
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> mirrors;
    };
    // Spaced and in an order the store's writer would not use, so a rewrite would show.
    const std::string fresh = R"([ {"updatedAt": )" + std::to_string(nowSeconds - day) +
                              R"(, "hostID": "h", "originProjectID": "p1", "sessionID": "s2"},
                                  {"updatedAt": )" +
                              std::to_string(nowSeconds - 2 * day) +
                              R"(, "hostID": "h", "originProjectID": "p1", "sessionID": "s1"} ])";
    const std::vector<Case> cases{
        {"every mirror fresh", fresh, {"s1", "s2"}},
        {"not JSON", "not json at all", {}},
        {"a mirror without its session", R"([{"originProjectID":"p1","hostID":"h","updatedAt":1}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        settings.set(SpanfieldSessionMirrorStore::defaultsKey, c.text);
        CapturedLog log;
        // Each case needs a new rig, because runners that have loaded once ignore a further load.
        start();
        load();
        EXPECT_EQ(loaded(), c.mirrors);
        EXPECT_EQ(storedText(), c.text);
    }
}

TEST_F(SpanfieldMirrors, ASecondLoadChangesNothingEvenAfterTheStoredListChanged) {
    writer.replaceAll({mirror("s1", day)});
    start();
    load();
    ASSERT_EQ(loaded(), (std::vector<std::string>{"s1"}));

    // This list would betray a second read in two ways: s2 would appear in memory, and the
    // nine-day-old entry would be cut from the file.
    writer.replaceAll({mirror("s1", day), mirror("s2", day), mirror("stale", 9 * day)});
    const auto before = storedText();
    load();
    EXPECT_EQ(loaded(), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(storedText(), before);
}

MeshDispatchRecord parkedRecord(std::string id, std::string project, double createdAt) {
    MeshDispatchRecord r;
    r.id = std::move(id);
    r.projectID = ProjectID(std::move(project));
    // Built from `r.id`, not from the parameter, which has been moved from by now.
    r.message = "message of " + r.id;
    r.model = "model-x";
    r.effort = "high";
    r.auto_ = true;
    r.createdAt = Date::fromReferenceSeconds(createdAt);
    return r;
}

// The runners over a real metadata file holding one project, "p1", which the state lists as the
// start-up's load of the projects would.
class ParkedDispatches : public ::testing::Test {
protected:
    void SetUp() override {
        project.id = ProjectID("p1");
        project.name = "P1";
        project.rootPath = "/src/p1";
        project.defaultBranch = GitRef("main");
        db->saveProject(project);
    }
    // Without the database the state keeps the store of the default arguments, never sees `db`,
    // and is given no projects. Otherwise the project list and the map by id are set together so
    // that they agree.
    void start(bool withDatabase = true) {
        auto arguments = DomainTestState::defaultArguments();
        if (withDatabase) arguments.database = db;
        h = spanfieldRunners(std::move(arguments));
        if (!withDatabase) return;
        h->loop.onMainValue([this] {
            h->state().setProjects({project});
            h->state().setProjectsByID({{project.id, project}});
            return true;
        });
    }
    void rehydrate() { h->loop.run(h->get<Runners>().rehydratePendingSpanfield()); }
    std::vector<PendingSpanfieldDispatch> pending() {
        return h->loop.onMainValue([this] { return h->state().pendingSpanfieldDispatches(); });
    }

    // Declared in order of need: the path comes from the folder and the store from the path. The
    // rig comes last, so it is destroyed first.
    TempDir dir{"morvane-parked"};
    std::filesystem::path dbPath = dir.path / "metadata.sqlite";
    std::shared_ptr<SQLiteMetadataStore> db = SQLiteMetadataStore::open(dbPath);
    Project project;
    std::unique_ptr<DomainRig> h;
};

// The records are parked out of time order, at 300, 100, 150 and 200. "deleted-project" is skipped
// although it is the oldest, and "shown-already" is not added twice, so the new entries are
// "earlier" (200) and then "later" (300), behind the one already shown.
TEST_F(ParkedDispatches, EachParkedRecordOfAKnownProjectWaitsForARunnerOnceOldestFirst) {
    db->enqueueMeshDispatch(parkedRecord("later", "p1", 300));
    db->enqueueMeshDispatch(parkedRecord("deleted-project", "gone", 100));
    db->enqueueMeshDispatch(parkedRecord("shown-already", "p1", 150));
    db->enqueueMeshDispatch(parkedRecord("earlier", "p1", 200));
    start();
    // It differs from its parked record in message, waiting flag and failure, so finding it
    // unchanged proves that the load does not overwrite an entry with the same id.
    const PendingSpanfieldDispatch shown{.id = "shown-already",
                                         .projectID = ProjectID("p1"),
                                         .message = "as the window had it",
                                         .createdAt = Date::fromReferenceSeconds(150),
                                         .waitingForRunner = false,
                                         .failure = "no runner answered"};
    h->loop.onMainValue([&] {
        h->state().setPendingSpanfieldDispatches({shown});
        return true;
    });
    rehydrate();

    const auto entries = pending();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], shown);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_TRUE(entries[i].waitingForRunner);
        EXPECT_FALSE(entries[i].failure);
        EXPECT_EQ(entries[i].projectID, ProjectID("p1"));
    }
    EXPECT_EQ(entries[1].id, "earlier");
    EXPECT_EQ(entries[1].message, "message of earlier");
    EXPECT_EQ(entries[1].createdAt, Date::fromReferenceSeconds(200));
    EXPECT_EQ(entries[2].id, "later");

    // Parked records stay parked, the one of the deleted project too.
    EXPECT_EQ(db->queuedMeshDispatches().size(), 4u);
    // A second pass finds every record pending already.
    rehydrate();
    EXPECT_EQ(pending().size(), 3u);
}

TEST_F(ParkedDispatches, AFailedReadOrAStoreWithoutAQueueShowsNothing) {
    db->enqueueMeshDispatch(parkedRecord("d1", "p1", 100));
    // The first half: d1 is parked in `db`, but this state was not given that store.
    start(false);
    rehydrate();
    EXPECT_TRUE(pending().empty());

    start();
    // The table is renamed from outside while the store is open, so the next read of the queue
    // fails. Empty output means that the command succeeded.
    ASSERT_EQ(testing::sqliteCLI(dbPath, "ALTER TABLE mesh_dispatch RENAME TO mesh_dispatch_lost;"), "");
    CapturedLog log;
    rehydrate();
    EXPECT_TRUE(pending().empty());
    // The failed read leaves exactly one log record and sets no error on the state. The capture
    // begins after the rename, so start-up messages are not counted.
    EXPECT_EQ(log.records().size(), 1u);
    EXPECT_FALSE(h->loop.onMainValue([this] { return h->state().lastError().has_value(); }));
}

} // namespace
} // namespace morvane
