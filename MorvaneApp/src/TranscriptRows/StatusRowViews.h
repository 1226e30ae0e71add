#pragma once

// The rows that ask the user to act: a rejected sign-in (log in again, show the raw error), a
// note about a guest (open the VM monitor) and a stalled process (kill it or keep waiting, then
// "resolved"). They only forward presses to the actions they were given.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "Theme/AppPalette.h"

class QLabel;
class QPushButton;

namespace morvane {

class ClampedLabel;
class SymbolLabel;

class AuthErrorRow : public QWidget {
public:
    explicit AuthErrorRow(QWidget* parent = nullptr);
    // A new error starts with its details hidden.
    void bind(const AppPalette& palette, const std::string& rawMessage, std::function<void()> onLogin);
    bool showingDetails() const { return showingDetails_; }
    QPushButton* loginButton() const { return login_; }
    QPushButton* detailsButton() const { return details_; }
    const ClampedLabel& rawMessage() const { return *raw_; }
    int heightForWidth(int width) const override;

private:
    void setShowingDetails(bool showing);

    std::function<void()> onLogin_;
    bool showingDetails_ = false;
    SymbolLabel* icon_;
    QLabel* text_;
    QPushButton* login_;
    QPushButton* details_;
    ClampedLabel* raw_;
    QString boundMessage_;
};

class VMMonitorNoteRow : public QWidget {
public:
    explicit VMMonitorNoteRow(QWidget* parent = nullptr);
    void bind(const AppPalette& palette, const std::string& text, const std::string& icon,
              std::function<void()> onOpen);
    QPushButton* openButton() const { return open_; }
    const SymbolLabel& icon() const { return *icon_; }
    int heightForWidth(int width) const override;

private:
    std::function<void()> onOpen_;
    SymbolLabel* icon_;
    ClampedLabel* text_;
    QPushButton* open_;
};

class ProcessStallRow : public QWidget {
public:
    explicit ProcessStallRow(QWidget* parent = nullptr);
    void bind(const AppPalette& palette, const std::string& text, std::int64_t pidCount, bool resolved,
              std::function<void()> onKill, std::function<void()> onDismiss);
    QPushButton* killButton() const { return kill_; }
    QPushButton* keepWaitingButton() const { return keepWaiting_; }
    bool showsResolved() const;
    int heightForWidth(int width) const override;

private:
    std::function<void()> onKill_, onDismiss_;
    SymbolLabel* icon_;
    ClampedLabel* text_;
    QLabel* resolved_;
    QPushButton* kill_;
    QPushButton* keepWaiting_;
};

// A small button with a symbol; `prominent` ones are filled with `tint`.
void styleRowButton(QPushButton& button, std::string_view symbol, const QColor& tint, bool prominent);

} // namespace morvane
