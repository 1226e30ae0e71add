#pragma once

// The sheet that captures a new idea in a few keystrokes, filed under the project the store
// preselected (the one in context, or the project whose list asked) or under another chosen
// here. "Add" hands it to the store and closes at once. Main thread only.

#include "Views/IdeaSheet.h"

namespace morvane {

class QuickTodoSheet : public IdeaSheet {
    Q_OBJECT
public:
    QuickTodoSheet(std::shared_ptr<AppStoreState> state, TodoList& todos, QWidget* parent = nullptr);

protected:
    void appeared() override;
    void hand(std::string trimmed, std::optional<ProjectID> projectID) override;
};

} // namespace morvane
