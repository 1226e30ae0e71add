/*
 * Draws the container rows that ControlContainerRows works out from the container info. setInfo
 * computes the new content, returns early when nothing changed, and otherwise stores it and calls
 * rebuild, which throws the old widgets away and lays out fresh ones from content_. No row is
 * updated in place, so a pointer to a row widget must not be kept across setInfo.
 */
#include "ControlPane/ControlContainersList.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ControlPane/ControlPaneRows.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

QLabel* containerListLabel(const std::string& text, TextStyle style, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    // An invalid colour, such as the QColor() passed for a row's title, leaves the label with its
    // inherited text colour.
    if (colour.isValid()) TextColours::setTextColour(*label, colour);
    return label;
}

} // namespace

ControlContainersList::ControlContainersList(const AppPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("controlContainers"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(2);
}

void ControlContainersList::setInfo(const ControlContainerInfo& info) {
    ControlContainerRows::Content next = ControlContainerRows::content(info);
    // The built_ flag lets the first call through even when its content equals the
    // default-constructed content_; without it such a first call would draw nothing.
    if (built_ && next == content_) return;
    content_ = std::move(next);
    rebuild();
}

void ControlContainersList::rebuild() {
    built_ = true;
    // takeAt hands over only the layout item, while the widget still belongs to this object, so
    // both are deleted. Deleting the one container widget takes its rows and the note with it.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) delete widget;
        delete item;
    }
    // The rows 6 points apart.
    auto* rows = new QWidget(this);
    auto* stack = new QVBoxLayout(rows);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    layout_->addWidget(rows);
    for (const ControlContainerRows::Row& row : content_.rows) {
        auto* entry = new QWidget(rows);
        entry->setObjectName(QStringLiteral("containerRow"));
        entry->setAccessibleName(QString::fromStdString(row.title + ", " + row.state));
        auto* line = new QHBoxLayout(entry);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(makeControlDot(controlTintColour(palette_, row.tint), entry), 0, Qt::AlignVCenter);
        auto* column = new QVBoxLayout();
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(1);
        column->addWidget(containerListLabel(row.title, TextStyle::callout, QColor(), entry));
        if (!row.detail.empty()) {
            auto* name = new ElidedLineLabel(Qt::ElideMiddle, entry);
            name->setFont(TextStyles::font(TextStyle::caption2));
            name->setColour(TextColours::secondary());
            name->setText(QString::fromStdString(row.detail));
            column->addWidget(name);
        }
        // The stretch of 1 gives the text column the spare width, which pushes the state label to
        // the right edge.
        line->addLayout(column, 1);
        line->addSpacing(8);
        auto* state = containerListLabel(row.state, TextStyle::caption2, TextColours::secondary(), entry);
        state->setObjectName(QStringLiteral("containerState"));
        line->addWidget(state, 0, Qt::AlignVCenter);
        stack->addWidget(entry);
    }
    if (content_.note) {
        auto* note = containerListLabel(*content_.note, TextStyle::caption2, TextColours::secondary(), rows);
        note->setObjectName(QStringLiteral("serviceOffNote"));
        note->setWordWrap(true);
        stack->addWidget(note);
    }
}

} // namespace morvane
