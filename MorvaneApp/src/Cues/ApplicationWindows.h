#pragma once

// Which window stands for the application when nothing more specific is at hand: the one
// flagged for attention, the parent of a prompt when no window is active.

class QWidget;

namespace morvane {

// The first visible main window, else the first other visible top-level window; none when no
// window is shown.
QWidget* applicationMainWindow();

} // namespace morvane
