/*
 * Draws markdown that was turned into a model of blocks and pieces, and handles selection,
 * copying, links, tooltips and the sideways scrolling of code on it. New text or a new size, font
 * or palette rebuilds the model and empties the layout, which is made again once a width is asked
 * for. Mouse positions go from block to piece to line to a character offset in the block's copy
 * text, and selecting, painting and copying work in those offsets. Model and layout are parallel:
 * index i means the same block, and the same piece within it, in both, so they must be replaced
 * together.
 */
#include "Markdown/MarkdownText.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <optional>

#include "Markdown/MarkdownModel.h"
#include "Widgets/UrlOpener.h"

namespace morvane {
namespace {

using Kind = markdown::Block::Kind;

// A place in the text: a block and a character of its copy text.
struct TextPoint {
    // A negative block means no place at all: an empty text gives it, and it marks a selection
    // that was never made.
    int block = -1;
    int offset = 0;
    // Compares in declaration order, block before offset, so {0, 9} comes before {1, 2} as in
    // reading. selection() depends on this order of the members.
    auto operator<=>(const TextPoint&) const = default;
};

} // namespace

struct MarkdownText::Impl {
    double bodySize = 15;
    MarkdownStyle style;
    MarkdownModel model;
    MarkdownLayout layout;
    CopyAffordance* affordance = nullptr;
    // The code block the copy affordance was last given, or -1; it spares setting the same area
    // again on each mouse move.
    int hoveredCode = -1;
    // The anchor stays where the button went down and the cursor follows the pointer, so the
    // cursor may come first. Equal points select nothing.
    TextPoint anchor, cursor;
    bool pressed = false;
    // Set once the cursor has moved to another character during a press; the release then ends a
    // selection and opens no link.
    bool dragged = false;

    // Lays the model out again only when the width differs from the layout's. An emptied layout
    // has width -1, so assigning {} to it forces the next call to do the work.
    void ensureLayout(qreal width) {
        if (layout.width != width) {
            const std::vector<qreal> scrolls = [&] {
                std::vector<qreal> kept;
                for (const auto& block : layout.blocks)
                    kept.push_back(block.scrollX);
                return kept;
            }();
            // The old blocks die here, which is why their scroll positions were collected first.
            // After the layout was emptied there are none to carry over and code starts at its
            // left edge.
            layout = layOutMarkdown(model, style, width);
            // A wider block leaves less to scroll. With code 500 wide in a block 300 wide, 284 are
            // visible and the limit is 216, so a kept position of 250 becomes 216.
            for (std::size_t i = 0; i < layout.blocks.size() && i < scrolls.size(); ++i)
                layout.blocks[i].scrollX = std::clamp(
                    scrolls[i], 0.0, std::max(0.0, layout.blocks[i].contentWidth - visibleCodeWidth(i)));
        }
    }

    qreal visibleCodeWidth(std::size_t block) const {
        return layout.blocks[block].rect.width() - 2 * markdownCodePadding;
    }

    // Binary search for the first block whose bottom is not above `y`, which needs the blocks in
    // order from top to bottom. With `nearest`, a gap gives the block below it and a point under
    // the text gives the last block, so -1 means there are no blocks; without it, both give -1.
    int blockAt(qreal y, bool nearest) const {
        const auto& blocks = layout.blocks;
        const auto found =
            std::lower_bound(blocks.begin(), blocks.end(), y,
                             [](const MarkdownLaidBlock& b, qreal at) { return b.rect.bottom() < at; });
        if (found == blocks.end())
            return nearest && !blocks.empty() ? static_cast<int>(blocks.size()) - 1 : -1;
        if (!nearest && y < found->rect.top()) return -1;
        return static_cast<int>(found - blocks.begin());
    }

    // The piece of `block` at `point` (the nearest one in a table) and the point in its layout.
    std::pair<int, QPointF> pieceAt(int block, QPointF point) const {
        const auto& laid = layout.blocks[static_cast<std::size_t>(block)];
        int best = 0;
        qreal bestDistance = std::numeric_limits<qreal>::max();
        for (std::size_t i = 0; i < laid.layouts.size(); ++i) {
            QRectF area = laid.layouts[i]->boundingRect();
            area.moveTopLeft(laid.positions[i]);
            // An empty cell has no width; one pixel keeps it a real area that can be compared with
            // the others.
            area.setWidth(std::max<qreal>(area.width(), 1));
            const qreal dx = std::max({area.left() - point.x(), 0.0, point.x() - area.right()});
            const qreal dy = std::max({area.top() - point.y(), 0.0, point.y() - area.bottom()});
            // Being 100 pixels off sideways weighs as much as 10 pixels off vertically (100 * 100
            // * 0.01 = 10 * 10), so a click beside a short cell stays in its row.
            const qreal distance = dx * dx * 0.01 + dy * dy; // rows before columns
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<int>(i);
            }
        }
        QPointF local = point - laid.positions[static_cast<std::size_t>(best)];
        // Painting shifts code left by scrollX, so the same amount is added to get back to the
        // layout's own coordinates.
        if (model[static_cast<std::size_t>(block)].kind == Kind::code) local.rx() += laid.scrollX;
        return {best, local};
    }

    // Gives the first line whose bottom lies below `y`, or the last line when `y` is under all of
    // them. The result is invalid only when the layout has no lines, so callers test isValid().
    static QTextLine lineAt(const QTextLayout& layout, qreal y) {
        QTextLine chosen;
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            chosen = line;
            if (y < line.y() + line.height()) break;
        }
        return chosen;
    }

    // The caret place nearest to `point`, however far outside the text it lies, so that a drag
    // beyond the edges still selects. Only an empty text gives the default point.
    TextPoint pointAt(QPointF point) const {
        const int block = blockAt(point.y(), true);
        if (block < 0) return {};
        const auto [piece, local] = pieceAt(block, point);
        const auto& laid = layout.blocks[static_cast<std::size_t>(block)];
        const QTextLine line = lineAt(*laid.layouts[static_cast<std::size_t>(piece)], local.y());
        int offset = 0;
        if (line.isValid()) {
            // Above the first line the horizontal position is ignored and the piece's start is
            // taken.
            if (local.y() < line.y() && line.lineNumber() == 0)
                offset = 0;
            else
                offset = line.xToCursor(local.x(), QTextLine::CursorBetweenCharacters);
        }
        // The line counts from the start of its piece; adding the piece's own offset turns that
        // into a place in the block's copy text.
        return {block, model[static_cast<std::size_t>(block)].pieces[static_cast<std::size_t>(piece)].offset +
                           offset};
    }

    // Unlike pointAt(), this takes no nearest match: the point has to be on the text itself, or
    // empty space beside a link would act as the link. The pointer is valid until the model is
    // rebuilt.
    const MarkdownLink* linkAt(QPointF point) const {
        const int block = blockAt(point.y(), false);
        if (block < 0 || model[static_cast<std::size_t>(block)].kind == Kind::code) return nullptr;
        const auto [piece, local] = pieceAt(block, point);
        const auto& laid = layout.blocks[static_cast<std::size_t>(block)];
        const auto& textLayout = *laid.layouts[static_cast<std::size_t>(piece)];
        QRectF bounds = textLayout.boundingRect();
        if (!bounds.contains(local)) return nullptr;
        const QTextLine line = lineAt(textLayout, local.y());
        // A line may be laid out wider than its words; past their natural width there is nothing
        // to hit.
        if (!line.isValid() || local.x() > line.x() + line.naturalTextWidth()) return nullptr;
        // Asks for the character under the point, not the nearest gap between two, so the right
        // half of a link's last character still belongs to it. A link at 5 with length 3 covers 5,
        // 6 and 7.
        const int at = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
        for (const auto& link :
             model[static_cast<std::size_t>(block)].pieces[static_cast<std::size_t>(piece)].links)
            if (at >= link.start && at < link.start + link.length) return &link;
        return nullptr;
    }

    std::pair<TextPoint, TextPoint> selection() const {
        return anchor < cursor ? std::pair{anchor, cursor} : std::pair{cursor, anchor};
    }

    // Cuts the first and last block at the selection's ends and takes those between whole, joined
    // by line feeds. With blocks "abc" and "defg", {0, 1} to {1, 2} gives "bc", a line feed and
    // "de"; the end offset is exclusive.
    QString selectedText() const {
        const auto [from, to] = selection();
        if (from.block < 0 || from == to) return {};
        QStringList parts;
        for (int b = from.block; b <= to.block && b < static_cast<int>(model.size()); ++b) {
            const QString& text = model[static_cast<std::size_t>(b)].copyText;
            const int start = b == from.block ? from.offset : 0;
            const int end = b == to.block ? to.offset : static_cast<int>(text.size());
            parts << text.mid(start, std::max(0, end - start));
        }
        return parts.join(QLatin1Char('\n'));
    }
};

MarkdownText::MarkdownText(QWidget* parent, double bodySize)
    : QWidget(parent), impl_(std::make_unique<Impl>()) {
    impl_->bodySize = bodySize;
    impl_->style = MarkdownStyle::of(*this, bodySize);
    impl_->affordance = new CopyAffordance(CopyAffordance::Manual{}, this, tr("Copy code"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag in the policy, layouts would not ask heightForWidth() and wrapped text
    // would not get its height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Hovering over links and code needs move events while no button is down.
    setMouseTracking(true);
    // Copy and select-all arrive as key presses, so a click has to bring the focus here.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
MarkdownText::~MarkdownText() = default;

// Old selection offsets and the hovered block's index mean nothing in the new model, so both are
// reset along with the layout. Sideways scroll positions go with the layout.
void MarkdownText::setMarkdown(std::string markdown) {
    markdown_ = std::move(markdown);
    impl_->model = buildMarkdownModel(markdown_, impl_->style);
    impl_->layout = {};
    impl_->anchor = impl_->cursor = {};
    impl_->hoveredCode = -1;
    impl_->affordance->setHovering(false);
    updateGeometry();
    update();
}

void MarkdownText::setBodySize(double bodySize) {
    impl_->bodySize = bodySize;
    impl_->style = MarkdownStyle::of(*this, bodySize);
    // Fonts are part of the model's pieces, so a new size takes the full path. The by-value
    // parameter holds the text while `markdown_` is assigned again.
    setMarkdown(std::move(markdown_));
}

QString MarkdownText::selectedText() const {
    return impl_->selectedText();
}

// The cursor goes one past the last character of the last block. An empty model has no last block
// and returns before back() is used.
void MarkdownText::selectAll() {
    if (impl_->model.empty()) return;
    impl_->anchor = {0, 0};
    impl_->cursor = {static_cast<int>(impl_->model.size()) - 1,
                     static_cast<int>(impl_->model.back().copyText.size())};
    update();
}

void MarkdownText::copySelection() const {
    const QString text = selectedText();
    // Without a selection the clipboard keeps what it had.
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

int MarkdownText::blockCount() const {
    return static_cast<int>(impl_->model.size());
}

QString MarkdownText::blockText(int block) const {
    return block >= 0 && block < blockCount() ? impl_->model[static_cast<std::size_t>(block)].copyText
                                              : QString();
}

// May lay out first, hence the const_cast: the layout is a cache that const queries fill.
// Out-of-range indexes give a null rectangle.
QRect MarkdownText::blockRect(int block) const {
    const_cast<Impl&>(*impl_).ensureLayout(width());
    if (block < 0 || block >= static_cast<int>(impl_->layout.blocks.size())) return {};
    return impl_->layout.blocks[static_cast<std::size_t>(block)].rect.toAlignedRect();
}

QString MarkdownText::linkAt(const QPoint& point) const {
    const_cast<Impl&>(*impl_).ensureLayout(width());
    const auto* link = impl_->linkAt(point);
    return link ? link->url.toString() : QString();
}

CopyAffordance* MarkdownText::copyAffordance() const {
    return impl_->affordance;
}

int MarkdownText::heightForWidth(int width) const {
    auto& impl = const_cast<Impl&>(*impl_);
    // The layout is kept for one width only, so asking about another one replaces it, and painting
    // at the real width lays out again.
    impl.ensureLayout(width);
    return static_cast<int>(impl.layout.height);
}

int MarkdownText::measuredHeight(std::string_view markdown, double bodySize, int width) {
    // The style's fonts follow the application's font alone, and making a style (its palette
    // included) costs more than laying out a short answer: one is kept per font and size. The
    // palette gives colours only, so the light one measures for either.
    struct KeptStyle {
        QFont applicationFont;
        MarkdownStyle style;
    };
    // Holds just the last font and size used, one per thread, so no lock is needed.
    thread_local std::optional<KeptStyle> kept;
    const QFont applicationFont = QApplication::font();
    if (!kept || kept->style.bodySize != bodySize || kept->applicationFont != applicationFont)
        kept = KeptStyle{applicationFont, MarkdownStyle::make(false, bodySize)};
    const MarkdownStyle& style = kept->style;
    return static_cast<int>(layOutMarkdown(buildMarkdownModel(markdown, style), style, width).height);
}

QSize MarkdownText::sizeHint() const {
    return {480, heightForWidth(480)};
}
QSize MarkdownText::minimumSizeHint() const {
    return {60, 0};
}

void MarkdownText::resizeEvent(QResizeEvent* event) {
    impl_->ensureLayout(width());
    QWidget::resizeEvent(event);
}

// Colours and fonts are baked into the model's formats, so a change of either rebuilds it. The
// markdown is the same, so the selection's blocks and offsets are kept.
void MarkdownText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        impl_->style = MarkdownStyle::of(*this, impl_->bodySize);
        const auto anchor = impl_->anchor, cursor = impl_->cursor;
        impl_->model = buildMarkdownModel(markdown_, impl_->style);
        impl_->layout = {};
        impl_->anchor = anchor;
        impl_->cursor = cursor;
        update();
    }
    QWidget::changeEvent(event);
}

void MarkdownText::paintEvent(QPaintEvent* event) {
    auto& impl = *impl_;
    impl.ensureLayout(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF clip = event->rect();
    const auto [from, to] = impl.selection();
    const QColor highlight = palette().color(QPalette::Highlight);
    const auto& style = impl.style;
    // An empty text gives -1 here, which must not become a huge unsigned index.
    const int first = std::max(0, impl.blockAt(clip.top(), true));
    for (std::size_t b = static_cast<std::size_t>(first); b < impl.layout.blocks.size(); ++b) {
        const auto& laid = impl.layout.blocks[b];
        if (laid.rect.top() > clip.bottom()) break;
        const auto& block = impl.model[b];
        painter.save();
        if (block.kind == Kind::code) {
            QColor fill = style.fill;
            // The factors multiply to 1.0, so code gets the fill's own alpha; for tables 0.25 *
            // 2.5 gives 0.625 of it.
            fill.setAlphaF(fill.alphaF() * 0.4f * 2.5f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(laid.rect, 6, 6);
            // Keeps scrolled code out of the side padding. The restore() at the end of the block
            // lifts the clip again.
            painter.setClipRect(laid.rect.adjusted(markdownCodePadding, 0, -markdownCodePadding, 0));
        } else if (block.kind == Kind::table) {
            QColor fill = style.fill;
            fill.setAlphaF(fill.alphaF() * 0.25f * 2.5f);
            QColor border = style.fill;
            border.setAlphaF(std::min(1.0f, border.alphaF() * 1.6f));
            painter.setPen(QPen(border, 1));
            painter.setBrush(fill);
            // Half a pixel inwards puts the one-pixel border on pixel centres, which keeps it
            // sharp under antialiasing.
            painter.drawRoundedRect(laid.rect.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            if (laid.dividerY >= 0) {
                painter.setPen(QPen(border, 1));
                const qreal y = laid.dividerY + 0.5;
                painter.drawLine(QPointF(markdownTablePadding, y),
                                 QPointF(laid.rect.right() - markdownTablePadding, y));
            }
        }
        painter.setPen(style.text);
        for (std::size_t p = 0; p < laid.layouts.size(); ++p) {
            const auto& piece = block.pieces[p];
            QList<QTextLayout::FormatRange> selections;
            if (from.block >= 0 && from != to && static_cast<int>(b) >= from.block &&
                static_cast<int>(b) <= to.block) {
                const int start = static_cast<int>(b) == from.block ? from.offset : 0;
                const int end =
                    static_cast<int>(b) == to.block ? to.offset : static_cast<int>(block.copyText.size());
                // Cuts the block's selection down to this piece, counted from the piece's start.
                // For a piece at offset 10 with 5 characters and a selection from 12 to 40, s is 2
                // and e is 5; a piece outside the selection ends with e <= s and gets no
                // highlight.
                const int s = std::max(start, piece.offset) - piece.offset;
                const int e =
                    std::min(end, piece.offset + static_cast<int>(piece.text.size())) - piece.offset;
                if (e > s) {
                    QTextLayout::FormatRange range;
                    range.start = s;
                    range.length = e - s;
                    range.format.setBackground(highlight);
                    selections.append(range);
                }
            }
            QPointF position = laid.positions[p];
            if (block.kind == Kind::code) position.rx() -= laid.scrollX;
            laid.layouts[p]->draw(&painter, position, selections, clip);
        }
        painter.restore();
    }
}

void MarkdownText::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    impl_->ensureLayout(width());
    impl_->pressed = true;
    impl_->dragged = false;
    // Both ends on one point clear the previous selection.
    impl_->anchor = impl_->cursor = impl_->pointAt(event->position());
    update();
}

void MarkdownText::mouseMoveEvent(QMouseEvent* event) {
    auto& impl = *impl_;
    impl.ensureLayout(width());
    if (impl.pressed) {
        const auto point = impl.pointAt(event->position());
        // Small movements within one character don't count as a drag, so a slightly shaky click
        // still opens its link.
        if (point != impl.cursor) {
            impl.cursor = point;
            impl.dragged = true;
            update();
        }
    }
    const int block = impl.blockAt(event->position().y(), false);
    const bool code = block >= 0 && impl.model[static_cast<std::size_t>(block)].kind == Kind::code;
    if (code) {
        if (block != impl.hoveredCode)
            impl.affordance->setArea(impl.layout.blocks[static_cast<std::size_t>(block)].rect.toAlignedRect(),
                                     impl.model[static_cast<std::size_t>(block)].copyText);
        impl.hoveredCode = block;
    } else {
        impl.hoveredCode = -1;
    }
    impl.affordance->setHovering(code);
    setCursor(impl.linkAt(event->position()) ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void MarkdownText::mouseReleaseEvent(QMouseEvent* event) {
    auto& impl = *impl_;
    if (event->button() != Qt::LeftButton || !impl.pressed) return QWidget::mouseReleaseEvent(event);
    impl.pressed = false;
    // Once dragged, the press stays a selection even if the pointer came back to where it started.
    if (impl.dragged) return;
    if (const auto* link = impl.linkAt(event->position()); link && isOpenableLink(link->url))
        UrlOpener::shared().open(link->url);
}

void MarkdownText::leaveEvent(QEvent* event) {
    // The pointer may have gone onto the copy button, which is part of the block.
    const QPoint inside = mapFromGlobal(QCursor::pos());
    if (!impl_->affordance->button()->geometry().contains(inside)) {
        impl_->affordance->setHovering(false);
        impl_->hoveredCode = -1;
    }
    QWidget::leaveEvent(event);
}

void MarkdownText::wheelEvent(QWheelEvent* event) {
    auto& impl = *impl_;
    const int block = impl.blockAt(event->position().y(), false);
    QPoint delta = event->angleDelta();
    // Shift turns an ordinary vertical wheel into sideways scrolling.
    if (event->modifiers() & Qt::ShiftModifier) delta = QPoint(delta.y(), 0);
    // Ignored events go on to the parent, so vertical scrolling over code still moves the
    // surrounding view.
    if (block < 0 || impl.model[static_cast<std::size_t>(block)].kind != Kind::code || delta.x() == 0)
        return event->ignore();
    auto& laid = impl.layout.blocks[static_cast<std::size_t>(block)];
    const qreal limit =
        std::max(0.0, laid.contentWidth - impl.visibleCodeWidth(static_cast<std::size_t>(block)));
    // A wheel notch of 120 units moves the code by 60 pixels. The limit is 0 when the code fits,
    // which holds it in place.
    laid.scrollX = std::clamp(laid.scrollX - delta.x() / 2.0, 0.0, limit);
    update(laid.rect.toAlignedRect());
    event->accept();
}

void MarkdownText::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) return copySelection();
    if (event->matches(QKeySequence::SelectAll)) return selectAll();
    QWidget::keyPressEvent(event);
}

bool MarkdownText::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        impl_->ensureLayout(width());
        if (const auto* link = impl_->linkAt(help->pos()))
            QToolTip::showText(help->globalPos(), link->url.toString(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

} // namespace morvane
