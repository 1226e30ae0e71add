#pragma once

// The rows the control sidebar pane is made of: a generic tappable line, the container
// download bar, a usage meter, a guest VM, and the lines of the file-lock cards. They keep no
// data of their own and act only through the closures the pane hands them; what they say is
// decided by ControlPaneRules. Main thread only.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "MorvaneAppRules/ControlPaneRules.h"
#include "Theme/AppPalette.h"

class QLabel;
class QProgressBar;
class QToolButton;

namespace morvane {

class ElidedLineLabel;

QColor controlTintColour(const AppPalette& palette, ControlPaneRules::Tint tint);
// A filled 8-point circle in `colour`.
QWidget* makeControlDot(const QColor& colour, QWidget* parent);

// Symbol, title over an optional second line, an optional trailing note; a tap opens.
class ControlInfoRow final : public QWidget {
    Q_OBJECT
public:
    ControlInfoRow(const AppPalette& palette, const ControlPaneRules::InfoRow& row,
                   std::function<void()> onOpen, QWidget* parent = nullptr);
    const ControlPaneRules::InfoRow& row() const { return row_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ControlPaneRules::InfoRow row_;
    std::function<void()> onOpen_;
};

class DownloadBar final : public QWidget {
    Q_OBJECT
public:
    DownloadBar(const AppPalette& palette, QWidget* parent = nullptr);
    void setProgress(const ContainerDownloadProgress& progress);
    QString phaseText() const;
    // Empty while the total is unknown.
    QString percentText() const;
    bool isIndeterminate() const;
    QString byteText() const;

private:
    QLabel* phase_;
    QLabel* percent_;
    QProgressBar* bar_;
    QLabel* bytes_;
};

// A labelled bar in the meter's state colour, with its rounded percent.
class ResourceMeter final : public QWidget {
    Q_OBJECT
public:
    ResourceMeter(const AppPalette& palette, std::string label, double percent,
                  std::optional<std::string> detail, QWidget* parent = nullptr);
    QColor tint() const;
    QString valueText() const;
    // The fill's width in points at the bar's current width.
    int fillWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect barRect() const;

    AppPalette palette_;
    std::string label_;
    double percent_;
};

class MacVMRow final : public QWidget {
    Q_OBJECT
public:
    MacVMRow(const AppPalette& palette, const ControlVMEntry& vm, std::function<void()> onObserve,
             std::function<void()> onStop, QWidget* parent = nullptr);
    QToolButton* observeButton() const { return observe_; }
    QToolButton* stopButton() const { return stop_; }
    QString subtitle() const;
    bool stopping() const { return stopping_; }

private:
    void stop();

    std::function<void()> onStop_;
    QToolButton* observe_ = nullptr;
    QToolButton* stop_ = nullptr;
    ElidedLineLabel* subtitle_ = nullptr;
    bool stopping_ = false;
};

// One line of a lock card: symbol, title over an optional second line, an optional Release
// button; a tap or the context menu's "Open Chat" opens the session.
class LockEntryRow final : public QWidget {
    Q_OBJECT
public:
    LockEntryRow(const AppPalette& palette, const ControlPaneRules::LockLine& line,
                 std::function<void()> onOpen, std::function<void()> onRelease, QWidget* parent = nullptr);
    const ControlPaneRules::LockLine& line() const { return line_; }
    QToolButton* releaseButton() const { return release_; }
    void openChat();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    ControlPaneRules::LockLine line_;
    std::function<void()> onOpen_;
    QToolButton* release_ = nullptr;
};

// One locked file: a line per holder, then an indented line per waiter.
class FileLockCard final : public QWidget {
    Q_OBJECT
public:
    FileLockCard(const AppPalette& palette, const FileLock& lock,
                 std::function<void(const SessionID&)> onOpen,
                 std::function<void(const SessionID&)> onRelease, QWidget* parent = nullptr);
};

// One session queued for locks without a specific file.
class WaiterCard final : public QWidget {
    Q_OBJECT
public:
    WaiterCard(const AppPalette& palette, const WaitingSession& waiter,
               std::function<void(const SessionID&)> onOpen, QWidget* parent = nullptr);
};

} // namespace morvane
