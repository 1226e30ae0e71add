#pragma once

// The ideas sections: `TodoSection`, every open idea grouped per project, on the home
// dashboard; `ProjectTodoSection`, the open ideas of one project, on its page. Each has its
// own search text, redraws whenever the store's ideas change, and captures a new idea through
// the store's quick capture. Main thread only.

#include <QWidget>
#include <memory>
#include <vector>

#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/Identifiers.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class OpenChat;
class SearchField;
class TodoList;
class TodoGroupView;
class TodoRowView;
class TrackedReader;
class TriageButton;
class UserDefaults;

class TodoSectionBase : public QWidget {
    Q_OBJECT
public:
    ~TodoSectionBase() override;

    QPushButton* addButton() const { return add_; }
    // Shown only while there are ideas to search.
    SearchField* searchField() const { return search_; }
    QLabel* emptyLabel() const { return empty_; }
    // The ideas shown now, in order, by their text.
    QStringList shownIdeas() const;
    // Their rows, in the same order.
    const std::vector<TodoRowView*>& shownRows() const { return rows_; }
    // Shown only while there are ideas to order.
    TriageButton* triageButton() const { return triage_; }
    // Sets the search text as if typed.
    void setSearchText(const QString& text);

protected:
    TodoSectionBase(std::shared_ptr<AppStoreState> state, TodoList& todos, UserDefaults& defaults,
                    QWidget* parent);
    void changeEvent(QEvent* event) override;
    // Builds the header; `badge` gets the count badge of a project's section.
    void buildFrame(QLabel** badge);
    virtual void render() = 0;
    void startReading();
    // Drops the cards shown; the caller adds new ones to `cards_`.
    void clearCards();
    QWidget* ideasCard(const std::vector<Todo>& todos);
    void keepRows(const std::vector<TodoRowView*>& rows);
    void restyle();

    std::shared_ptr<AppStoreState> state_;
    TodoList& todos_;
    UserDefaults& defaults_;
    TriageButton* triage_ = nullptr;
    std::vector<TodoRowView*> rows_;
    QString searchText_;
    QPushButton* add_ = nullptr;
    SearchField* search_ = nullptr;
    QLabel* empty_ = nullptr;
    QVBoxLayout* cards_ = nullptr;
    std::vector<QWidget*> shown_;
    std::vector<QLabel*> secondaryLabels_;
    std::unique_ptr<TrackedReader> reader_;
};

class TodoSection : public TodoSectionBase {
    Q_OBJECT
public:
    // `openChat` gives the project a new idea is captured for.
    TodoSection(std::shared_ptr<AppStoreState> state, TodoList& todos, OpenChat& openChat,
                UserDefaults& defaults, QWidget* parent = nullptr);

    // The project names of the groups shown now, in order.
    QStringList shownGroups() const;
    const std::vector<TodoGroupView*>& groupViews() const { return groups_; }

private:
    void render() override;
    OpenChat& openChat_;
    std::vector<TodoGroupView*> groups_;
};

class ProjectTodoSection : public TodoSectionBase {
    Q_OBJECT
public:
    ProjectTodoSection(std::shared_ptr<AppStoreState> state, TodoList& todos, UserDefaults& defaults,
                       ProjectID projectID, QWidget* parent = nullptr);

    void setProjectID(ProjectID projectID);
    // Hidden while the project has no open idea.
    QLabel* countBadge() const { return badge_; }
    // The group's summary line; hidden while searching or when there is none.
    QLabel* summaryLabel() const { return summary_; }

private:
    void render() override;

    ProjectID projectID_;
    QLabel* badge_ = nullptr;
    QLabel* summary_ = nullptr;
};

} // namespace morvane
