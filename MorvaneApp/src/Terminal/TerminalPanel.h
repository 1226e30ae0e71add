#pragma once

// The content of a terminal panel: the user's shell in the open chat's worktree, or, until the
// chat has one, a note saying the terminal waits for it. Types what the window's command bus
// holds, once per request, 600 ms after it first sees it. A panel built anew starts a new shell;
// dropping it hangs its shell up. Main thread only.

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/AppStore/State/Observation.h"

class QLabel;

namespace morvane {

class TerminalCommandBus;
class TerminalView;

class TerminalPanel : public QWidget {
    Q_OBJECT
public:
    // How long a request waits before it is typed: the shell has drawn its prompt by then.
    static constexpr int typingDelayMilliseconds = 600;

    // `commands` (may be null: nothing is typed) outlives the panel, as the window's does.
    // `environment` is the application's own unless given (the tests give theirs).
    TerminalPanel(std::optional<std::string> workingDirectory, TerminalCommandBus* commands,
                  QWidget* parent = nullptr,
                  std::optional<std::map<std::string, std::string>> environment = std::nullopt);
    ~TerminalPanel() override;

    // A path arriving starts the shell; none takes the terminal down again. Another path for a
    // running shell changes nothing: the shell stays where it started.
    void setWorkingDirectory(std::optional<std::string> workingDirectory);

    TerminalView* terminal() const;
    QWidget* placeholder() const { return placeholder_; }
    // The request this panel's terminal took up last.
    const std::optional<std::string>& lastHandled() const { return lastHandled_; }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showTerminal(const std::string& folder);
    void showPlaceholder();
    void applyColours();
    void watchCommands();
    void takePending();

    std::optional<std::string> workingDirectory_;
    TerminalCommandBus* commands_ = nullptr;
    std::map<std::string, std::string> environment_;
    QPointer<TerminalView> terminal_;
    QWidget* placeholder_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* caption_ = nullptr;
    ObservationToken watching_;
    std::optional<std::string> lastHandled_;
    bool restyling_ = false;
};

} // namespace morvane
