/*
 * Derives the fainter text colours by scaling the alpha of a palette's WindowText, and keeps
 * widgets in step when that palette changes. A colour is computed at the moment of the call and
 * stored nowhere, so a widget that must track the appearance gets a follower object, which filters
 * its events and sets the colour again. Views that build their colours into their content use the
 * queued re-render instead.
 */
#include "Widgets/TextColours.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "Theme/ThemeQt.h"

namespace morvane::TextColours {

namespace {
constexpr double secondaryOpacity = 0.62;
constexpr double tertiaryOpacity = 0.42;
constexpr double quaternaryOpacity = 0.22;
} // namespace

QColor primary() {
    return QApplication::palette().color(QPalette::WindowText);
}
QColor secondary() {
    return withOpacity(primary(), secondaryOpacity);
}
QColor tertiary() {
    return withOpacity(primary(), tertiaryOpacity);
}
QColor quaternary() {
    return withOpacity(primary(), quaternaryOpacity);
}

QColor primary(const QWidget& widget) {
    return widget.palette().color(QPalette::WindowText);
}
QColor secondary(const QWidget& widget) {
    return withOpacity(primary(widget), secondaryOpacity);
}
QColor tertiary(const QWidget& widget) {
    return withOpacity(primary(widget), tertiaryOpacity);
}
QColor quaternary(const QWidget& widget) {
    return withOpacity(primary(widget), quaternaryOpacity);
}

QColor resolved(const ThemeColour& colour) {
    return qColor(colour.resolved(isDarkAppearance()));
}

QColor withOpacity(QColor colour, double opacity) {
    // The colour's own alpha is multiplied, not replaced: a colour at 0.5 scaled by 0.42 ends at
    // 0.21.
    colour.setAlphaF(float(colour.alphaF() * opacity));
    return colour;
}

QColor withOpacity(const ThemeColour& colour, double opacity) {
    return withOpacity(resolved(colour), opacity);
}

// Starts from the widget's present palette so that its other roles stay. Both roles are set
// because labels draw with WindowText and text views with Text.
void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget.setPalette(palette);
}

namespace {

QColor stepColour(Step step) {
    switch (step) {
    case Step::primary:
        return primary();
    case Step::secondary:
        return secondary();
    case Step::tertiary:
        return tertiary();
    case Step::quaternary:
        return quaternary();
    }
    return primary();
}

// Sets its widget's text colour again on every change of the application's palette.
class TextColourFollower final : public QObject {
public:
    // The follower is a child of its widget, which therefore owns and deletes it.
    TextColourFollower(QWidget& widget, Step step) : QObject(&widget), widget_(widget), step_(step) {
        setObjectName(QStringLiteral("textColourFollower"));
        widget.installEventFilter(this);
    }
    void setStep(Step step) {
        step_ = step;
        apply();
    }
    void apply() {
        // Setting the palette is itself a palette change: only a new colour is set.
        const QColor colour = stepColour(step_);
        if (widget_.palette().color(QPalette::WindowText) != colour ||
            widget_.palette().color(QPalette::Text) != colour)
            setTextColour(widget_, colour);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The application's new palette reaches a window's widgets as a change of their own.
        if (watched == &widget_ &&
            (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange))
            apply();
        // The event is passed on, so the widget still handles its own palette change.
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget& widget_;
    Step step_;
};

} // namespace

void followTextColour(QWidget& widget, Step step) {
    // Direct children only: a follower belonging to a nested widget has the same name and must not
    // be taken for this widget's.
    auto* follower = widget.findChild<TextColourFollower*>(QStringLiteral("textColourFollower"),
                                                           Qt::FindDirectChildrenOnly);
    if (!follower) follower = new TextColourFollower(widget, step);
    follower->setStep(step);
}

void renderAgainAfterPaletteChange(QWidget& widget, const QEvent& event, bool& queued,
                                   std::function<void()> renderAgain) {
    if (event.type() != QEvent::PaletteChange || queued) return;
    queued = true;
    // With the widget as context, Qt drops the call if the widget is destroyed first, so the
    // reference to `queued` is not used after its owner.
    QMetaObject::invokeMethod(
        &widget,
        [&queued, renderAgain = std::move(renderAgain)] {
            // Cleared before rendering, so a palette change that arrives during the render can
            // queue another.
            queued = false;
            renderAgain();
        },
        Qt::QueuedConnection);
}

} // namespace morvane::TextColours
