#pragma once

// The text colours of the appearance in force, one set for every row and card: the primary
// text and its fainter steps for captions, details and marks, and the theme's colours resolved
// for the appearance. A view that sets its own palette asks with itself; the others ask the
// application's.

#include <QColor>
#include <functional>

#include "Theme/AppPalette.h"

class QEvent;
class QWidget;

namespace morvane::TextColours {

QColor primary();
QColor secondary();
QColor tertiary();
QColor quaternary();

QColor primary(const QWidget& widget);
QColor secondary(const QWidget& widget);
QColor tertiary(const QWidget& widget);
QColor quaternary(const QWidget& widget);

// The colour in the appearance in force.
QColor resolved(const ThemeColour& colour);
// The colour with its own alpha scaled by `opacity`.
QColor withOpacity(QColor colour, double opacity);
QColor withOpacity(const ThemeColour& colour, double opacity);

// Sets the colour a label or text view draws its text in.
void setTextColour(QWidget& widget, const QColor& colour);

// The steps of the application's text colour.
enum class Step { primary, secondary, tertiary, quaternary };
// Sets the widget's text in that step of the application's text colour, now and again whenever
// the appearance changes: a colour worked out once and set (setTextColour) stays the old
// appearance's, since the widget's own palette keeps it through the application's new one.
// Calling it again only changes the step.
void followTextColour(QWidget& widget, Step step);

// For a view that colours its pills and symbols when it renders: after a change of `widget`'s
// palette, calls `renderAgain` on the loop's next turn, once however many changes arrive before
// it (`queued` holds that one is waiting; it lives as long as the widget).
void renderAgainAfterPaletteChange(QWidget& widget, const QEvent& event, bool& queued,
                                   std::function<void()> renderAgain);

} // namespace morvane::TextColours
