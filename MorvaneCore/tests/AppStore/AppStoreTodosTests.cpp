#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "AppStoreChatOpsTestSupport.h"
#include "MorvaneCore/AppStore/AppStoreTodoBodies.h"

namespace morvane::testing {
namespace {

Todo todo(const std::string& id, double created, double updated, std::string text = "idea") {
    Todo t;
    t.id = TodoID(id);
    t.text = std::move(text);
    t.createdAt = Date::fromReferenceSeconds(created);
    t.updatedAt = Date::fromReferenceSeconds(updated);
    return t;
}

std::vector<std::string> ids(const std::vector<Todo>& list) {
    std::vector<std::string> out;
    for (const Todo& t : list)
        out.push_back(t.id.rawValue());
    return out;
}

// Breaks the database under the store the way a damaged file would: the to-do table is gone.
void dropTodoTable(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE todo", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(AppStoreTodos, LoadingReplacesTheListOldestFirst) {
    ChatOpsRig rig;
    // The database hands them back newest update first; equal creation times keep that order.
    rig.database->saveTodo(todo("b", 200, 900));
    rig.database->saveTodo(todo("c", 100, 500));
    rig.database->saveTodo(todo("a", 200, 300));
    rig.database->saveTodo(todo("d", 50, 100));
    rig.onMain([&] { rig.store().setTodos({todo("stale", 1, 1)}); });

    rig.run(rig.store().loadTodos());
    EXPECT_EQ(rig.onMainValue([&] { return ids(rig.store().todos()); }),
              (std::vector<std::string>{"d", "c", "b", "a"}));
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().lastError(); }), std::nullopt);
}

TEST(AppStoreTodos, SavingStoresTheRowThenShowsItInPlace) {
    ChatOpsRig rig;
    rig.database->saveTodo(todo("old", 100, 100));
    rig.database->saveTodo(todo("new", 300, 300));
    rig.run(rig.store().loadTodos());

    // A new one goes where its creation time puts it; an edited one replaces its entry.
    rig.run(AppStoreTodoBodies::persistTodo(rig.store(), todo("mid", 200, 400, "between")));
    Todo edited = todo("old", 100, 500, "rewritten");
    edited.status = TodoStatus::done;
    rig.run(AppStoreTodoBodies::persistTodo(rig.store(), edited));

    const std::vector<Todo> shown = rig.onMainValue([&] { return rig.store().todos(); });
    EXPECT_EQ(ids(shown), (std::vector<std::string>{"old", "mid", "new"}));
    EXPECT_EQ(shown[0].text, "rewritten");
    EXPECT_EQ(shown[0].status, TodoStatus::done);

    // What the list shows is what a fresh load reads back.
    rig.onMain([&] { rig.store().setTodos({}); });
    rig.run(rig.store().loadTodos());
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().todos(); }), shown);
}

TEST(AppStoreTodos, AFailedSaveKeepsTheListAndSaysSo) {
    ChatOpsRig rig;
    rig.database->saveTodo(todo("kept", 100, 100, "as it was"));
    rig.run(rig.store().loadTodos());
    dropTodoTable(rig.dir.path / "metadata.sqlite");

    rig.run(AppStoreTodoBodies::persistTodo(rig.store(), todo("kept", 100, 200, "changed")));
    const std::vector<Todo> shown = rig.onMainValue([&] { return rig.store().todos(); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "as it was");
    const std::optional<std::string> error = rig.onMainValue([&] { return rig.store().lastError(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("Save to-do failed: ", 0), 0u) << *error;
    EXPECT_GT(error->size(), std::string("Save to-do failed: ").size());

    // An unreadable list loads as none, without a message.
    rig.onMain([&] { rig.store().setLastError(std::nullopt); });
    rig.run(rig.store().loadTodos());
    EXPECT_TRUE(rig.onMainValue([&] { return rig.store().todos(); }).empty());
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().lastError(); }), std::nullopt);
}

} // namespace
} // namespace morvane::testing
