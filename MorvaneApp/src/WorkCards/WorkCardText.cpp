#include "WorkCards/WorkCardText.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextStyles.h"

namespace morvane::WorkCardText {

QVBoxLayout* stack(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

SymbolLabel::SymbolLabel(QWidget* parent) : QLabel(parent) {
    setFixedWidth(iconColumnWidth);
    setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolLabel::setSymbol(std::string_view symbol, const QColor& colour, int iconPixels, int lineHeight) {
    const qreal ratio = devicePixelRatioF();
    setPixmap(SymbolIcons::tinted(symbol, iconPixels, colour, ratio));
    setFixedHeight(std::max(lineHeight, iconPixels));
}

namespace {
// Agent and tool texts wrap as plain text, never as markup, and follow their width.
void makePlainWrapping(QLabel& label, bool selectable) {
    label.setTextFormat(Qt::PlainText);
    label.setWordWrap(true);
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (selectable) label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label.setSizePolicy(policy);
}

} // namespace

WrappingLabel::WrappingLabel(QWidget* parent, bool selectable) : QLabel(parent) {
    makePlainWrapping(*this, selectable);
}

void WrappingLabel::setPlain(const QString& text) {
    setText(text);
}

ClampedTextLabel::ClampedTextLabel(QWidget* parent, bool selectable) : QLabel(parent) {
    makePlainWrapping(*this, selectable);
}

void ClampedTextLabel::setFullText(const QString& text) {
    fullText_ = text;
    laidOutWidth_ = -1;
    relayout(width());
}

void ClampedTextLabel::setLineLimit(int lines) {
    if (lines == lineLimit_) return;
    lineLimit_ = lines;
    laidOutWidth_ = -1;
    relayout(width());
}

namespace {

// Lines of `text` at `width`: each paragraph (a line of the text) wrapped on its own.
struct Wrapped {
    QStringList lines;
    bool cut = false;
    // As the label's text document stacks them: each line takes whole pixels.
    int height = 0;
};

Wrapped wrap(const QString& text, const QFont& font, int width, int lineLimit) {
    Wrapped result;
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs[p];
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(std::max(1, width));
            if (lineLimit > 0 && result.lines.size() == lineLimit) {
                result.cut = true;
                break;
            }
            result.lines.push_back(paragraph.mid(line.textStart(), line.textLength()));
            result.height += int(std::ceil(line.height()));
        }
        layout.endLayout();
        if (result.cut) break;
        if (lineLimit > 0 && result.lines.size() == lineLimit && p + 1 < paragraphs.size()) {
            result.cut = true;
            break;
        }
    }
    return result;
}

} // namespace

int ClampedTextLabel::textHeightForWidth(int width, int lineLimit) const {
    const int textWidth = width - contentsMargins().left() - contentsMargins().right();
    const auto wrapped = wrap(fullText_, font(), textWidth, lineLimit);
    return wrapped.height + contentsMargins().top() + contentsMargins().bottom();
}

int ClampedTextLabel::heightForWidth(int width) const {
    return textHeightForWidth(width, lineLimit_);
}

void ClampedTextLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    relayout(width());
}

void ClampedTextLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        laidOutWidth_ = -1;
        relayout(width());
    }
}

void ClampedTextLabel::relayout(int width) {
    if (width == laidOutWidth_) return;
    laidOutWidth_ = width;
    if (lineLimit_ <= 0) {
        setText(fullText_);
        return;
    }
    const int textWidth = width - contentsMargins().left() - contentsMargins().right();
    auto wrapped = wrap(fullText_, font(), textWidth, lineLimit_);
    // Wrapped lines keep their own trailing spaces; joining them with line breaks keeps the
    // label from wrapping them a second time differently.
    for (auto& line : wrapped.lines)
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
    if (wrapped.cut && !wrapped.lines.isEmpty()) {
        // The marker says "more follows" even where the cut line was short.
        QString& last = wrapped.lines.back();
        last = fontMetrics().elidedText(last + QStringLiteral("…"), Qt::ElideRight, std::max(1, textWidth));
    }
    setText(wrapped.lines.join(QLatin1Char('\n')));
}

} // namespace morvane::WorkCardText
