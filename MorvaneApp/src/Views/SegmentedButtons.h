#pragma once

// The sheets' segmented pickers: a row of exclusive, checkable buttons that share its width. The
// row's accessible name says what is picked; each button's is its text.

#include <QButtonGroup>
#include <QHBoxLayout>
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
    QWidget* row_;
    QHBoxLayout* layout_;
    QButtonGroup* group_;
};

} // namespace morvane
