/*
 * Runs the queue of parked mesh dispatches against a real SQLite metadata store. The fixture opens
 * an in-memory store for each test and calls it through the MeshDispatchPersisting interface,
 * while raw SQL sent to the same database plants values that the interface would not write. The
 * last test uses a file instead, to show that records outlive the store object that wrote them.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "StoreTestSupport.h"
#include "UnixDate.h"

namespace morvane {
namespace {

using testing::unixDate;

MeshDispatchRecord makeRecord(std::string id, std::string project, double created) {
    MeshDispatchRecord r;
    r.id = std::move(id);
    r.projectID = ProjectID(std::move(project));
    // Reads r.id because id has already been moved from.
    r.message = "Fix the build of " + r.id;
    r.createdAt = unixDate(created);
    return r;
}

std::vector<std::string> dispatchIDs(const std::vector<MeshDispatchRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.id);
    return out;
}

class MeshDispatchTest : public ::testing::Test {
protected:
    std::shared_ptr<SQLiteMetadataStore> sqlite = SQLiteMetadataStore::openInMemory();
    // Must stay declared after sqlite: members are initialised in declaration order, and this one
    // dereferences that pointer.
    MeshDispatchPersisting& queue = *sqlite;

    void exec(const std::string& sql) {
        sqlite->database()->write([&](SQLiteConnection& c) { c.exec(sql); });
    }
};

} // namespace

TEST_F(MeshDispatchTest, ListsOldestFirstAndAReparkedIdReplacesItsRecord) {
    queue.enqueueMeshDispatch(makeRecord("ten", "p1", 1700036000));  // 10:00
    queue.enqueueMeshDispatch(makeRecord("nine", "p1", 1700032400)); // 09:00
    queue.enqueueMeshDispatch(makeRecord("eleven", "p2", 1700039600));
    EXPECT_EQ(dispatchIDs(queue.queuedMeshDispatches()), (std::vector<std::string>{"nine", "ten", "eleven"}));

    // The new time, 1700043200, is later than eleven's 1700039600, so the record moves from first
    // place to last while the list stays at three.
    MeshDispatchRecord again = makeRecord("nine", "p3", 1700043200);
    again.message = "Second thoughts";
    again.model = "opus";
    queue.enqueueMeshDispatch(again);
    auto listed = queue.queuedMeshDispatches();
    EXPECT_EQ(dispatchIDs(listed), (std::vector<std::string>{"ten", "eleven", "nine"}));
    EXPECT_EQ(listed.back(), again);
}

TEST_F(MeshDispatchTest, OptionalSettingsKeepAbsentApartFromFalse) {
    MeshDispatchRecord bare = makeRecord("bare", "p1", 1700000001);
    MeshDispatchRecord off = makeRecord("off", "p1", 1700000002);
    off.auto_ = false;
    // The quarter second must survive storage, since the records are compared whole below.
    MeshDispatchRecord full = makeRecord("full", "p1", 1700000003.25);
    full.model = "sonnet";
    full.effort = "high";
    full.auto_ = true;
    for (const auto& r : {bare, off, full})
        queue.enqueueMeshDispatch(r);
    EXPECT_EQ(queue.queuedMeshDispatches(), (std::vector{bare, off, full}));
    EXPECT_EQ(queue.queuedMeshDispatches()[0].auto_, std::nullopt);

    // Any integer but 0 is true.
    exec("UPDATE mesh_dispatch SET auto = 7 WHERE id = 'off'");
    // The update leaves the creation time alone, so "off" is still at index 1, and its stored
    // false now reads as true.
    EXPECT_EQ(queue.queuedMeshDispatches()[1].auto_, true);
}

TEST_F(MeshDispatchTest, RemovesOneOrAProjectsAndUnknownsAreNoError) {
    queue.enqueueMeshDispatch(makeRecord("a", "p1", 1700000001));
    queue.enqueueMeshDispatch(makeRecord("b", "p2", 1700000002));
    queue.enqueueMeshDispatch(makeRecord("c", "p1", 1700000003));
    queue.enqueueMeshDispatch(makeRecord("d", "p3", 1700000004));

    queue.removeMeshDispatches(ProjectID("p1"));
    EXPECT_EQ(dispatchIDs(queue.queuedMeshDispatches()), (std::vector<std::string>{"b", "d"}));
    queue.removeMeshDispatch("d");
    EXPECT_EQ(dispatchIDs(queue.queuedMeshDispatches()), (std::vector<std::string>{"b"}));

    EXPECT_NO_THROW(queue.removeMeshDispatch("never"));
    EXPECT_NO_THROW(queue.removeMeshDispatches(ProjectID("nobody")));
    EXPECT_EQ(queue.queuedMeshDispatches().size(), 1u);
}

TEST_F(MeshDispatchTest, RowThatCannotBeReadIsLeftOutWithOneLogLine) {
    queue.enqueueMeshDispatch(makeRecord("good-1", "p1", 1700000001));
    queue.enqueueMeshDispatch(makeRecord("good-2", "p1", 1700000005));
    // The last two values are auto and the creation time. The first two rows fall between good-1
    // (22:13:21) and good-2 (22:13:25), so the listing has to carry on past a bad row to reach
    // good-2.
    const char* damaged[] = {
        "INSERT INTO mesh_dispatch VALUES ('text-auto', 'p1', 'm', NULL, NULL, 'yes', '2023-11-14 "
        "22:13:22.000')",
        "INSERT INTO mesh_dispatch VALUES ('real-auto', 'p1', 'm', NULL, NULL, 0.5, '2023-11-14 "
        "22:13:23.000')",
        "INSERT INTO mesh_dispatch VALUES ('bad-date', 'p1', 'm', NULL, NULL, 1, 'next tuesday')",
    };
    for (const char* sql : damaged)
        exec(sql);

    // Capture starts after the inserts and spans a single listing; a second listing before the
    // records are read would log the bad rows again.
    CapturedLog log;
    EXPECT_EQ(dispatchIDs(queue.queuedMeshDispatches()), (std::vector<std::string>{"good-1", "good-2"}));
    auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_EQ(record.category, LogCategory::store);
        EXPECT_EQ(record.level, LogLevel::error);
    }
    EXPECT_NE(records[0].message.find("text-auto"), std::string::npos);
}

TEST(MeshDispatchOnDiskTest, ParkedDispatchesSurviveReopening) {
    morvane::testing::TempDir dir;
    const auto path = dir.path / "metadata.db";
    MeshDispatchRecord r = makeRecord("a", "p1", 1700000001.5);
    r.effort = "low";
    // The store is a temporary released at the end of this statement, so the next line opens the
    // path anew.
    SQLiteMetadataStore::open(path)->enqueueMeshDispatch(r);
    EXPECT_EQ(SQLiteMetadataStore::open(path)->queuedMeshDispatches(), std::vector{r});
    // An unset auto is stored as NULL, not 0, which gives the 1 before the separator.
    EXPECT_EQ(morvane::testing::sqliteCLI(path, "SELECT auto IS NULL, effort FROM mesh_dispatch"), "1|low");
}

} // namespace morvane
