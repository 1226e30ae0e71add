#include "WorkCards/WorkCardText.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextStyles.h"

namespace morvane::WorkCardText {

namespace {
// A line-break opportunity that draws nothing.
constexpr QChar zeroWidthBreak(0x200B);
} // namespace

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
    // Where, in the whole text, a line ends inside a word too wide for its line.
    std::vector<qsizetype> breaksInWords;
};

Wrapped wrap(const QString& text, const QFont& font, int width, int lineLimit) {
    Wrapped result;
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    qsizetype paragraphStart = 0;
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs[p];
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        QTextBoundaryFinder opportunities(QTextBoundaryFinder::Line, paragraph);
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
            const qsizetype end = line.textStart() + line.textLength();
            if (end > 0 && end < paragraph.size()) {
                opportunities.setPosition(end);
                if (!opportunities.isAtBoundary()) result.breaksInWords.push_back(paragraphStart + end);
            }
        }
        layout.endLayout();
        paragraphStart += paragraph.size() + 1;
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

void ClampedTextLabel::keyPressEvent(QKeyEvent* event) {
    // A copy of a selection across the breaks put into long words takes the text as written.
    if (event->matches(QKeySequence::Copy) && !insertedBreaks_.empty() && hasSelectedText()) {
        const qsizetype start = selectionStart();
        const qsizetype end = start + selectedText().size();
        const auto original = [&](qsizetype shownAt) {
            const auto before = std::lower_bound(insertedBreaks_.begin(), insertedBreaks_.end(), shownAt);
            return shownAt - qsizetype(before - insertedBreaks_.begin());
        };
        const qsizetype from = original(start);
        QGuiApplication::clipboard()->setText(fullText_.mid(from, original(end) - from));
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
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
    insertedBreaks_.clear();
    const int textWidth = width - contentsMargins().left() - contentsMargins().right();
    if (lineLimit_ <= 0 && textWidth <= 0) {
        // Not laid out yet: nothing to break.
        setText(fullText_);
        return;
    }
    if (lineLimit_ <= 0) {
        // The label's own wrapping never breaks a word, so a word wider than the label would
        // run out of it while the height counts all its lines: it is given a break of no width
        // wherever the measured lines break it.
        const Wrapped wrapped = wrap(fullText_, font(), textWidth, 0);
        QString shown = fullText_;
        for (auto at = wrapped.breaksInWords.rbegin(); at != wrapped.breaksInWords.rend(); ++at)
            shown.insert(*at, zeroWidthBreak);
        for (std::size_t i = 0; i < wrapped.breaksInWords.size(); ++i)
            insertedBreaks_.push_back(wrapped.breaksInWords[i] + qsizetype(i));
        setText(shown);
        return;
    }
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
