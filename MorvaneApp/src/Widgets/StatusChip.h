#pragma once

// A status badge of the diagnostic windows: a symbol and a short caption in a tint, on a capsule
// of the tint at 12 %. The same capsule without a symbol labels a setting beside a row.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <string>
#include <string_view>

namespace morvane {

class StatusChip final : public QWidget {
    Q_OBJECT
public:
    // An empty `symbol` draws the caption alone.
    StatusChip(const QString& text, std::string_view symbol, const QColor& tint, QWidget* parent = nullptr);

    // The room around the symbol and caption; 8 by 4 unless set.
    void setPadding(int horizontal, int vertical);
    // The caption's colour where it is not the tint's.
    void setTextColour(const QColor& colour);

    QString text() const { return text_; }
    const std::string& symbol() const { return symbol_; }
    const QColor& tint() const { return tint_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int iconSide() const;

    QString text_;
    std::string symbol_;
    QColor tint_;
    QColor textColour_;
    QFont font_;
    int horizontal_ = 8;
    int vertical_ = 4;
};

} // namespace morvane
