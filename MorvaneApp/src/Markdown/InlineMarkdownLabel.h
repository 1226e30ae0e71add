#pragma once

// A summary line with its inline markdown drawn (bold, italics, code, struck-through text and
// web or mail links), limited to a number of lines and cut at its end or in its middle with
// "…". What is measured is what is drawn: the cut text keeps its styles, and the height is that
// of the lines shown. A tap on a link opens it through the shared opener; any other tap goes to
// the row behind the line.

#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Markdown/MarkdownModel.h"

namespace morvane {

class InlineMarkdownLabel : public QWidget {
    Q_OBJECT
public:
    enum class Elision { tail, middle };

    explicit InlineMarkdownLabel(QWidget* parent = nullptr);
    ~InlineMarkdownLabel() override;

    // A fragment of inline markdown; block syntax in it stays as written.
    void setMarkdown(std::string_view source);
    // A text styled by its caller (a file line's paths); no links.
    void setStyledText(const QString& text, QList<QTextLayout::FormatRange> formats = {});
    void setTextFont(const QFont& font);
    void setColour(const QColor& colour);
    // 0: no limit.
    void setMaxLines(int lines, Elision elision = Elision::tail);
    int maxLines() const { return maxLines_; }

    // The whole text without its markup, and what is drawn at the current width.
    const QString& text() const { return piece_.text; }
    QString shownText() const;
    const QList<QTextLayout::FormatRange>& formats() const { return piece_.formats; }
    bool isTruncated() const;
    // The target of the link under `point`, empty where there is none.
    QString linkAt(const QPoint& point) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // What a label of `font` set to `source` holds, without the label: a list measures lines
    // with these before it has a widget for them.
    static MarkdownPiece markdownPiece(std::string_view source, const QFont& font, bool dark);
    // `piece` as a label of `maxLines` lines holds it.
    static void fitToLines(MarkdownPiece& piece, int maxLines);
    // The height and width hint of a label showing `piece` (already fitted to its lines).
    static int heightFor(const MarkdownPiece& piece, const QFont& font, int width, int maxLines,
                         Elision elision);
    static int widthHintFor(const MarkdownPiece& piece, const QFont& font);
    // The widest `widthHintFor` answers, however long the text.
    static constexpr int widestHint = 600;
    static int minimumWidth() { return 20; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Laid;
    const Laid& laidOut(int width) const;
    const MarkdownLink* linkUnder(QPointF point) const;
    void restyle();
    void changed();

    std::string source_;
    bool fromMarkdown_ = false;
    MarkdownPiece piece_;
    QFont font_;
    QColor colour_;
    int maxLines_ = 0;
    Elision elision_ = Elision::tail;
    QUrl pressedLink_;
    mutable std::unique_ptr<Laid> laid_;
};

} // namespace morvane
