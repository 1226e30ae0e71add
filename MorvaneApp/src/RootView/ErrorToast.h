#pragma once

// The store's last message, over the bottom of the detail column: green for a benign one, red
// otherwise. Above the composer and the bars it is kept clear of, so that a message about what was
// typed there (a chat that cannot start, say) leaves the text and its controls in view, and one that
// comes while a request is pending leaves its answers in view. It clears itself six seconds
// after a message appears (a newer message starts the wait again); a click opens the responsible chat, if
// any, and clears it.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace morvane {

class AppStoreState;
class TimerHandle;
class TrackedReader;

class ErrorToast : public QWidget {
    Q_OBJECT
public:
    // An overlay of `host`, kept at its bottom edge.
    ErrorToast(std::shared_ptr<AppStoreState> store, QWidget* host);
    ~ErrorToast() override;

    QLabel* text() const { return text_; }
    // While `widget` (inside the host) shows, the toast sits above it rather than over it.
    void keepClearOf(QWidget* widget);
    // Whether a wait for the shown message is running.
    bool waiting() const { return bool(expiry_); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void place();

    std::shared_ptr<AppStoreState> store_;
    QWidget* host_;
    QLabel* text_ = nullptr;
    bool benign_ = false;
    std::optional<std::string> shown_;
    std::vector<QPointer<QWidget>> clearOf_;
    std::unique_ptr<TimerHandle> expiry_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
