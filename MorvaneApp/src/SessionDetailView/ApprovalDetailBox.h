#pragma once

// The raw detail of an approval request whose tool has no card of its own (a path, an address,
// the input as JSON): selectable monospaced text in a faint attention-coloured box exactly as
// tall as its text, up to a cap beyond which it scrolls.

#include <QWidget>

#include "Theme/AppPalette.h"

class QTextEdit;

namespace morvane {

class ApprovalDetailBox : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 8;
    static constexpr double fillOpacity = 0.06;
    static constexpr double borderOpacity = 0.15;
    static constexpr double cornerRadius = 8;

    ApprovalDetailBox(const QString& text, const AppPalette& palette, double maxHeight,
                      QWidget* parent = nullptr);

    QTextEdit* textView() const { return text_; }
    // The padded text's height at the current width; 0 before the first layout.
    double contentHeight() const { return contentHeight_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double measure(int width) const;

    QTextEdit* text_ = nullptr;
    ThemeColour attention_;
    double maxHeight_;
    double contentHeight_ = 0;
    // The last measurement: laying a long detail out again costs as much as the first time.
    mutable int measuredWidth_ = -1;
    mutable double measuredHeight_ = 0;
};

} // namespace morvane
