#pragma once

// The sheets' captions: plain secondary text in the caption style, and the one line for a path,
// elided in the middle so that both ends of a long path stay readable, the whole path its
// tooltip and accessible name.

#include <QLabel>
#include <QResizeEvent>
#include <QString>
#include <algorithm>

#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

inline QLabel* sheetCaption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(TextStyle::caption));
    TextColours::setTextColour(*label, TextColours::secondary());
    return label;
}

class CaptionPathLine : public QLabel {
public:
    explicit CaptionPathLine(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setFont(TextStyles::font(TextStyle::caption));
        TextColours::setTextColour(*this, TextColours::secondary());
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        setAccessibleName(text);
        elide();
    }
    QString fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 40))); }
    QString full_;
};

} // namespace morvane
