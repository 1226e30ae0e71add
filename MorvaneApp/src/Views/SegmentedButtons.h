#pragma once

// The sheets' segmented pickers: a row of exclusive, checkable buttons that share its width. The
// row's accessible name says what is picked; each button's is its text.

#include <QButtonGroup>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace morvane {

class SegmentedButtons {
public:
    SegmentedButtons(const QString& accessibleName, QWidget* parent)
        : row_(new QWidget(parent)), layout_(new QHBoxLayout(row_)), group_(new QButtonGroup(parent)) {
        row_->setAccessibleName(accessibleName);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        group_->setExclusive(true);
        // The picked segment stands out in the selection's colours, as a checked button of the
        // style alone is hardly darker than the others. The picker is made on the stack and its
        // row outlives it: nothing here holds on to the picker.
        QObject::connect(group_, &QButtonGroup::buttonToggled, row_,
                         [row = row_, group = group_](QAbstractButton*, bool) { recolour(*row, *group); });
        row_->installEventFilter(new PaletteFollower(row_, group_));
    }

    QPushButton* add(const QString& text, int id) {
        auto* button = new QPushButton(text, row_);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setAccessibleName(button->text());
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group_->addButton(button, id);
        layout_->addWidget(button);
        return button;
    }

    QWidget* row() const { return row_; }
    QButtonGroup* group() const { return group_; }

private:
    // Draws every segment anew when the appearance changes, the picked one in its colours.
    class PaletteFollower final : public QObject {
    public:
        PaletteFollower(QWidget* row, QButtonGroup* group) : QObject(row), row_(row), group_(group) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (watched == row_ &&
                (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
                SegmentedButtons::recolour(*row_, *group_);
            return QObject::eventFilter(watched, event);
        }

    private:
        QWidget* row_;
        QButtonGroup* group_;
    };

    static void recolour(QWidget& row, QButtonGroup& group) {
        const QPalette base = row.palette();
        for (QAbstractButton* button : group.buttons()) {
            QPalette palette = base;
            QFont font = row.font();
            if (button->isChecked()) {
                palette.setColor(QPalette::Button, base.color(QPalette::Highlight));
                palette.setColor(QPalette::ButtonText, base.color(QPalette::HighlightedText));
                font.setBold(true);
            }
            button->setPalette(palette);
            button->setFont(font);
        }
    }

    QWidget* row_;
    QHBoxLayout* layout_;
    QButtonGroup* group_;
};

} // namespace morvane
