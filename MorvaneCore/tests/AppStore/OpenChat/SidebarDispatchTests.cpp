// The chats parked for a cloud runner as the sidebar lists them: their status lines, showing
// one in the detail column and cancelling one, over a real metadata file, the open chat built
// alone over the domains below it.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "OpenChatRig.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::OpenChatAlone;
using testing::TempDir;

// The stored half of a parked chat. It shares its id with the row that parked() builds; the
// messages differ ("message of a" against "m"), so the cancel tests match records to rows by id
// alone.
MeshDispatchRecord record(const std::string& id, double createdAt) {
    MeshDispatchRecord r;
    r.id = id;
    r.projectID = ProjectID("p1");
    r.message = "message of " + id;
    r.createdAt = Date::fromReferenceSeconds(createdAt);
    return r;
}

// Leaves failure and waitingForRunner at their defaults, which the status test relies on for the
// provisioning line. Two calls with the same id give equal values, so a test can compare the open
// parked chat with a freshly built one.
PendingSpanfieldDispatch parked(const std::string& id, std::string message = "m") {
    return {.id = id, .projectID = ProjectID("p1"), .message = std::move(message)};
}

TEST(AppStoreSidebarDispatches, TitleIsTheFirstLineTrimmedAndStatusFollowsWhatTheChatWaitsFor) {
    struct Case {
        std::string message;
        std::string title;
    };
    // The title comes from the first line that holds any character, then trimmed. "   \n second
    // line" therefore trims to nothing and falls back to the default title, although a later line
    // has text. A \r\n pair and U+2028 end a line just as \n does.
    for (const Case& c : std::vector<Case>{
             {"  Port the parser  \nand the lexer", "Port the parser"},
             {"one\r\ntwo", "one"},
             {"first\u2028second", "first"},
             {"", "New Spanfield chat"},
             {"   \n second line", "New Spanfield chat"},      // a line of blanks is not skipped
             {"\n\n  Fix the build  \nmore", "Fix the build"}, // empty lines are
             {"\r\n\r\n\tFix it", "Fix it"},
             {"\n\n", "New Spanfield chat"},
             {"\u00e9cole", "\u00e9cole"},
         })
        EXPECT_EQ(parked("d", c.message).titleLine(), c.title) << c.message;

    OpenChatAlone h;
    auto status = [&](PendingSpanfieldDispatch d) {
        return h.onMainValue([&] { return h.openChat().pendingSpanfieldStatus(d); });
    };
    // Both the failure and the waiting flag are set, so the result shows which one wins: a failure
    // hides the wait for a runner.
    auto failed = parked("d");
    failed.failure = "The runner refused the chat";
    failed.waitingForRunner = true;
    EXPECT_EQ(status(failed), "The runner refused the chat");
    auto busy = parked("d");
    busy.waitingForRunner = true;
    EXPECT_EQ(status(busy), "Waiting for a runner to free up…");
    EXPECT_EQ(status(parked("d")), "Provisioning a cloud runner…");
}

TEST(AppStoreSidebarDispatches, ShowsTheParkedChatInPlaceOfTheOpenOneAndIgnoresUnknownIDs) {
    OpenChatAlone h;
    // A session is open beforehand, so the unknown id can be seen to leave it open and the known
    // id to close it.
    h.onMain([&] {
        h.state().setPendingSpanfieldDispatches({parked("a"), parked("b")});
        h.state().setOpenSessionID(SessionID("chat-1"));
    });
    h.onMain([&] { h.openChat().reopenPendingSpanfield("missing"); });
    EXPECT_EQ(h.onMainValue([&] { return h.state().openSessionID(); }), SessionID("chat-1"));
    EXPECT_FALSE(h.onMainValue([&] { return h.state().openPendingSpanfield(); }));

    h.onMain([&] { h.openChat().reopenPendingSpanfield("b"); });
    EXPECT_FALSE(h.onMainValue([&] { return h.state().openSessionID(); }));
    EXPECT_EQ(h.onMainValue([&] { return h.state().openPendingSpanfield(); }), parked("b"));
    // Goes straight from one parked chat to another, with no session opened in between.
    h.onMain([&] { h.openChat().reopenPendingSpanfield("a"); });
    EXPECT_EQ(h.onMainValue([&] { return h.state().openPendingSpanfield(); }), parked("a"));
}

class AppStoreSidebarDispatchCancel : public ::testing::Test {
protected:
    // The rows and the count of 3 are set by hand, not read from the database. A test that needs
    // stored records must enqueue them itself, and a changed count must come from the
    // cancellation.
    void start(bool withDatabase = true) {
        auto arguments = testing::DomainTestState::defaultArguments();
        if (withDatabase) arguments.database = db;
        h.emplace(std::move(arguments));
        h->onMain([&] {
            h->state().setPendingSpanfieldDispatches({parked("a"), parked("b"), parked("c")});
            h->state().setQueuedMeshDispatchCount(3);
        });
    }
    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        for (const auto& d : h->onMainValue([&] { return h->state().pendingSpanfieldDispatches(); }))
            ids.push_back(d.id);
        return ids;
    }
    std::int64_t queuedCount() {
        return h->onMainValue([&] { return h->state().queuedMeshDispatchCount(); });
    }

    // Order matters here: dbPath is built from dir and db opens dbPath. Members are destroyed in
    // reverse, so the open chat goes first, then this hold on the database, and the directory
    // last.
    TempDir dir{"morvane-sidebar-dispatch"};
    std::filesystem::path dbPath = dir.path / "metadata.sqlite";
    std::shared_ptr<SQLiteMetadataStore> db = SQLiteMetadataStore::open(dbPath);
    std::optional<OpenChatAlone> h;
};

TEST_F(AppStoreSidebarDispatchCancel, DeletesTheParkedRecordRecountsTheQueueAndDropsTheRow) {
    for (const auto* id : {"a", "b", "c"})
        db->enqueueMeshDispatch(record(id, 100));
    start();
    // Opens b first, so that the empty detail column checked below is an effect of cancelling it.
    h->onMain([&] { h->openChat().reopenPendingSpanfield("b"); });
    ASSERT_NO_THROW(h->run(h->openChat().cancelPendingSpanfield("b")));

    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c"}));
    std::vector<std::string> stored;
    for (const auto& r : db->queuedMeshDispatches())
        stored.push_back(r.id);
    EXPECT_EQ(stored, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(queuedCount(), 2);
    // The detail column no longer shows a chat that is gone.
    EXPECT_FALSE(h->onMainValue([&] { return h->state().openPendingSpanfield(); }));

    // An id nobody knows changes nothing in the list.
    ASSERT_NO_THROW(h->run(h->openChat().cancelPendingSpanfield("zzz")));
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(AppStoreSidebarDispatchCancel, RemovesTheRowWhenTheDeletionFailsOrThereIsNoDurableQueue) {
    start();
    // The queue's table is gone, so both the deletion and the recount fail.
    sqlite3* raw = nullptr;
    // A second connection to the same file, so the store keeps its own connection open and meets
    // the missing table only at its next statement. It is closed again before the cancellation
    // runs.
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE mesh_dispatch", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_NO_THROW(h->run(h->openChat().cancelPendingSpanfield("a")));
    EXPECT_EQ(listed(), (std::vector<std::string>{"b", "c"}));
    // The count goes from 3 to 0, not to 2: it is read again from the queue after a cancellation,
    // not lowered by one.
    EXPECT_EQ(queuedCount(), 0) << "a queue that cannot be read counts nothing";

    h.reset();
    // start() lists a, b and c again, so cancelling c leaves a and b whatever the first half
    // removed. This time no database is passed in the arguments.
    start(false);
    ASSERT_NO_THROW(h->run(h->openChat().cancelPendingSpanfield("c")));
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace morvane
