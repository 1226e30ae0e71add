#pragma once

// The two small views of the picture in picture: a fan card with one chat's latest still picture
// and its overlay, and the wrapper of the featured monitor that lets a dark tab peek out on the
// side where the fan would open, like the edge of a second card in a stack. Main thread only.

#include <QWidget>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class VMMonitorPiPSnapshotStore;
class VMMonitorPiPStackModel;
class VMMonitorStateOverlay;

// The chat's picture letterboxed (never cropped), the overlay over the picture; solid black
// without a picture, whatever the overlay. Redrawn whenever the store writes the chat's entries.
class VMMonitorPiPSnapshotCard : public QWidget {
    Q_OBJECT
public:
    VMMonitorPiPSnapshotCard(VMMonitorPiPSnapshotStore& store, SessionID sessionID,
                             QWidget* parent = nullptr);
    const SessionID& sessionID() const { return sessionID_; }
    // Where the picture is drawn; empty without one.
    QRect pictureRect() const;
    const VMMonitorStateOverlay* overlay() const { return overlay_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    VMMonitorPiPSnapshotStore& store_;
    SessionID sessionID_;
    VMMonitorStateOverlay* overlay_ = nullptr;
};

// `content` inset by `tabWidth` on the fan's side while there are others to fan out; the tab
// shows in that strip while the fan is in.
class VMMonitorPiPStackHint : public QWidget {
    Q_OBJECT
public:
    VMMonitorPiPStackHint(VMMonitorPiPStackModel& model, int tabWidth, QWidget* content,
                          QWidget* parent = nullptr);
    QWidget* content() const { return content_; }
    bool tabShown() const;
    QRect contentRect() const;
    // The whole tab's rectangle; only the strip beside the content is seen.
    QRect tabRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();

    VMMonitorPiPStackModel& model_;
    int tabWidth_;
    QWidget* content_;
};

} // namespace morvane
