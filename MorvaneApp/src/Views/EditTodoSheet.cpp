#include "Views/EditTodoSheet.h"

#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SidebarRowDrawing.h"

namespace morvane {

EditTodoSheet::EditTodoSheet(std::shared_ptr<AppStoreState> state, TodoList& todos, TodoID todoID,
                             QWidget* parent)
    : IdeaSheet(std::move(state), todos, qtText(TodoViewRules::editTitle), qtText(TodoViewRules::editHint),
                qtText(TodoViewRules::saveButton), parent),
      todoID_(std::move(todoID)) {
    setObjectName(QStringLiteral("editTodoSheet"));
}

void EditTodoSheet::appeared() {
    // A to-do gone by now leaves the editor empty, and so "Save" off.
    const std::optional<Todo> stored = todos_.todo(todoID_);
    if (!stored) return;
    projectID_ = stored->projectID;
    setText(QString::fromStdString(stored->text));
}

void EditTodoSheet::hand(std::string trimmed, std::optional<ProjectID> projectID) {
    // The project is always given: "No project" removes it.
    startStoreTask(
        *state_,
        todos_.updateTodo(todoID_, std::move(trimmed), std::optional<std::optional<ProjectID>>(projectID)),
        "Saving a to-do failed");
}

} // namespace morvane
