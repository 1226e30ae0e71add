/*
 * Draws a rounded search box and keeps its glass, line edit and clear button in step with the
 * text. Typing, clearing, setText(), setAccent() and palette changes all lead to refresh(), which
 * derives both pictures and the button's visibility from the current text. Only typing and the
 * clear button emit textEdited(); a text set from code stays silent, so an owner can write back
 * without hearing its own change.
 */
#include "Widgets/SearchField.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

SearchField::SearchField(const QString& placeholder, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setFixedSize(12, 12);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setFont(TextStyles::font(TextStyle::callout));
    edit_->setPlaceholderText(placeholder);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    edit_->setAccessibleName(placeholder);
    row->addWidget(edit_, 1);
    clear_ = new QToolButton(this);
    clear_->setAutoRaise(true);
    clear_->setToolTip(QStringLiteral("Clear the search"));
    clear_->setAccessibleName(QStringLiteral("Clear the search"));
    clear_->setFixedSize(16, 16);
    clear_->setIconSize(QSize(12, 12));
    clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    row->addWidget(clear_, 0, Qt::AlignVCenter);
    accent_ = qColor(AppPalette::make(ColorVisionMode::standard, false).accent);

    // QLineEdit emits its textEdited only for the user's own edits, not for setText() or clear(),
    // so SearchField::setText() cannot come back through here.
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
        refresh();
        Q_EMIT textEdited(text);
    });
    // clear() raises no textEdited of the line edit, so the refresh and the signal are done by
    // hand. The field is emptied first, so a listener that calls text() already reads the empty
    // string.
    connect(clear_, &QToolButton::clicked, this, [this] {
        edit_->clear();
        refresh();
        Q_EMIT textEdited(QString());
    });
    refresh();
}

QString SearchField::text() const {
    return edit_->text();
}

void SearchField::setText(const QString& text) {
    if (edit_->text() == text) return;
    edit_->setText(text);
    refresh();
}

void SearchField::setAccent(const QColor& accent) {
    if (accent_ == accent) return;
    accent_ = accent;
    refresh();
}

QColor SearchField::iconColour() const {
    // A text of spaces is text: only an empty field counts as empty.
    return edit_->text().isEmpty() ? TextColours::secondary(*this) : accent_;
}

void SearchField::refresh() {
    const bool empty = edit_->text().isEmpty();
    const qreal ratio = devicePixelRatioF();
    // A pixmap carries its colour and pixel ratio baked in, so both pictures are made again on
    // each refresh rather than recoloured.
    icon_->setPixmap(SymbolIcons::tinted("magnifyingglass", 12, iconColour(), ratio));
    clear_->setIcon(
        QIcon(SymbolIcons::tinted("xmark.circle.fill", 12, TextColours::secondary(*this), ratio)));
    clear_->setVisible(!empty);
}

void SearchField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    // The field's style sheet fixed the placeholder's colour from the palette it was polished
    // with; another appearance hands it the new one.
    QPalette field = edit_->palette();
    const QColor placeholder = palette().color(QPalette::PlaceholderText);
    if (field.color(QPalette::PlaceholderText) != placeholder) {
        field.setColor(QPalette::PlaceholderText, placeholder);
        edit_->setPalette(field);
    }
    refresh();
}

void SearchField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkAppearance();
    // A pen one unit wide is centred on its path. Inset by 0.5, the hairline covers 0 to 1 at each
    // edge instead of losing its outer half to the widget's clip.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 8, 8);
    painter.fillPath(shape, qColor(AppTheme::surface().resolved(dark)));
    painter.setPen(QPen(qColor(AppTheme::hairline().resolved(dark)), 1));
    painter.drawPath(shape);
}

} // namespace morvane
