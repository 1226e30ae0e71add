#pragma once

// The small pieces the host-command cards are built from: texts that wrap anywhere and stay
// selectable, lines cut in the middle, chips, tinted boxes, symbols in a fixed column and a
// spinner. Agent and command texts are only ever set as plain text.

#include <QFont>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QWidget>
#include <memory>
#include <string_view>
#include <vector>

#include "Theme/AppPalette.h"
#include "Widgets/BusySpinner.h"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace morvane {

class TimerHandle;

// One piece of a formatted text.
struct TextRun {
    QString text;
    QTextCharFormat format;
};

QTextCharFormat textFormat(const QFont& font, const QColor& colour);

// Selectable text that wraps at word boundaries or anywhere, as tall as its width needs.
class WrappingText : public QTextEdit {
    Q_OBJECT
public:
    explicit WrappingText(const std::vector<TextRun>& runs, QWidget* parent = nullptr);
    WrappingText(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setUp();
};

// One or a few lines of text cut in the middle with "…" when they do not fit; the whole text
// is its tooltip.
class ElidedText : public QWidget {
    Q_OBJECT
public:
    // Qt::ElideMiddle keeps both ends; Qt::ElideRight only the start.
    ElidedText(std::vector<TextRun> runs, int maxLines, Qt::TextElideMode mode = Qt::ElideMiddle,
               QWidget* parent = nullptr);

    void setMaxLines(int maxLines);
    int maxLines() const { return maxLines_; }
    QString fullText() const;
    // What is drawn at the current width.
    QString shownText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Laid;
    Laid layOut(int width) const;

    std::vector<TextRun> runs_;
    int maxLines_ = 1;
    Qt::TextElideMode mode_;
};

// A capsule with a short monospaced text: filled (the colour at 16 %) or outlined (0.75 pt at
// 40 %).
class Chip : public QWidget {
    Q_OBJECT
public:
    Chip(const QString& text, const QColor& colour, bool filled, QWidget* parent = nullptr);
    QString text() const { return text_; }
    bool filled() const { return filled_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_;
    bool filled_;
    QFont font_;
};

// A rounded box filled with a colour at one opacity and bordered by it at another.
class TintedBox : public QWidget {
    Q_OBJECT
public:
    TintedBox(const QColor& colour, double fillOpacity, double borderOpacity, double radius, int inset,
              QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return content_; }
    QColor colour() const { return colour_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
    double fill_, border_, radius_;
    QVBoxLayout* content_;
};

// A symbol of the desktop theme, tinted, in a column of fixed width.
QLabel* symbolLabel(std::string_view symbol, const QColor& colour, int columnWidth, int size = 14,
                    QWidget* parent = nullptr);

// A plain, non-wrapping line of text.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);

} // namespace morvane
