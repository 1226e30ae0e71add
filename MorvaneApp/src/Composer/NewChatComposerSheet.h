#pragma once

// The floating form of the composer over the main window, shown while the store's
// `newChatComposerPresented` is true. Every presentation starts with an empty draft.

#include <QWidget>
#include <memory>

namespace morvane {

class AppStoreState;
class ComposerStoreActions;
class NewChatComposer;
class UserDefaults;

class NewChatComposerSheet : public QWidget {
    Q_OBJECT
public:
    // A child of `window` covering it, its composer over `actions` (the store's own calls, or
    // another implementation of them); it reads the store's background and scratch flags once,
    // when it is built, and clears `newChatComposerPresented` when it closes.
    NewChatComposerSheet(std::shared_ptr<AppStoreState> store, std::shared_ptr<ComposerStoreActions> actions,
                         UserDefaults& defaults, QWidget* window);
    ~NewChatComposerSheet() override;

    NewChatComposer& composer() const;
    // Closes the sheet (once) and deletes it on the next loop turn.
    void dismiss();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
