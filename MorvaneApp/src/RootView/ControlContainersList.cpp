/*
 * Shows container information as a column of labels that is rebuilt whole instead of being
 * patched. setInfo derives the content to draw, drops it if it equals what is already on view, and
 * otherwise stores it for rebuild, which empties the layout and fills it again with the heading,
 * the rows and an optional note.
 */
#include "RootView/ControlContainersList.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

QLabel* textLabel(const std::string& text, TextStyle style, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    TextColours::setTextColour(*label, colour);
    return label;
}

} // namespace

ControlContainersList::ControlContainersList(QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("controlContainers"));
    layout_->setContentsMargins(12, 4, 12, 8);
    layout_->setSpacing(6);
}

void ControlContainersList::setInfo(const ControlContainerInfo& info) {
    ControlContainerRows::Content next = ControlContainerRows::content(info);
    // The first call has to build even when its content equals the default content_, or the list
    // would stay blank; built_ lets it through.
    if (built_ && next == content_) return;
    content_ = std::move(next);
    rebuild();
}

void ControlContainersList::rebuild() {
    built_ = true;
    while (QLayoutItem* item = layout_->takeAt(0)) {
        // takeAt gives up the layout item but not its widget, which remains a child of this list
        // and would stay on view, so both are deleted. Deleting a row's entry takes its labels and
        // layouts with it.
        if (QWidget* widget = item->widget()) delete widget;
        delete item;
    }
    layout_->addWidget(textLabel(content_.heading, TextStyle::headline, TextColours::secondary(), this));
    for (const ControlContainerRows::Row& row : content_.rows) {
        auto* entry = new QWidget(this);
        entry->setAccessibleName(QString::fromStdString(row.title + ", " + row.state));
        auto* column = new QVBoxLayout(entry);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(1);
        // Created without a parent, since addLayout below hands it to the column; the labels get
        // `entry` as their parent directly.
        auto* line = new QHBoxLayout();
        line->setSpacing(6);
        auto* dot = new QLabel(QStringLiteral("\u25CF"), entry);
        dot->setFont(TextStyles::font(TextStyle::caption));
        TextColours::setTextColour(*dot, row.running ? QColor(52, 199, 89) : TextColours::tertiary());
        line->addWidget(dot);
        line->addWidget(
            textLabel(row.title, TextStyle::callout, palette().color(QPalette::WindowText), entry));
        line->addStretch(1);
        line->addWidget(textLabel(row.state, TextStyle::caption, TextColours::secondary(), entry));
        column->addLayout(line);
        auto* name = textLabel(row.detail, TextStyle::caption, TextColours::tertiary(), entry);
        // Sets the detail text in from the row's left edge, where the dot stands.
        name->setContentsMargins(16, 0, 0, 0);
        column->addWidget(name);
        layout_->addWidget(entry);
    }
    if (content_.note) {
        auto* note = textLabel(*content_.note, TextStyle::callout, TextColours::secondary(), this);
        note->setWordWrap(true);
        layout_->addWidget(note);
    }
}

} // namespace morvane
