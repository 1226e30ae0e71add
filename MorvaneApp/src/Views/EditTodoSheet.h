#pragma once

// The sheet that changes an existing idea's text and project. It loads both from the store when
// it comes on screen; "Save" hands the new text and the chosen project (none removes it) to the
// store and closes at once. Status and the chat started from the idea stay as they are.

#include "Views/IdeaSheet.h"

namespace morvane {

class EditTodoSheet : public IdeaSheet {
    Q_OBJECT
public:
    EditTodoSheet(std::shared_ptr<AppStoreState> state, TodoList& todos, TodoID todoID,
                  QWidget* parent = nullptr);

    const TodoID& todoID() const { return todoID_; }

protected:
    void appeared() override;
    void hand(std::string trimmed, std::optional<ProjectID> projectID) override;

private:
    TodoID todoID_;
};

} // namespace morvane
