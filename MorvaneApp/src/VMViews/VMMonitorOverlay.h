#pragma once

// The small pieces the VM monitor lays over a guest's screen: the state card of a paused, busy
// or idle guest, the white flash that answers a click on a view-only monitor, and the reader
// that tells the monitor whether its window can be seen, so that it stops fetching frames
// while it cannot. Main thread only.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>

class QVariantAnimation;
class QWindow;

namespace morvane {

// The card over a guest's frame; the same value is what the picture in picture keeps per chat.
enum class VMMonitorOverlayState { paused, workingInBackground, waiting };

// How a state's card reads: its symbol, its text and how far the frame behind it is dimmed.
struct VMMonitorOverlayLook {
    std::string_view symbol;
    std::string_view text;
    double dimOpacity;
};
VMMonitorOverlayLook overlayLook(VMMonitorOverlayState state);

// The dimmed frame with the state's card in its middle; clicks pass through to the stage. It
// fades in when shown and fades out on `fadeOutAndDelete`.
class VMMonitorStateOverlay : public QWidget {
    Q_OBJECT
public:
    explicit VMMonitorStateOverlay(VMMonitorOverlayState state, QWidget* parent = nullptr);
    VMMonitorOverlayState state() const { return state_; }
    void fadeOutAndDelete();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    VMMonitorOverlayState state_;
    double opacity_ = 0;
    QVariantAnimation* fade_;
};

// One click flash being drawn.
struct ClickFlash {
    QUuid id;
    friend bool operator==(const ClickFlash&, const ClickFlash&) = default;
};

// White at 0.3 fading to nothing in 0.35 seconds; after 0.4 seconds `onFinished` is called,
// and it is also called (once) when the view goes before that. Takes no clicks.
class ClickFlashView : public QWidget {
    Q_OBJECT
public:
    static constexpr int fadeMillis = 350;
    static constexpr int lifeMillis = 400;

    explicit ClickFlashView(std::function<void()> onFinished, QWidget* parent = nullptr);
    ~ClickFlashView() override;
    double opacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void finish();

    std::function<void()> onFinished_;
    double opacity_ = 0.3;
    QVariantAnimation* fade_;
};

// Follows the window `owner` sits in: visible while that window is shown, not minimised and
// exposed on screen; a widget in no shown window counts as visible. Each report is delivered
// one event-loop turn later, and `write` is called only when the value differs from `read`.
class WindowVisibilityReader : public QObject {
    Q_OBJECT
public:
    WindowVisibilityReader(QWidget* owner, std::function<bool()> read, std::function<void(bool)> write);
    ~WindowVisibilityReader() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The owner may have moved to another window: listen to that one only.
    void track();
    // Reads the window's state now and delivers it.
    void report();
    void notify(bool visible);

    QWidget* owner_;
    std::function<bool()> read_;
    std::function<void(bool)> write_;
    QPointer<QWindow> window_;
    QMetaObject::Connection visibilityConnection_;
    bool exposedSinceShown_ = false;
};

} // namespace morvane
