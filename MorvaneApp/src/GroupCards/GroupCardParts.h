#pragma once

// The small pieces the group and subagent cards are drawn from: the tinted surface, a symbol
// in a fixed column, text laid out to a number of lines with its own elision, a spinner, a
// divider, the subagent state glyph and chip, and the placeholder line that stands for a child
// row where no one draws the real rows. Each piece reports its height for a width, so that a
// list can measure a card without showing it.

#include <QAbstractButton>
#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/SubagentRules.h"
#include "Theme/AppPalette.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/TextStyles.h"

namespace morvane {

class TimerHandle;

// A rounded rectangle of 8-point corners filled with the tint and outlined inside it.
class GroupCardSurface : public QWidget {
    Q_OBJECT
public:
    GroupCardSurface(double fillOpacity, double borderOpacity, QWidget* parent = nullptr);
    void setTint(const ThemeColour& tint);
    const ThemeColour& tint() const { return tint_; }
    // Only content that wraps makes the height depend on the width; measured either way.
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeColour tint_;
    double fillOpacity_;
    double borderOpacity_;
};

// A symbol, centred in a column of a fixed width.
class SymbolGlyph : public QWidget {
    Q_OBJECT
public:
    SymbolGlyph(std::string_view symbol, int columnWidth, int pointSize, QWidget* parent = nullptr);
    void setSymbol(std::string_view symbol);
    QString symbol() const { return symbol_; }
    // Symbols draw in one colour: the primary text colour unless set.
    void setColour(const QColor& colour);
    // Turns the glyph by a quarter turn (a chevron pointing down).
    void setTurned(bool turned);
    QSize sizeHint() const override;
    // The size hint of a glyph of these values.
    static QSize sizeFor(int columnWidth, int pointSize);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    int columnWidth_;
    int pointSize_;
    bool turned_ = false;
    QColor colour_;
};

// Plain text (never markup) laid out at the width, cut to `maxLines` (0: no limit) with an
// ellipsis where the text goes on. Format ranges style parts of the text.
class LineLimitedText : public QWidget {
    Q_OBJECT
public:
    enum class Elision { tail, middle };

    explicit LineLimitedText(QWidget* parent = nullptr);
    void setText(const QString& text, QList<QTextLayout::FormatRange> formats = {});
    QString text() const { return text_; }
    void setTextFont(const QFont& font);
    void setColour(const QColor& colour);
    void setMaxLines(int lines, Elision elision = Elision::tail);
    int maxLines() const { return maxLines_; }
    // Whether the text at the widget's width needs more lines than it may show.
    bool isTruncated() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // What the widget would answer for `text` in `font` cut to `maxLines`, so that a card can
    // be measured without making one: its height at `width` and the width it asks for.
    static int heightFor(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                         const QFont& font, int maxLines, int width);
    static int widthHintFor(const QString& text, const QFont& font);
    // The least width it asks for.
    static constexpr int leastWidth = 20;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Laid {
        std::unique_ptr<QTextLayout> layout;
        int shownLines = 0;
        bool truncated = false;
        qreal height = 0;
        QString lastLine; // the elided last line when truncated
    };
    Laid layOut(int width) const;
    // `elide`: whether to work out the elided last line, which only painting needs.
    static Laid layOut(const QString& text, const QList<QTextLayout::FormatRange>& formats, const QFont& font,
                       int maxLines, Elision elision, int width, bool elide);

    QString text_;
    QList<QTextLayout::FormatRange> formats_;
    QFont font_;
    QColor colour_;
    int maxLines_ = 0;
    Elision elision_ = Elision::tail;
};

// A one-pixel line of the tint at an opacity.
class TintedDivider : public QWidget {
    Q_OBJECT
public:
    static constexpr int thickness = 1;
    TintedDivider(const ThemeColour& tint, double opacity, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {1, thickness}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeColour tint_;
    double opacity_;
};

// The subagent state as a glyph in a column: a spinner while running, else its symbol.
class SubagentStatusGlyph : public QWidget {
    Q_OBJECT
public:
    SubagentStatusGlyph(const AppPalette& palette, SubagentRunState state, int columnWidth,
                        QWidget* parent = nullptr);
    SubagentRunState state() const { return state_; }
    static QColor colour(const AppPalette& palette, SubagentRunState state);
    // The height a glyph of `state` in a column of `columnWidth` takes.
    static int heightFor(SubagentRunState state, int columnWidth);

private:
    SubagentRunState state_;
};

// The state's word and glyph on a capsule of its colour.
class SubagentStatusChip : public QWidget {
    Q_OBJECT
public:
    SubagentStatusChip(const AppPalette& palette, SubagentRunState state, QWidget* parent = nullptr);
    SubagentRunState state() const { return state_; }
    QString text() const;
    // The size a chip of `state` takes: what its layout asks for, worked out without one.
    static QSize sizeFor(SubagentRunState state);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SubagentRunState state_;
    QColor colour_;
};

// A flat, full-width control: chevron.down, "Show N more …" and "· N remaining".
class RevealMoreButton : public QAbstractButton {
    Q_OBJECT
public:
    RevealMoreButton(std::size_t remaining, std::string_view noun, const QColor& colour,
                     QWidget* parent = nullptr);
    QString moreText() const { return more_; }
    QString remainingText() const { return remaining_; }
    QSize sizeHint() const override;
    void setInsets(QMargins insets) {
        insets_ = insets;
        updateGeometry();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString more_;
    QString remaining_;
    QColor colour_;
    QMargins insets_;
};

// Stands for one child row (a transcript item) where no one draws the real row: a symbol and
// one line of text.
class PlaceholderLine : public QWidget {
    Q_OBJECT
public:
    PlaceholderLine(std::string_view symbol, const QString& text, const QColor& symbolColour,
                    QWidget* parent = nullptr);
    QString text() const;
    QSize sizeHint() const override;

private:
    LineLimitedText* label_;
};

// The grey bar and spinner that stand for a summary line the model is still writing.
class PendingLinePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit PendingLinePlaceholder(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

QString qString(std::string_view text);

// Widgets taken out of a card when it is rebuilt. The control whose click rebuilt the card may
// still be on the stack, so they go once the event loop runs again; one deletion for the whole
// batch, not one deferred deletion per widget, which a pass measuring thousands of cards would
// pile up faster than the loop can look through them.
class RetiredWidgets {
public:
    explicit RetiredWidgets(QObject* owner) : owner_(owner) {}
    RetiredWidgets(const RetiredWidgets&) = delete;
    RetiredWidgets& operator=(const RetiredWidgets&) = delete;
    void retire(QWidget* widget);

private:
    QObject* owner_;
    std::vector<std::unique_ptr<QWidget>> widgets_;
    bool purgeScheduled_ = false;
};

// Empties the layout, nested layouts included; its widgets are hidden, lose their parent and
// are retired.
void clearGroupCardLayout(QLayout* layout, RetiredWidgets& retired);
// Shows the layout's widgets now: a widget added to a shown card would otherwise stay hidden,
// and out of its measured height, until the next turn of the event loop.
void showGroupCardLayout(QLayout* layout);

} // namespace morvane
