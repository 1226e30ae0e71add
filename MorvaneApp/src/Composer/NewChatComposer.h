#pragma once

// The view in which the user composes a new chat: the first message with its attachments and
// every choice the chat starts with. Inline on the home page; floating in the sheet.

#include <QWidget>
#include <memory>

namespace morvane {

class AppStore;
class UserDefaults;

class NewChatComposer : public QWidget {
    Q_OBJECT
public:
    NewChatComposer(std::shared_ptr<AppStore> store, UserDefaults& defaults, bool floating, bool background,
                    bool initialEphemeral, QWidget* parent = nullptr);
    ~NewChatComposer() override;

Q_SIGNALS:
    // The floating composer asks its sheet to close (after a start, or on Escape).
    void dismissRequested();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
