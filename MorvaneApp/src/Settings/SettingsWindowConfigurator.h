#pragma once

// Sets up the settings window once the window holds the view: its title, the floating level
// (a tool window kept above the others) and its size limits (840 wide, at least 560 high,
// resizable in height). Each update asks for the set-up on a later turn of the event loop, by
// which time the view is in its window; updates are not merged, each runs the whole set-up, and
// one whose view is in no window by then does nothing.

#include <QWidget>

namespace morvane {

class SettingsWindowConfigurator : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindowConfigurator(QWidget* parent = nullptr);

    // `reapplyToken` changes whenever the window must be set up again (the selected pane).
    void update(int reapplyToken);

Q_SIGNALS:
    // After a set-up ran on a window, with the token of the update that asked for it.
    void configured(int reapplyToken);

private:
    void configureWindow(int reapplyToken);
};

} // namespace morvane
