#include "Views/QuickTodoSheet.h"

#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SidebarRowDrawing.h"

namespace morvane {

namespace {

// The added to-do comes back; the sheet, closed by then, has no use for it. Holding the state
// keeps the store, and so the to-do list, alive until the to-do is added.
boost::asio::awaitable<void> addIdeaTask(std::shared_ptr<AppStoreState> state, TodoList& todos,
                                         std::string text, std::optional<ProjectID> projectID) {
    // The operation is made before it is awaited: g++ 12 destroys temporaries of an awaiting
    // expression twice.
    boost::asio::awaitable<std::optional<Todo>> adding = todos.addTodo(std::move(text), std::move(projectID));
    const std::optional<Todo> added = co_await std::move(adding);
    (void)added;
    (void)state;
}

} // namespace

QuickTodoSheet::QuickTodoSheet(std::shared_ptr<AppStoreState> state, TodoList& todos, QWidget* parent)
    : IdeaSheet(std::move(state), todos, qtText(TodoViewRules::quickTitle), qtText(TodoViewRules::quickHint),
                qtText(TodoViewRules::addButton), parent) {
    setObjectName(QStringLiteral("quickTodoSheet"));
}

void QuickTodoSheet::appeared() {
    projectID_ = state_->quickTodoProjectID();
}

void QuickTodoSheet::hand(std::string trimmed, std::optional<ProjectID> projectID) {
    startStoreTask(*state_, addIdeaTask(state_, todos_, std::move(trimmed), std::move(projectID)),
                   "Adding a to-do failed");
}

} // namespace morvane
