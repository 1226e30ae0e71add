/*
 * Turns parsed markdown into styled text pieces and places them on a page, in two stages.
 * buildMarkdownModel makes one model block for each parsed block, with fonts, colours, links and
 * the text to copy fixed by the style. layOutMarkdown then stacks those blocks at a width without
 * changing them, so a new width needs just the second stage and a new style needs both. In the
 * result, blocks stand in model order and layouts and positions in piece order, so the same index
 * finds a text and its place.
 */
#include "Markdown/MarkdownModel.h"

#include <QTextOption>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/TextStyles.h"

namespace morvane {
namespace {

using markdown::Block;
using markdown::InlineText;
using markdown::LineShape;

QFont sized(double size, QFont::Weight weight) {
    return TextStyles::font(size, weight);
}

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// Appends a stretch of UTF-8 as text with line feeds made line separators.
int appendText(QString& to, std::string_view utf8) {
    const auto start = to.size();
    to += QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    for (auto i = start; i < to.size(); ++i)
        if (to[i] == QLatin1Char('\n')) to[i] = QChar::LineSeparator;
    // Counted in UTF-16 units, as format ranges need: "é" comes in as two bytes and counts as 1.
    return static_cast<int>(to.size() - start);
}

// Adds text to a piece and records formats and links at the positions where it lands. It holds
// references, so the piece and the style must outlive it, and the piece may be moved away only
// after the last write.
class PieceWriter {
public:
    PieceWriter(MarkdownPiece& piece, const MarkdownStyle& style) : piece_(piece), style_(style) {}

    void plain(std::string_view utf8, const QTextCharFormat& format) {
        const int start = static_cast<int>(piece_.text.size());
        const int length = appendText(piece_.text, utf8);
        if (length > 0 && !format.properties().isEmpty()) piece_.formats.append({start, length, format});
    }

    // Writes the runs, and the text around them in `base`. Runs must come in rising order without
    // overlap, because `at` marks how far the text is written. In "a big b" with a run from 2 to
    // 5, "a " and " b" take `base` and "big" takes the run's format.
    void inlineText(const InlineText& value, const QTextCharFormat& base) {
        std::size_t at = 0;
        const std::string_view text(value.text);
        for (const auto& run : value.runs) {
            if (run.begin > at) plain(text.substr(at, run.begin - at), base);
            // Starts from `base`, so a bold or code word in a heading keeps the heading's size.
            // Styles are flags and can add up on one run.
            QTextCharFormat format = base;
            if (run.styles & markdown::bold) format.setFontWeight(QFont::Bold);
            if (run.styles & markdown::italic) format.setFontItalic(true);
            if (run.styles & markdown::strikethrough) format.setFontStrikeOut(true);
            if (run.styles & markdown::code) {
                format.setFontFamilies(style_.monospace.families());
                format.setBackground(style_.fill);
            }
            // Run bounds are bytes while the piece counts UTF-16 units, so a link's place is read
            // from the piece before and after the write.
            const int start = static_cast<int>(piece_.text.size());
            if (!run.link.empty()) {
                format.setForeground(style_.link);
                format.setFontUnderline(true);
                format.setToolTip(QString::fromStdString(run.link));
            }
            plain(text.substr(run.begin, run.end - run.begin), format);
            if (!run.link.empty()) {
                const int length = static_cast<int>(piece_.text.size()) - start;
                piece_.links.push_back({start, length, QUrl(QString::fromStdString(run.link))});
            }
            at = run.end;
        }
        if (at < text.size()) plain(text.substr(at), base);
    }

private:
    MarkdownPiece& piece_;
    const MarkdownStyle& style_;
};

// Puts the lines of a text block into a single piece, so that they form one layout. An empty block
// still gives a piece, which layOutMarkdown relies on when it takes the front one.
MarkdownBlockModel textBlock(const Block& block, const MarkdownStyle& style,
                             markdown::MarkdownCaches& caches) {
    MarkdownBlockModel model{Block::Kind::text, {}, {}, 0, 0};
    MarkdownPiece piece;
    piece.font = style.font;
    PieceWriter writer(piece, style);
    std::string_view rest(block.text);
    bool first = true;
    for (;;) {
        const auto newline = rest.find('\n');
        const auto line = rest.substr(0, newline);
        if (!first) writer.plain("\n", {});
        first = false;
        const auto shape = markdown::lineShape(line);
        QTextCharFormat base;
        const auto heading = [&](double scale, QFont::Weight weight) {
            const QFont font = sized(style.bodySize * scale, weight);
            // Copies just the properties the font sets and leaves the rest to the piece's font. At
            // a body size of 14, the largest heading comes to 21.
            base.setFont(font, QTextCharFormat::FontPropertiesSpecifiedOnly);
        };
        switch (shape.kind) {
        case LineShape::Kind::empty:
            break;
        case LineShape::Kind::heading1:
            heading(1.5, QFont::Bold);
            break;
        case LineShape::Kind::heading2:
            heading(1.28, QFont::Bold);
            break;
        case LineShape::Kind::heading3:
            heading(1.13, QFont::DemiBold);
            break;
        case LineShape::Kind::item: {
            QTextCharFormat marker;
            marker.setForeground(style.secondary);
            // Written apart from the fragment, to keep its fainter colour off the text that
            // follows. As part of the piece, the marker is copied too.
            writer.plain(markdown::itemMarker, marker);
            break;
        }
        case LineShape::Kind::plain:
            break;
        }
        if (shape.kind != LineShape::Kind::empty)
            writer.inlineText(*caches.attributedInline(shape.fragment), base);
        if (newline == std::string_view::npos) break;
        // After a closing line feed the rest is empty and gets one more round, so "a\n" becomes
        // two lines.
        rest.remove_prefix(newline + 1);
    }
    // Has to come before the piece is moved into the model. One character replaces one, so
    // positions in the piece hold in the copied text.
    model.copyText = piece.text;
    model.copyText.replace(QChar::LineSeparator, QLatin1Char('\n'));
    model.pieces.push_back(std::move(piece));
    return model;
}

// Takes the text as it stands, with no inline parsing and no formats. Line feeds stay in the
// copied text and become separators in the piece, so the two match in length.
MarkdownBlockModel codeBlock(const Block& block, const MarkdownStyle& style) {
    MarkdownBlockModel model{
        Block::Kind::code, QString::fromUtf8(block.text.data(), block.text.size()), {}, 0, 0};
    MarkdownPiece piece;
    piece.font = style.monospace;
    piece.text = model.copyText;
    piece.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    model.pieces.push_back(std::move(piece));
    return model;
}

MarkdownBlockModel tableBlock(const Block& block, const MarkdownStyle& style,
                              markdown::MarkdownCaches& caches) {
    MarkdownBlockModel model{Block::Kind::table, {}, {}, 0, static_cast<int>(block.rows.size())};
    // Rows may differ in length; the longest sets the number of columns.
    for (const auto& row : block.rows)
        model.columns = std::max(model.columns, static_cast<int>(row.size()));
    QTextCharFormat header;
    header.setFontWeight(QFont::DemiBold);
    for (std::size_t r = 0; r < block.rows.size(); ++r) {
        if (r > 0) model.copyText += QLatin1Char('\n');
        const auto& row = block.rows[r];
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c > 0) model.copyText += QLatin1Char('\t');
            MarkdownPiece piece;
            piece.font = style.font;
            piece.row = static_cast<int>(r);
            piece.column = static_cast<int>(c);
            // Where the cell starts in the copied text, read after the tab or line feed is added.
            // A row of "ab" and "c" over a row of "d" copies as "ab\tc\nd", with offsets 0, 3 and
            // 5.
            piece.offset = static_cast<int>(model.copyText.size());
            PieceWriter(piece, style)
                .inlineText(*caches.attributedInline(row[c]), r == 0 ? header : QTextCharFormat());
            QString copy = piece.text;
            // A break inside a cell must not look like a new row. The length stays the same, so
            // the offset plus a position in the cell still finds its character.
            copy.replace(QChar::LineSeparator, QLatin1Char(' '));
            model.copyText += copy;
            model.pieces.push_back(std::move(piece));
        }
    }
    return model;
}

// Lays `layout` out at `width` (no wrapping when negative) with extra space between lines;
// answers its height and widest line.
std::pair<qreal, qreal> layOutSpaced(QTextLayout& layout, qreal width, qreal lineSpacing) {
    // Starting over drops the lines of an earlier pass, which lets a table cell be laid out twice.
    layout.beginLayout();
    qreal y = 0;
    qreal widest = 0;
    bool first = true;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Unwrapped text still needs a width for the line to be laid out now.
        line.setLineWidth(width >= 0 ? width : 1e7);
        // Three lines of 16 with a spacing of 4 come to 56, as none is added after the last.
        if (!first) y += lineSpacing;
        first = false;
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {y, widest};
}

std::unique_ptr<QTextLayout> makeLayout(const MarkdownPiece& piece, bool wrap) {
    auto layout = std::make_unique<QTextLayout>(piece.text, piece.font);
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->setFormats(piece.formats);
    // Keeps the layout data after endLayout, which costs memory and makes drawing faster.
    layout->setCacheEnabled(true);
    return layout;
}

} // namespace

MarkdownStyle MarkdownStyle::make(bool dark, double bodySize) {
    MarkdownStyle style;
    style.bodySize = bodySize;
    style.dark = dark;
    style.font = sized(bodySize, QFont::Normal);
    style.monospace = TextStyles::monospaced(bodySize);
    style.text = qColor(AppTheme::primaryText().resolved(dark));
    style.secondary = withAlpha(style.text, 0.55);
    style.link = themePalette(dark).color(QPalette::Link);
    style.fill = withAlpha(style.text, dark ? 0.16 : 0.1);
    return style;
}

MarkdownStyle MarkdownStyle::of(const QWidget& widget, double bodySize) {
    // Judged by the widget's own background, so a widget whose palette differs from the app's
    // appearance still gets fitting colours.
    const bool dark = widget.palette().color(QPalette::Window).lightness() < 128;
    MarkdownStyle style = make(dark, bodySize);
    style.link = widget.palette().color(QPalette::Link);
    return style;
}

MarkdownPiece inlineMarkdownPiece(const markdown::InlineText& inlineText, const MarkdownStyle& style,
                                  const QTextCharFormat& base) {
    MarkdownPiece piece;
    piece.font = style.font;
    PieceWriter(piece, style).inlineText(inlineText, base);
    return piece;
}

MarkdownModel buildMarkdownModel(std::string_view source, const MarkdownStyle& style,
                                 markdown::MarkdownCaches& caches) {
    const auto blocks = caches.parse(source);
    MarkdownModel model;
    model.reserve(blocks->size());
    for (const auto& block : *blocks) {
        switch (block.kind) {
        case Block::Kind::text:
            model.push_back(textBlock(block, style, caches));
            break;
        case Block::Kind::code:
            model.push_back(codeBlock(block, style));
            break;
        case Block::Kind::table:
            model.push_back(tableBlock(block, style, caches));
            break;
        }
    }
    return model;
}

// Rectangles and positions are in coordinates of the whole document, not of their block. `style`
// serves just for the least height of empty code and of table rows, as the pieces carry their own
// fonts.
MarkdownLayout layOutMarkdown(const MarkdownModel& model, const MarkdownStyle& style, qreal width) {
    MarkdownLayout result;
    result.width = width;
    qreal y = 0;
    for (std::size_t b = 0; b < model.size(); ++b) {
        const auto& block = model[b];
        if (b > 0) y += markdownBlockSpacing;
        MarkdownLaidBlock laid;
        switch (block.kind) {
        case Block::Kind::text: {
            auto layout = makeLayout(block.pieces.front(), true);
            const auto [height, widest] = layOutSpaced(*layout, width, markdownLineSpacing);
            laid.rect = QRectF(0, y, width, height);
            laid.contentWidth = widest;
            laid.positions.push_back(QPointF(0, y));
            laid.layouts.push_back(std::move(layout));
            break;
        }
        case Block::Kind::code: {
            auto layout = makeLayout(block.pieces.front(), false);
            // Long code lines aren't wrapped, so the content can be wider than the block, whose
            // rectangle keeps the document's width. The content width leaves out the padding here,
            // whereas a table's includes it.
            auto [height, widest] = layOutSpaced(*layout, -1, 0);
            if (block.pieces.front().text.isEmpty()) height = QFontMetricsF(style.monospace).height();
            laid.rect = QRectF(0, y, width, height + 2 * markdownCodePadding);
            laid.contentWidth = widest;
            laid.positions.push_back(QPointF(markdownCodePadding, y + markdownCodePadding));
            laid.layouts.push_back(std::move(layout));
            break;
        }
        case Block::Kind::table: {
            // At least one, so that the last column read further down exists even in a table with
            // no cells.
            const int columns = std::max(1, block.columns);
            // Each cell is laid out unwrapped first, which gives its column's natural width; only
            // cells wider than their column once the width is shared are laid out again.
            std::vector<qreal> natural(static_cast<std::size_t>(columns), 0);
            std::vector<std::pair<qreal, qreal>> sizes; // height, widest line of each cell
            laid.layouts.reserve(block.pieces.size());
            for (const auto& piece : block.pieces) {
                // Made to wrap although the first pass is too wide to need it, since the second
                // pass may narrow this same layout.
                auto layout = makeLayout(piece, true);
                sizes.push_back(layOutSpaced(*layout, -1, 0));
                auto& column = natural[static_cast<std::size_t>(piece.column)];
                column = std::max(column, sizes.back().second);
                laid.layouts.push_back(std::move(layout));
            }
            const qreal available =
                std::max<qreal>(1, width - 2 * markdownTablePadding - markdownColumnSpacing * (columns - 1));
            // Rounded up with one to spare, so a cell at its natural width isn't taken for too
            // wide later: 50.2 becomes 52.
            qreal total = 0;
            for (auto& w : natural)
                total += (w = std::ceil(w) + 1);
            std::vector<qreal> widths = natural;
            // Columns that don't fit share the space in proportion: 300 and 100 with 200 available
            // become 150 and 50. The floor of 24 can push the sum past that space: 390 and 10
            // become 195 and 24.
            if (total > available)
                for (auto& w : widths)
                    w = std::max<qreal>(24, available * w / total);
            std::vector<qreal> xs(static_cast<std::size_t>(columns), markdownTablePadding);
            for (int c = 1; c < columns; ++c)
                xs[c] = xs[c - 1] + widths[c - 1] + markdownColumnSpacing;
            std::vector<qreal> rowHeights(static_cast<std::size_t>(block.rows),
                                          QFontMetricsF(style.font).height());
            for (std::size_t p = 0; p < block.pieces.size(); ++p) {
                const auto& piece = block.pieces[p];
                const qreal columnWidth = widths[static_cast<std::size_t>(piece.column)];
                // Wrapping changes the cell's height, so its size is replaced before the row takes
                // the tallest.
                if (sizes[p].second > columnWidth) sizes[p] = layOutSpaced(*laid.layouts[p], columnWidth, 0);
                auto& rowHeight = rowHeights[static_cast<std::size_t>(piece.row)];
                rowHeight = std::max(rowHeight, sizes[p].first);
            }
            std::vector<qreal> rowYs(static_cast<std::size_t>(block.rows), 0);
            qreal rowY = y + markdownTablePadding;
            for (int r = 0; r < block.rows; ++r) {
                if (r > 0) rowY += markdownRowSpacing;
                // The divider stands between the header and the second row, with a gap on both
                // sides and one unit for itself. If the gap were 4 and the header ended at 20, the
                // divider would be at 24 and the second row at 29.
                if (r == 1) {
                    laid.dividerY = rowY;
                    rowY += markdownRowSpacing + 1;
                }
                rowYs[static_cast<std::size_t>(r)] = rowY;
                rowY += rowHeights[static_cast<std::size_t>(r)];
            }
            // A header alone has its divider below it, followed by the table's padding.
            if (block.rows == 1) {
                laid.dividerY = rowY + markdownRowSpacing;
                rowY += markdownRowSpacing + 1;
            }
            for (const auto& piece : block.pieces)
                laid.positions.push_back(QPointF(xs[static_cast<std::size_t>(piece.column)],
                                                 rowYs[static_cast<std::size_t>(piece.row)]));
            const qreal right = xs.back() + widths.back() + markdownTablePadding;
            // Capped at the document's width, while the content width keeps the full extent, so
            // comparing the two shows whether the table sticks out.
            laid.rect = QRectF(0, y, std::min(width, right), rowY + markdownTablePadding - y);
            laid.contentWidth = right;
            break;
        }
        }
        y = laid.rect.bottom();
        result.blocks.push_back(std::move(laid));
    }
    // Rounded up so that a last fraction of a line still has room; a model with no blocks gives 0.
    result.height = std::ceil(y);
    return result;
}

} // namespace morvane
