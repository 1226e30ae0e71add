#pragma once

// One row of a card's step list: a symbol in the icon column, then its label.

#include <QWidget>
#include <string_view>

class QLabel;

namespace morvane {

namespace WorkCardText {
class SymbolLabel;
}

class StepRow : public QWidget {
public:
    // A wrapping row keeps its whole label over as many lines as it needs; otherwise the label
    // stays on one line and loses its middle.
    StepRow(bool wraps, QWidget* parent = nullptr);
    void bind(std::string_view symbol, const QString& label, const QFont& font, const QColor& iconColour,
              const QColor& textColour, int iconPixels);
    QString labelText() const;
    QWidget* label() const { return label_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    bool wraps_;
    WorkCardText::SymbolLabel* icon_ = nullptr;
    QWidget* label_ = nullptr;
};

} // namespace morvane
