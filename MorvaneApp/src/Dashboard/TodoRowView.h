#pragma once

// One idea as a line of the ideas lists: its impact badge (or a bulb), its text under the
// model's one-line summary when there is one, the control that starts an agent chat on it in a
// project with a chosen model, and a menu to edit, move, finish or delete it. The text area is
// dragged as the idea's identifier, for the groups to take. The row keeps no state: every
// action is one store operation, and the store's next state redraws the list. Main thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Todo.h"
#include "Theme/AppPalette.h"

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace morvane {

class AppStoreState;
class TodoList;
class TriageLabelCell;
class UserDefaults;

// Named apart from the metadata store's row record of a to-do.
class TodoRowView : public QWidget {
    Q_OBJECT
public:
    TodoRowView(std::shared_ptr<AppStoreState> state, TodoList& todos, UserDefaults& defaults,
                AppPalette palette, Todo todo, QWidget* parent = nullptr);

    const Todo& todo() const { return todo_; }
    // The widget the idea is dragged by.
    QWidget* textArea() const { return textArea_; }
    QLabel* textLabel() const { return text_; }
    // Null without a summary.
    QLabel* summaryLabel() const { return summary_; }
    // Null while the row shows the bulb.
    TriageLabelCell* triageCell() const { return cell_; }
    QLabel* bulb() const { return bulb_; }
    // The "Dispatch" button of an idea with a project, or the disabled one without projects;
    // null for the project-picking menu.
    QPushButton* dispatchButton() const { return dispatch_; }
    // The chevron's model menu, or the project-picking menu; null for the disabled button.
    QToolButton* dispatchMenuButton() const { return dispatchMenuButton_; }
    QMenu* dispatchMenu() const { return dispatchMenu_; }
    QToolButton* overflowButton() const { return overflowButton_; }
    QMenu* overflowMenu() const { return overflowMenu_; }

    // The drag's payload: the identifier as plain text.
    static QString dragText(const TodoID& id);

protected:
    void changeEvent(QEvent* event) override;

private:
    void buildTextArea();
    void buildDispatchControl();
    void buildOverflowMenu();
    // The model items of a menu; `dispatch` runs with the chosen model, none for the default.
    void addModelItems(QMenu& menu, const std::function<void(std::optional<std::string>)>& dispatch);
    void dispatch(const Project& project, std::optional<std::string> model, bool follow);
    void restyle();

    std::shared_ptr<AppStoreState> state_;
    TodoList& todos_;
    UserDefaults& defaults_;
    AppPalette palette_;
    Todo todo_;
    std::optional<Project> dispatchProject_;

    QWidget* textArea_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* sparkles_ = nullptr;
    TriageLabelCell* cell_ = nullptr;
    QLabel* bulb_ = nullptr;
    QPushButton* dispatch_ = nullptr;
    QToolButton* dispatchMenuButton_ = nullptr;
    QMenu* dispatchMenu_ = nullptr;
    QLabel* pickPlane_ = nullptr;
    QLabel* pickChevron_ = nullptr;
    QToolButton* overflowButton_ = nullptr;
    QMenu* overflowMenu_ = nullptr;
    bool restyling_ = false;
};

} // namespace morvane
