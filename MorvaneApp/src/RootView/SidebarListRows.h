#pragma once

// The two rows only the sidebar's list shows: a chat parked until a cloud runner can take it,
// and a to-do that matches the search. The list paints them with these functions and takes
// their clicks itself.

#include <QRect>

#include "MorvaneAppRules/SidebarListRules.h"
#include "Theme/AppPalette.h"

class QPainter;
class QWidget;

namespace morvane {

// The heights of the painted rows, from the fonts of the text size in force.
int pendingDispatchRowHeight();
int todoResultRowHeight();
// A waiting row drawn into `rect`: the failure mark or the spinner at `spinnerStep`, the title
// and its globe, the status line, and the open row's tint.
void paintPendingDispatchRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                             const AppPalette& palette, int spinnerStep, const QWidget& styleSource);
// A to-do result drawn into `rect`: the open circle and the title.
void paintTodoResultRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                        const QWidget& styleSource);

} // namespace morvane
