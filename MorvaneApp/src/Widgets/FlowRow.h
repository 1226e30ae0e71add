#pragma once

// A row of controls that wraps onto further lines where the width it is given cannot hold them
// all at their size, rather than squeeze them below it: each line is laid out as a row of buttons
// is, left to right at their size and centred in the line's height, and a stretch added among them
// takes the room left on its line, so that what follows it sits at the line's far end. Its height
// follows its width.

#include <QLayout>
#include <QList>

namespace morvane {

class FlowRow : public QLayout {
public:
    explicit FlowRow(QWidget* parent = nullptr);
    ~FlowRow() override;
    FlowRow(const FlowRow&) = delete;
    FlowRow& operator=(const FlowRow&) = delete;

    // Room that grows to what its line leaves over.
    void addStretch();

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Lays the items out in `rect`, moving them only when `place`; answers the height it takes.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
};

} // namespace morvane
