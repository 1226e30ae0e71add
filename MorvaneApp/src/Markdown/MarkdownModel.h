#pragma once

// What `MarkdownText` draws, apart from the widget: per block its texts with their formats and
// link ranges (the model), and their QTextLayouts at one width (the layout). Raw HTML is never
// interpreted: everything is text with formats.

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QUrl>
#include <memory>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/Markdown.h"

class QWidget;

namespace morvane {

struct MarkdownStyle {
    double bodySize = 15;
    QFont font;
    QFont monospace;
    QColor text;
    QColor secondary;
    QColor link;
    QColor fill; // the quaternary fill the code and table backgrounds are made of
    bool dark = false;

    // The style of `widget`'s palette at `bodySize` points of the user's text size.
    static MarkdownStyle of(const QWidget& widget, double bodySize);
    static MarkdownStyle make(bool dark, double bodySize);
};

// A link the user may open, in characters of its piece.
struct MarkdownLink {
    int start = 0;
    int length = 0;
    QUrl url;
};

// One laid-out text of a block: a text block's lines, a code block's code, one table cell.
// Line feeds are line separators here, so that QTextLayout breaks at them.
struct MarkdownPiece {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    std::vector<MarkdownLink> links;
    QFont font;
    // Where the piece starts in its block's copy text.
    int offset = 0;
    int row = 0;
    int column = 0;
};

struct MarkdownBlockModel {
    markdown::Block::Kind kind = markdown::Block::Kind::text;
    // What copying the whole block gives: cells apart by tabs, rows and lines by line feeds.
    QString copyText;
    std::vector<MarkdownPiece> pieces;
    int columns = 0;
    int rows = 0;
};

using MarkdownModel = std::vector<MarkdownBlockModel>;

// One inline fragment's runs as a piece of text with its formats and links, in `base` where
// its runs leave the format alone; for the one-line summaries that carry inline markdown.
MarkdownPiece inlineMarkdownPiece(const markdown::InlineText& inlineText, const MarkdownStyle& style,
                                  const QTextCharFormat& base = {});

MarkdownModel buildMarkdownModel(std::string_view source, const MarkdownStyle& style,
                                 markdown::MarkdownCaches& caches = markdown::MarkdownCaches::shared());

// The model laid out at one width. Rectangles are in the widget's coordinates.
struct MarkdownLaidBlock {
    QRectF rect;
    std::vector<std::unique_ptr<QTextLayout>> layouts; // one per piece
    std::vector<QPointF> positions;                    // of each layout, in the widget
    // A code block's code may be wider than the block; it scrolls sideways.
    qreal contentWidth = 0;
    qreal scrollX = 0;
    qreal dividerY = -1; // a table's line under the header
};

struct MarkdownLayout {
    qreal width = -1;
    qreal height = 0;
    std::vector<MarkdownLaidBlock> blocks;
};

inline constexpr qreal markdownBlockSpacing = 8;
inline constexpr qreal markdownLineSpacing = 4;
inline constexpr qreal markdownCodePadding = 8;
inline constexpr qreal markdownTablePadding = 10;
inline constexpr qreal markdownColumnSpacing = 14;
inline constexpr qreal markdownRowSpacing = 6;

MarkdownLayout layOutMarkdown(const MarkdownModel& model, const MarkdownStyle& style, qreal width);

} // namespace morvane
