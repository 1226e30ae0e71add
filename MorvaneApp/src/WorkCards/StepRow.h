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
    Q_OBJECT

public:
    // A wrapping row keeps its whole label over as many lines as it needs; otherwise the label
    // stays on one line and loses its middle.
    StepRow(bool wraps, QWidget* parent = nullptr);
    void bind(std::string_view symbol, const QString& label, const QFont& font, const QColor& iconColour,
              const QColor& textColour, int iconPixels);
    QString labelText() const;
    QWidget* label() const { return label_; }

    // Layouts ask a widget's own layout rather than the widget, so a one-line row must not claim
    // a height that depends on its width.
    bool hasHeightForWidth() const override { return wraps_; }
    int heightForWidth(int width) const override;

private:
    bool wraps_;
    WorkCardText::SymbolLabel* icon_ = nullptr;
    QWidget* label_ = nullptr;
};

} // namespace morvane
