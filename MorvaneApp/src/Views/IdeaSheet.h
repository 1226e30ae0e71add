#pragma once

// What the idea capture and edit sheets share: a title, the idea editor, and a row of the
// project picker, the Ctrl+Return hint, "Cancel" and the confirming button. The text and the
// project are the sheet's own until it hands them to the store, which it does without waiting
// and closes in the same step. Window-modal over its presenter; main thread only.

#include <QDialog>
#include <memory>
#include <optional>

#include "MorvaneProtocol/Identifiers.h"

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace morvane {

class AppStoreState;
class IdeaEditor;
class TodoList;
class TrackedReader;

class IdeaSheet : public QDialog {
    Q_OBJECT
public:
    ~IdeaSheet() override;

    IdeaEditor* editor() const { return editor_; }
    QToolButton* projectPicker() const { return picker_; }
    QMenu* projectMenu() const { return menu_; }
    // The picker's label as shown: the chosen project's name or "No project".
    QString projectLabel() const;
    QLabel* hintLabel() const { return hint_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* confirmButton() const { return confirm_; }

    std::optional<ProjectID> chosenProject() const { return projectID_; }
    void chooseProject(std::optional<ProjectID> projectID);
    QString text() const;
    // As if typed.
    void setText(const QString& text);

    // Hands a text that is not blank over to the store and closes; a blank one does nothing.
    void save();

protected:
    IdeaSheet(std::shared_ptr<AppStoreState> state, TodoList& todos, const QString& title,
              const QString& hint, const QString& confirm, QWidget* parent);
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Once, when the sheet first comes on screen.
    virtual void appeared() = 0;
    // Starts the store's operation for the trimmed text and the chosen project.
    virtual void hand(std::string trimmed, std::optional<ProjectID> projectID) = 0;

    std::shared_ptr<AppStoreState> state_;
    TodoList& todos_;
    std::optional<ProjectID> projectID_;

private:
    void render();
    void renderMenu();
    void restyle();

    IdeaEditor* editor_ = nullptr;
    QToolButton* picker_ = nullptr;
    QMenu* menu_ = nullptr;
    QLabel* folder_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* chevron_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* confirm_ = nullptr;
    bool appeared_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
