#pragma once

// The open chat's status line under its title: status light and word, token counter, turn
// timer, diff size, ship status and the waiting-for-access pill. An element with nothing to
// show is hidden, so the line closes up. It draws again through the store's observation; the
// timer alone ticks every second, and only while the chat is busy with a known turn start.
// Main thread only.

#include <QWidget>
#include <functional>
#include <memory>

#include "MorvaneProtocol/Date.h"
#include "Theme/AppPalette.h"

class QLabel;
class QTimer;

namespace morvane {

class AppStoreState;
class FileLocks;
class OpenChat;
class StatusLight;
class TrackedReader;

// A caption with an optional leading symbol, as the timer and the pills draw it.
class StatusLineLabel final : public QWidget {
    Q_OBJECT
public:
    explicit StatusLineLabel(QWidget* parent, bool monospaced);
    void show(const QString& title, std::string_view symbol, const QColor& colour, const QString& help);
    QString text() const;
    // The system image it was last given.
    const std::string& symbol() const { return symbol_; }

private:
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    std::string symbol_;
};

class DetailStatusLine final : public QWidget {
    Q_OBJECT
public:
    // `isBusy` is the column's own reading of the open chat; `openChat` holds its transcript and
    // `fileLocks` the chats waiting for access.
    DetailStatusLine(std::shared_ptr<AppStoreState> store, std::shared_ptr<OpenChat> openChat,
                     std::shared_ptr<FileLocks> fileLocks, std::function<bool()> isBusy, AppPalette palette,
                     QWidget* parent = nullptr);
    ~DetailStatusLine() override;

    // The running timer's clock; the system's by default.
    void setClock(std::function<Date()> now);

    StatusLight* statusLight() const { return light_; }
    QLabel* statusWord() const { return word_; }
    QLabel* tokenCounter() const { return tokens_; }
    StatusLineLabel* turnTimer() const { return timer_; }
    QLabel* diffSize() const { return diff_; }
    StatusLineLabel* shipStatusPill() const { return ship_; }
    StatusLineLabel* waitingForAccessPill() const { return waiting_; }
    // Whether the timer is ticking now.
    bool timerTicks() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void renderTimer();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<OpenChat> openChat_;
    std::shared_ptr<FileLocks> fileLocks_;
    std::function<bool()> isBusy_;
    AppPalette palette_;
    std::function<Date()> now_;
    StatusLight* light_ = nullptr;
    QLabel* word_ = nullptr;
    QLabel* tokens_ = nullptr;
    StatusLineLabel* timer_ = nullptr;
    QLabel* diff_ = nullptr;
    StatusLineLabel* ship_ = nullptr;
    StatusLineLabel* waiting_ = nullptr;
    QTimer* tick_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
