#pragma once

// The store's last message, over the bottom of the detail column: green for a benign one, red
// otherwise. It clears itself six seconds after a message appears (a newer message starts the
// wait again); a click opens the responsible chat, if any, and clears it.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace morvane {

class AppStore;
class TimerHandle;
class TrackedReader;

class ErrorToast : public QWidget {
    Q_OBJECT
public:
    // An overlay of `host`, kept at its bottom edge.
    ErrorToast(std::shared_ptr<AppStore> store, QWidget* host);
    ~ErrorToast() override;

    QLabel* text() const { return text_; }
    // Whether a wait for the shown message is running.
    bool waiting() const { return bool(expiry_); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void place();

    std::shared_ptr<AppStore> store_;
    QWidget* host_;
    QLabel* text_ = nullptr;
    bool benign_ = false;
    std::optional<std::string> shown_;
    std::unique_ptr<TimerHandle> expiry_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
