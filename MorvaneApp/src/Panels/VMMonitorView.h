#pragma once

// The live screen of a chat's guest, as the VM Monitor panel and the floating picture in
// picture show it, and that floating window itself. The screen comes from a frame source;
// the view asks it for the newest frame while it is shown and draws it scaled to fit, its
// aspect kept, on a dark ground. Main thread only.

#include <QImage>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneCore/Store/Session.h"
#include "Panels/AutoVMMonitor.h"

class QLabel;
class QPushButton;
class QHBoxLayout;
class QTimer;

namespace morvane {

class ElidedLineLabel;

// Where guests' screens come from.
class GuestFrameSource {
public:
    virtual ~GuestFrameSource();
    // The newest screen of the chat's guest; a null image before the first.
    virtual QImage frame(const SessionID& session) = 0;
};

class VMMonitorView : public QWidget {
    Q_OBJECT
public:
    static constexpr int refreshMillis = 500;

    // `frames` may be null: the view then waits for a screen that never comes.
    VMMonitorView(std::shared_ptr<GuestFrameSource> frames, bool pictureInPicture, QWidget* parent = nullptr);

    void setSession(std::optional<Session> session);
    const std::optional<Session>& session() const { return session_; }
    // Asks the source for the newest frame now.
    void refresh();
    const QImage& frame() const { return frame_; }
    // What the view says while it has no screen to show; empty while it shows one.
    QString statusText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<GuestFrameSource> frames_;
    bool pictureInPicture_;
    std::optional<Session> session_;
    QImage frame_;
    QTimer* timer_;
};

// The floating picture in picture: a small window above the others that takes no focus,
// placed at the top trailing corner of the screen, showing one chat's guest with the other
// running guests offered below it. Closing it sets that chat aside until the picture in
// picture is hidden.
class VMMonitorPiPWindow : public QWidget, public PictureInPicture {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 320;
    static constexpr int defaultHeight = 200;

    VMMonitorPiPWindow(std::shared_ptr<GuestFrameSource> frames, PiPSelection& selection,
                       QWidget* parent = nullptr);

    void show(const Session& session, const std::vector<Session>& candidates) override;
    void hide() override;

    // The chat whose guest is shown; none while hidden.
    const std::optional<SessionID>& visibleSessionID() const { return visible_; }
    VMMonitorView* monitor() const { return monitor_; }
    // One button per other candidate, in order.
    const std::vector<QPushButton*>& candidateButtons() const { return candidateButtons_; }
    QPushButton* closeButton() const { return close_; }

private:
    void placeAtTopTrailingCorner();

    PiPSelection& selection_;
    VMMonitorView* monitor_;
    ElidedLineLabel* title_;
    QPushButton* close_;
    QHBoxLayout* candidateRow_;
    std::vector<QPushButton*> candidateButtons_;
    std::optional<SessionID> visible_;
    std::optional<SessionID> dismissed_;
    bool placed_ = false;
};

} // namespace morvane
