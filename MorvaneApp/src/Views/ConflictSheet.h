#pragma once

// The sheet that asks what to do when an agent wants to start a task that overlaps work in
// progress in other chats: cancel it, proceed anyway, wait for access, or set it aside as a
// to-do. A press hands the choice to the store and nothing else: the sheet stays up, buttons
// enabled, until the store clears its prompt and the window closes it. The user cannot dismiss
// it (Escape and the window's close button do nothing). Window-modal over its presenter.

#include <QDialog>
#include <memory>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class FileLocks;

class ConflictSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 480;

    ConflictSheet(std::shared_ptr<AppStoreState> state, std::shared_ptr<FileLocks> locks,
                  ConflictPrompt prompt, QWidget* parent = nullptr);
    ~ConflictSheet() override;

    // Shows another prompt in place, as when the store replaces the one shown.
    void setPrompt(const ConflictPrompt& prompt);
    const ConflictPrompt& prompt() const;

    QPushButton* button(ConflictChoice choice) const;
    QLabel* subtitleLabel() const;
    QLabel* taskLabel() const;
    // One entry per match, in the prompt's order; each is named by the match's id.
    std::vector<QWidget*> matchEntries() const;

Q_SIGNALS:
    // A button was pressed; the store has been handed the choice.
    void choiceMade(ConflictChoice choice);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void render();
    void resolve(ConflictChoice choice);

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
