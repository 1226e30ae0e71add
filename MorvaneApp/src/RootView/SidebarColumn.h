#pragma once

// The main window's sidebar column: a fixed width the user cannot drag (there is no divider to
// drag), never collapsed for good. "Toggle Sidebar" hides it, and the next resize of the window
// shows it again, so a window can never be left without its list. Its width, whenever it is
// shown or changes, goes to the window's `sidebarWidth`.

#include <QWidget>

class QVBoxLayout;

namespace morvane {

class RootViewState;
class UserDefaults;

class SidebarColumn : public QWidget {
    Q_OBJECT
public:
    SidebarColumn(int fixedWidth, RootViewState& state, QWidget* parent = nullptr);

    int fixedWidth() const { return fixedWidth_; }
    // Puts the column's content in place, replacing (and deleting) the previous one.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // Puts the update banner above the content, edge to edge (it keeps its own margins).
    void setBanner(QWidget* banner);
    QWidget* banner() const { return banner_; }

    // Hides a shown column and shows a hidden one.
    void toggle();
    // The window was resized: the column is shown again at its width.
    void windowResized();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reportWidth();

    int fixedWidth_;
    RootViewState& state_;
    QWidget* content_ = nullptr;
    QWidget* banner_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* watchedWindow_ = nullptr;
};

} // namespace morvane
