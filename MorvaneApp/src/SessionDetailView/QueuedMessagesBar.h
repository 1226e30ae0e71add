#pragma once

// The messages that wait in the open chat's queue, shown above the input field oldest first:
// one bar per message with its one-line text, the copies of its files as chips, and a button
// that takes it back out of the queue. Built from plain values; what a cancel does is the
// caller's. Main thread only.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "MorvaneProtocol/QueuedMessage.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace morvane {

// A composer attachment for the worktree copy `file` of a queued message's file: a fresh id,
// the file's name as queued and its type from the extension.
ComposerAttachment queuedComposerAttachment(const QueuedAttachment& queued,
                                            const std::filesystem::path& file);

// One queued message.
class QueuedMessageRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int horizontalPadding = 10;
    static constexpr int verticalPadding = 6;
    static constexpr double cornerRadius = 12;

    // The chips show only with a worktree to find the copies in.
    QueuedMessageRow(QueuedMessage message, std::optional<std::string> worktreePath,
                     std::function<void(const QueuedMessage&)> cancel, QWidget* parent = nullptr);

    const QueuedMessage& message() const { return message_; }
    QToolButton* cancelButton() const { return cancelButton_; }
    QLabel* textLabel() const { return text_; }
    int chipCount() const { return chipCount_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    void recolour();

    QueuedMessage message_;
    QLabel* clock_ = nullptr;
    QLabel* text_ = nullptr;
    QToolButton* cancelButton_ = nullptr;
    int chipCount_ = 0;
};

class QueuedMessagesBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 6;

    // `cancel` is called with the message whose button was pressed.
    explicit QueuedMessagesBar(std::function<void(const QueuedMessage&)> cancel, QWidget* parent = nullptr);

    // The open chat's queue and worktree. The bars are rebuilt only when either changed; the
    // bar hides while the queue is empty.
    void setQueue(std::vector<QueuedMessage> messages, std::optional<std::string> worktreePath);
    const std::vector<QueuedMessageRow*>& rows() const { return rows_; }

private:
    std::function<void(const QueuedMessage&)> cancel_;
    std::vector<QueuedMessage> messages_;
    std::optional<std::string> worktreePath_;
    QVBoxLayout* layout_ = nullptr;
    std::vector<QueuedMessageRow*> rows_;
};

} // namespace morvane
