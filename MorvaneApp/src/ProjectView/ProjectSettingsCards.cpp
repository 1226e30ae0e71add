/*
 * Makes the small widgets of the settings cards as free functions that keep no state of their own.
 * Widgets are parented to what the caller passes or to a container made here, so Qt frees them;
 * functions that take a layout also add their widget to it and return the part the caller goes on
 * to fill or read. The caption property is the one link between them: `caption` sets it,
 * `warningCaption` clears it, and `recolourCaptions` looks for it after an appearance change.
 */
#include "ProjectView/ProjectSettingsCards.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "Theme/ThemeQt.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane::ProjectSettingsCards {

namespace {

// Drawn on a capsule of the theme's hairline colour, in the current appearance.
class SettingsBadgeCapsule : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The half-point inset keeps the smoothed edge inside the widget. A 60 by 17 badge gives a 59
    // by 16 shape with a corner radius of 8, so its ends are half circles. The colour is looked up
    // at each paint, so a repaint is enough to follow the appearance.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        path.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        painter.fillPath(path, TextColours::resolved(AppTheme::hairline()));
    }
};

} // namespace

QLabel* caption(const QString& text, QWidget* parent) {
    QLabel* label = makePlainLabel(parent);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(TextStyle::caption));
    label->setProperty(captionProperty, true);
    // The colour is fixed from the parent's palette at this moment, which is why the label carries
    // the mark for later recolouring.
    TextColours::setTextColour(*label, TextColours::secondary(*parent));
    return label;
}

QLabel* warningCaption(const QString& text, QWidget* parent) {
    QLabel* label = caption(text, parent);
    // Undoes the mark set by `caption`; otherwise the next `recolourCaptions` would replace the
    // orange with the secondary colour.
    label->setProperty(captionProperty, false);
    TextColours::setTextColour(*label, QColor(255, 149, 0));
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Returns the layout to add rows to; `made`, when given, receives the card widget itself.
QVBoxLayout* card(QVBoxLayout* column, QWidget* parent, int spacing, QWidget** made) {
    auto* card = new PageCard(12, parent);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(spacing);
    column->addWidget(card);
    if (made) *made = card;
    return rows;
}

QCheckBox* captionedToggle(QVBoxLayout* rows, const QString& title, const QString& captionText,
                           QWidget* parent) {
    auto* toggle = new QCheckBox(title, parent);
    toggle->setAccessibleName(title);
    rows->addWidget(toggle);
    QLabel* text = caption(captionText, parent);
    // Indents the caption from the checkbox's left edge.
    text->setContentsMargins(24, 0, 0, 0);
    rows->addWidget(text);
    return toggle;
}

// `row`, when given, receives the container of both label and field, so a caller can show or hide
// them together.
QLineEdit* labelledField(QVBoxLayout* rows, const QString& label, QWidget* parent, QWidget** row) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel* name = makePlainLabel(line);
    name->setText(label);
    layout->addWidget(name);
    auto* field = new QLineEdit(line);
    field->setAccessibleName(label);
    layout->addWidget(field, 1);
    rows->addWidget(line);
    if (row) *row = line;
    return field;
}

QWidget* badge(const QString& text, bool bold, int horizontalPadding, QWidget* parent,
               std::string_view symbol) {
    auto* capsule = new SettingsBadgeCapsule(parent);
    capsule->setAccessibleName(text);
    auto* row = new QHBoxLayout(capsule);
    row->setContentsMargins(horizontalPadding, 1, horizontalPadding, 1);
    row->setSpacing(3);
    QFont font = TextStyles::font(TextStyle::caption2);
    font.setBold(bold);
    if (!symbol.empty()) {
        auto* icon = new QLabel(capsule);
        // Slightly smaller than the text line: a font 15 high gets a symbol with a side of 13.
        const int side = QFontMetrics(font).height() - 2;
        icon->setPixmap(
            SymbolIcons::tinted(symbol, side, TextColours::secondary(*parent), parent->devicePixelRatioF()));
        row->addWidget(icon);
    }
    QLabel* label = makePlainLabel(capsule);
    label->setText(text);
    label->setFont(font);
    row->addWidget(label);
    // Keeps the capsule at the size of its contents instead of letting a surrounding layout
    // stretch it.
    capsule->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return capsule;
}

QSpinBox* boundedStepper(int lo, int hi, std::int64_t seeded, std::function<void(int)> changed,
                         QWidget* parent) {
    auto* stepper = new QSpinBox(parent);
    // The seed is 64-bit and the spin box holds an int, so it is first limited to 1073741824
    // either way: a seed of 5000000000 shows as 1073741824.
    const int shown = int(std::clamp<std::int64_t>(seeded, -(1 << 30), 1 << 30));
    // Widened to take in the seed, since the spin box would otherwise force it into range on
    // `setValue`. With 1 to 10 and a seed of 50, the range becomes 1 to 50.
    stepper->setRange(std::min(lo, shown), std::max(hi, shown));
    // Set before the signal is connected, so showing the seed is not reported as a change.
    stepper->setValue(shown);
    QObject::connect(stepper, &QSpinBox::valueChanged, stepper,
                     [stepper, lo, hi, shown, changed = std::move(changed)](int value) {
                         // With 1 to 10 seeded at 50, a step down gives 49, which is set to 10;
                         // that emits the signal again and `changed` hears 10, not 49. The seed
                         // itself passes, so typing 50 again is reported. A seed within the limits
                         // leaves the range at `lo` to `hi`, and this branch is not taken.
                         if (value != shown && (value < lo || value > hi)) {
                             // The next signal reports the value inside the range.
                             stepper->setValue(std::clamp(value, lo, hi));
                             return;
                         }
                         changed(value);
                     });
    return stepper;
}

// Searches all descendants, not just direct children. A label without the property reads as false
// and is skipped, like a warning caption.
void recolourCaptions(QWidget& root) {
    const QColor secondary = TextColours::secondary(root);
    for (QLabel* label : root.findChildren<QLabel*>())
        if (label->property(captionProperty).toBool()) TextColours::setTextColour(*label, secondary);
}

} // namespace morvane::ProjectSettingsCards
