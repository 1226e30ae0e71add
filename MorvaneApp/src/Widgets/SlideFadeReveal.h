#pragma once

// A control that enters and leaves its row with a move from the leading edge combined with a
// fade, as a row of the composers shows and hides its optional controls. The holder takes the
// control as its only child and gives the row the room it takes, from none to its full width,
// so that the controls after it make way as it slides. The control itself is there or gone at
// once: it takes clicks and is read by a screen reader from the moment it is shown, and a
// control that leaves is hidden at once, a picture of it sliding out in its place. The steps
// come from the shared animation clock; with reduced motion, or before the holder was first
// told what to show, a change is immediate. Main thread only.

#include <QPixmap>
#include <QWidget>
#include <chrono>
#include <memory>

class QGraphicsOpacityEffect;

namespace morvane {

class TimerHandle;

class SlideFadeReveal final : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultDuration{250};

    // Takes `content` as its child; `content` must not be shown or hidden by anyone else.
    explicit SlideFadeReveal(QWidget* content, QWidget* parent = nullptr,
                             std::chrono::milliseconds duration = defaultDuration);
    ~SlideFadeReveal() override;

    // Shows or hides the content; `animated` false (or reduced motion) jumps to the end.
    void setShown(bool shown, bool animated = true);
    bool isShown() const { return target_ > 0; }
    // Where the transition stands: 0 gone, 1 fully in.
    double revealed() const { return revealed_; }
    QWidget* content() const { return content_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setRevealed(double amount);
    void placeContent();
    QSize fullSize() const;

    QWidget* content_;
    std::chrono::milliseconds duration_;
    QGraphicsOpacityEffect* fade_ = nullptr;
    // What the content looked like when it was told to go, drawn while it slides out.
    QPixmap leaving_;
    QSize leavingSize_;
    bool told_ = false;
    double target_ = 0;
    double revealed_ = 0;
    std::unique_ptr<TimerHandle> timer_;
};

} // namespace morvane
