#pragma once

// The user's to-dos: read whole from the metadata store and saved one at a time before the list
// shows the change, their order and groups, a to-do turned into a chat, and the summary lines,
// titles and triage verdicts the intelligence provider writes for them in the background. What it
// writes is its own table (`TodosState`: `todos`, `todoSummaries`, the triage tokens and flags),
// read through it. Main thread, as the store is.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/State/CreateSessionOptions.h"
#include "MorvaneCore/AppStore/Todos/TodosState.h"
#include "MorvaneCore/Store/HeuristicTriage.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Todo.h"
#include "MorvaneCore/Store/TodoGroup.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class Chats;

class TodoList {
public:
    // `state` and `chats` (which make a to-do's chat) outlive the to-dos: the store owns all three.
    TodoList(AppStoreState& state, Chats& chats);
    TodoList(const TodoList&) = delete;
    TodoList& operator=(const TodoList&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Todos/TodosProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    TodosState& stateForTesting() { return table_; }

    // `todos` holds every to-do, oldest creation first. Failures the user should see go to
    // `lastError`; an unknown identifier makes each operation a no-op.
    boost::asio::awaitable<void> loadTodos();
    void presentQuickTodo(std::optional<ProjectID> projectID);
    std::optional<Todo> todo(const TodoID& id) const;
    // The open to-dos in display order: oldest first, or by triage rank while
    // `triageSortEnabled` (unranked last, ties oldest first).
    std::vector<Todo> openTodos() const;
    // The open to-dos per project in the order of `projects`, then the to-dos of no known
    // project as "Unassigned"; a to-do of an archived project is in no group.
    std::vector<TodoGroup> todoGroups() const;
    // The trimmed text as a new open to-do; nothing for a blank text or a failed save.
    boost::asio::awaitable<std::optional<Todo>> addTodo(std::string text, std::optional<ProjectID> projectID);
    // `projectID`: absent leaves the project, an empty optional clears it. A text that trims to
    // nothing changes nothing at all.
    boost::asio::awaitable<void> updateTodo(TodoID id, std::optional<std::string> text,
                                            std::optional<std::optional<ProjectID>> projectID);
    boost::asio::awaitable<void> moveTodo(TodoID id, std::optional<ProjectID> project);
    boost::asio::awaitable<void> setTodoStatus(TodoID id, TodoStatus status);
    boost::asio::awaitable<void> deleteTodo(TodoID id);
    // Starts a chat in `in` with the to-do's text as its prompt and marks the to-do dispatched;
    // the new chat is opened only when `follow`.
    boost::asio::awaitable<std::optional<SessionID>>
    dispatchTodo(TodoID id, Project in, std::optional<std::string> model, bool follow);
    // Saves `todo`, then shows it in `todos`; a failed save sets `lastError` to "Save to-do
    // failed: " and the error, and leaves `todos` as it was.
    boost::asio::awaitable<void> persistTodo(Todo todo);

    // The to-do's last triage verdict; none before its first.
    std::optional<TriageItem> triageItem(const TodoID& id) const;
    std::optional<TriageLevel> triageLevel(const TodoID& id) const;
    void enableTriageSort();
    void clearTriageSort();
    void toggleTriageSort();

private:
    friend struct TodoListBodies;
    // The to-do tests drive the background work's two entry points through it.
    friend struct TodoListTestAccess;

    // Drops the summaries of groups that are gone and asks anew for each group whose texts
    // changed since its summary was asked for.
    void regenerateTodoSummaries();
    // One triage pass per group of open to-dos; an earlier pass of a group that has not
    // answered yet is superseded.
    void retriageOpenTodos();

    AppStoreState& state_;
    Chats& chats_;
    TodosState table_;
};

} // namespace morvane
