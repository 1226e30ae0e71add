#pragma once

// One group of open ideas in the all-ideas section: a header naming the project (or the
// unassigned group) with the number of ideas, the group's one-line summary, and a card with
// one row per idea. The whole group takes ideas dropped on it (their identifiers as text) and
// moves each to its project. Main thread only.

#include <QWidget>
#include <memory>
#include <vector>

#include "MorvaneCore/Store/TodoGroup.h"
#include "Theme/AppPalette.h"
#include "Widgets/ProjectPageParts.h"

class QLabel;

namespace morvane {

class AppStoreState;
class TodoList;
class TodoRowView;
class UserDefaults;

// The card of idea rows: a divider between rows, none after the last; while an idea hovers
// over it for a drop, a 2-point accent border in place of the hairline.
class TodoIdeasCard : public PageListCard {
    Q_OBJECT
public:
    TodoIdeasCard(std::shared_ptr<AppStoreState> state, TodoList& todoList, UserDefaults& defaults,
                  AppPalette palette, const std::vector<Todo>& todos, QWidget* parent = nullptr);

    const std::vector<TodoRowView*>& rows() const { return rows_; }
    void setDropTargeted(bool targeted);
    bool dropTargeted() const { return targeted_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppPalette palette_;
    std::vector<TodoRowView*> rows_;
    bool targeted_ = false;
};

// The number in a faint capsule, as the groups and the project section show it.
QLabel* makeTodoCountBadge(QWidget* parent);

class TodoGroupView : public QWidget {
    Q_OBJECT
public:
    TodoGroupView(std::shared_ptr<AppStoreState> state, TodoList& todos, UserDefaults& defaults,
                  AppPalette palette, TodoGroup group, QWidget* parent = nullptr);

    const TodoGroup& group() const { return group_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* symbolLabel() const { return symbol_; }
    QString symbol() const;
    QLabel* countBadge() const { return count_; }
    // Null when the group has no summary.
    QLabel* summaryLabel() const { return summary_; }
    TodoIdeasCard* card() const { return card_; }

    // What a drop of `text` does: one move per identifier in it. False for an empty drop.
    bool dropIdeas(const QString& text);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    std::shared_ptr<AppStoreState> state_;
    TodoList& todos_;
    TodoGroup group_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* summary_ = nullptr;
    TodoIdeasCard* card_ = nullptr;
    bool restyling_ = false;
};

} // namespace morvane
