#pragma once

// The toolbar's bell for the fleet's activity feed: a red dot on it while the store counts
// unread events (no number: the dot only says that something is new), and a press opens the
// feed in a popover under it, which marks the feed seen. A second press, a click on an event or
// the system's dismissal (a click elsewhere, Escape) closes the popover. Main thread only.

#include <QPointer>
#include <QToolButton>
#include <memory>

class QFrame;

namespace morvane {

class ActivityFeedList;
class AppStoreState;
class OpenChat;
class TrackedReader;

class ActivityFeedBell : public QToolButton {
    Q_OBJECT
public:
    static constexpr int dotDiameter = 7;

    ActivityFeedBell(std::shared_ptr<AppStoreState> store, std::shared_ptr<OpenChat> openChat,
                     QWidget* parent = nullptr);
    ~ActivityFeedBell() override;

    bool showsUnreadDot() const { return unread_; }
    bool showingPopover() const { return showingPopover_; }
    void setShowingPopover(bool showing);
    // The open popover and the feed in it; null while closed.
    QFrame* popover() const { return popover_; }
    ActivityFeedList* list() const;
    // Where the unread dot is drawn, in the bell's coordinates.
    QRect dotRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void retint();
    void placePopover();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<OpenChat> openChat_;
    bool unread_ = false;
    bool showingPopover_ = false;
    QFrame* popover_ = nullptr;
    QPointer<ActivityFeedList> list_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
