#pragma once

// The keyboard's walk through a view's controls: Tab goes the way the eye reads them (row by row,
// left to right), whatever order the view happened to build them in.

#include <initializer_list>

class QWidget;

namespace morvane {

// Chains Tab through `widgets` in the order given, each one's own focusable parts (a compound
// control's buttons, a field's editor) in their present order. A null or unfocusable one adds
// nothing; the controls outside the list keep their places around it.
void chainTabOrder(std::initializer_list<QWidget*> widgets);

// Tab (`next`) or Shift+Tab inside `scope` alone: the focus moves to the following (or the
// preceding) control of `scope` that takes Tab, wrapping at the ends, and never to a control
// outside it, as in a sheet over a window that the sheet dims. Answers whether a control took it.
bool focusNextPrevChildWithin(QWidget& scope, bool next);

} // namespace morvane
